/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A walk over a volume's recording tree:
//   <mount>/YYYYMMDD/HH/<recording id>/recording.xml
//   <mount>/YYYYMMDD/HH/<recording id>/YYYYMMDD_HH/<block id>.{xml,mkv}
// It never follows a symbolic link, never enters another mount inside
// the volume (another file system, or a bind mount of this one: told
// apart by mount id), and skips the service's ".recindex" directory. A directory it cannot read is reported and the walk goes on.
// Only the directories on the current path are open and only the names of
// the current directory are held, so memory stays flat in the tree's size.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace indexer {

struct WalkProblem {
  enum class Kind {
    SYMLINK,            // not followed
    UNREADABLE,         // a directory or file that could not be opened or read
    OTHER_FILE_SYSTEM,  // a mount point inside the volume (a bind mount too), not entered
    SPECIAL_FILE,       // a device, socket or fifo, never opened
  };
  Kind kind;
  std::string path;      // relative to the mount path
  int error_number = 0;  // errno of the failure, 0 when there was none
};

const gchar *walk_problem_kind_text (WalkProblem::Kind kind);

struct RecordingDir {
  std::string path;           // "YYYYMMDD/HH/<recording id>"
  std::string name;           // the recording id the directory is named after
  int fd = -1;                // open for the duration of the visitor's calls
  bool has_metafile = false;  // a regular file "recording.xml"
};

struct BlockDir {
  std::string path;                // the recording directory's path, "/", name
  std::string name;                // "YYYYMMDD_HH"
  int fd = -1;                     // open for the duration of the call
  std::vector<std::string> files;  // regular files, sorted by name
};

class VolumeVisitor {
public:
  virtual ~VolumeVisitor () = default;
  virtual void enter_recording (const RecordingDir &dir) = 0;
  virtual void block_dir (const RecordingDir &recording, const BlockDir &dir) = 0;
  virtual void leave_recording (const RecordingDir &dir) = 0;
  virtual void problem (const WalkProblem &problem) = 0;
  // A file or directory that is not part of the layout (a temporary file
  // left by a failed write, something another program put there).
  virtual void outside_layout (const std::string &path) { (void) path; }
  // A regular file where a metafile write keeps its temporary file:
  // "recording.temp" in a recording directory, "<block id>.temp" in a
  // block directory. It is also reported as outside the layout. @dir is
  // the directory's path relative to the mount path.
  virtual void temporary_file (const std::string &dir, const std::string &name)
  {
    (void) dir;
    (void) name;
  }
};

// The suffix a metafile write gives its temporary file.
constexpr const gchar *TEMPORARY_EXTENSION = ".temp";

// FALSE (and @error set) only when the mount directory itself cannot be
// opened; everything below it is reported to @visitor.
bool volume_walk (const gchar *mount_path, VolumeVisitor &visitor, GError **error);

// Names of the layout's levels.
bool layout_is_date_dir (const gchar *name);   // "YYYYMMDD"
bool layout_is_hour_dir (const gchar *name);   // "00" to "23"
bool layout_is_block_dir (const gchar *name);  // "YYYYMMDD_HH"

}  // namespace indexer
