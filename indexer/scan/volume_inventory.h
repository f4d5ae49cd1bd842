/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What a volume holds, recording by recording, read from its tree alone:
// each recording directory with its metafile (accepted or refused, and
// why) and each block's metafile and media file. Recordings are handed
// over one at a time as the walk leaves them, so a caller that does not
// keep them needs memory for one recording only.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "metafile_records.h"
#include "volume_walk.h"

namespace indexer {

struct ScannedBlock {
  std::string path;       // "<recording path>/<block dir>/<block id>", no extension
  std::string block_dir;  // "YYYYMMDD_HH"
  std::string stem;       // the files' name without extension: the block id
  bool has_metafile = false;
  std::optional<BlockMetafile> meta;  // the metafile, when it was read and accepted
  std::string failure;                // why it was not, "PATH:LINE: ..." or "PATH: ..."
  bool has_media = false;
  // Only when the sink wants the media status:
  guint64 media_length = 0;
  gint64 media_mtime_us = 0;
  // The space both files take, measured as the library measures a block
  // (allocated 512-byte blocks, else the length; 0 unless both files are
  // there and neither is empty).
  guint64 size = 0;
};

struct ScannedRecording {
  std::string path;  // "YYYYMMDD/HH/<recording id>"
  std::string name;  // the directory's name
  bool has_metafile = false;
  std::optional<RecordingMetafile> meta;
  std::string failure;
  std::vector<ScannedBlock> blocks;  // by block directory, then block id
};

class InventorySink {
public:
  virtual ~InventorySink () = default;
  virtual void recording (ScannedRecording &recording) = 0;
  virtual void problem (const WalkProblem &problem) = 0;
  virtual void outside_layout (const std::string &path) { (void) path; }
  // See VolumeVisitor::temporary_file().
  virtual void temporary_file (const std::string &dir, const std::string &name)
  {
    (void) dir;
    (void) name;
  }
  // Whether the blocks' media files are looked at (size, modification
  // time). A caller that needs only what the metafiles say saves one
  // status call per block.
  virtual bool wants_media_status () const { return true; }
  // Called after each directory of blocks, for progress reports.
  virtual void progress (guint64 directories, guint64 metafiles)
  {
    (void) directories;
    (void) metafiles;
  }
};

bool volume_inventory (const gchar *mount_path, InventorySink &sink, GError **error);

// The media file of a block: block id + this extension.
constexpr const gchar *MEDIA_EXTENSION = ".mkv";
constexpr const gchar *METAFILE_EXTENSION = ".xml";

}  // namespace indexer
