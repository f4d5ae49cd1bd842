// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk's directories turned into recordings and blocks. A metafile is
// accepted only when it parses and names the place it lies in (its block
// id is its file name, its recording is the directory it lies in): a file
// copied into the wrong recording must not be taken for one of its blocks.
#include "volume_inventory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "metafile_fields.h"
#include "metafile_parser.h"
#include "metafile_read.h"

namespace indexer {

namespace {

constexpr const gchar *RECORDING_METAFILE = "recording.xml";

bool
has_suffix (const std::string &name, const gchar *suffix)
{
  gsize n = strlen (suffix);
  return name.size () > n && name.compare (name.size () - n, n, suffix) == 0;
}

std::string
unreadable (const std::string &path, int error_number)
{
  return path + ": " + g_strerror (error_number);
}

// The space one file takes, as the library measures block files.
guint64
taken (const struct stat &st)
{
  return st.st_blocks != 0 ? (guint64) st.st_blocks * 512 : (guint64) st.st_size;
}

class InventoryVisitor : public VolumeVisitor {
public:
  explicit InventoryVisitor (InventorySink &sink) : sink_ (sink) {}

  void enter_recording (const RecordingDir &dir) override;
  void block_dir (const RecordingDir &recording, const BlockDir &dir) override;
  void leave_recording (const RecordingDir &dir) override;
  void problem (const WalkProblem &problem) override { sink_.problem (problem); }
  void outside_layout (const std::string &path) override { sink_.outside_layout (path); }
  void temporary_file (const std::string &dir, const std::string &name) override
  {
    sink_.temporary_file (dir, name);
  }

private:
  void read_recording_metafile (const RecordingDir &dir);
  bool read_block_metafile (const BlockDir &dir, ScannedBlock *block, struct stat *status);
  void stat_media (const BlockDir &dir, ScannedBlock *block, const struct stat *metafile_status);

  InventorySink &sink_;
  ScannedRecording current_;
  std::string buffer_;                               // reused for every metafile
  std::vector<std::pair<std::string, bool>> stems_;  // (block id, is the metafile), reused
  guint64 directories_ = 0;
  guint64 metafiles_ = 0;
};

void
InventoryVisitor::enter_recording (const RecordingDir &dir)
{
  current_ = ScannedRecording ();
  current_.path = dir.path;
  current_.name = dir.name;
  current_.has_metafile = dir.has_metafile;
  if (dir.has_metafile)
    read_recording_metafile (dir);
}

void
InventoryVisitor::read_recording_metafile (const RecordingDir &dir)
{
  std::string path = dir.path + "/" + RECORDING_METAFILE;
  int error_number = 0;
  struct stat st;
  metafiles_++;
  if (!metafile_read_at (dir.fd, RECORDING_METAFILE, &buffer_, &st, &error_number)) {
    current_.failure = unreadable (path, error_number);
    return;
  }
  RecordingMetafile meta;
  ParseFailure failure;
  if (!recording_metafile_parse (buffer_.data (), buffer_.size (), &meta, &failure)) {
    current_.failure = parse_failure_describe (path, failure);
  } else if (meta.recording_id != dir.name) {
    current_.failure =
        parse_failure_describe (path, { 1, "RecordingToken " + quoted (meta.recording_id)
                                               + " is not its directory's name" });
  } else {
    current_.meta = std::move (meta);
  }
}

// TRUE when the file could be read (accepted or not); its status is then
// in @status.
bool
InventoryVisitor::read_block_metafile (const BlockDir &dir, ScannedBlock *block,
                                       struct stat *status)
{
  std::string name = block->stem + METAFILE_EXTENSION;
  std::string path = dir.path + "/" + name;
  int error_number = 0;
  metafiles_++;
  if (!metafile_read_at (dir.fd, name.c_str (), &buffer_, status, &error_number)) {
    block->failure = unreadable (path, error_number);
    return false;
  }
  BlockMetafile meta;
  ParseFailure failure;
  if (!block_metafile_parse (buffer_.data (), buffer_.size (), &meta, &failure))
    block->failure = parse_failure_describe (path, failure);
  else if (meta.block_id != block->stem)
    block->failure = parse_failure_describe (
        path, { 1, "RecordingBlockToken " + quoted (meta.block_id) + " is not its file's name" });
  else if (meta.recording_id != current_.name)
    block->failure =
        parse_failure_describe (path, { 1, "RecordingToken " + quoted (meta.recording_id)
                                               + " is not the recording it lies in" });
  else
    block->meta = std::move (meta);
  return true;
}

// @metafile_status: the metafile's, or nullptr when it could not be read.
void
InventoryVisitor::stat_media (const BlockDir &dir, ScannedBlock *block,
                              const struct stat *metafile_status)
{
  struct stat media;
  std::string media_name = block->stem + MEDIA_EXTENSION;
  if (fstatat (dir.fd, media_name.c_str (), &media, AT_SYMLINK_NOFOLLOW) != 0) {
    block->has_media = false;
    return;
  }
  block->media_length = (guint64) media.st_size;
  block->media_mtime_us =
      (gint64) media.st_mtim.tv_sec * G_USEC_PER_SEC + media.st_mtim.tv_nsec / 1000;
  if (metafile_status != nullptr && taken (media) != 0 && taken (*metafile_status) != 0)
    block->size = taken (media) + taken (*metafile_status);
}

void
InventoryVisitor::block_dir (const RecordingDir &, const BlockDir &dir)
{
  // Both files of a block share its id; anything else in the directory
  // (a temporary metafile, another program's file) is outside the layout.
  // The names come sorted, so the two files of one id are found by a merge
  // of the sorted ids, without a map per directory.
  stems_.clear ();
  for (const std::string &f : dir.files) {
    if (has_suffix (f, METAFILE_EXTENSION))
      stems_.push_back ({ f.substr (0, f.size () - strlen (METAFILE_EXTENSION)), true });
    else if (has_suffix (f, MEDIA_EXTENSION))
      stems_.push_back ({ f.substr (0, f.size () - strlen (MEDIA_EXTENSION)), false });
    else
      sink_.outside_layout (dir.path + "/" + f);
  }
  std::sort (stems_.begin (), stems_.end ());
  for (gsize i = 0; i < stems_.size ();) {
    ScannedBlock block;
    block.stem = stems_[i].first;
    for (; i < stems_.size () && stems_[i].first == block.stem; i++)
      (stems_[i].second ? block.has_metafile : block.has_media) = true;
    block.block_dir = dir.name;
    block.path = dir.path + "/" + block.stem;
    struct stat metafile_status;
    bool read = block.has_metafile && read_block_metafile (dir, &block, &metafile_status);
    if (block.has_media && sink_.wants_media_status ())
      stat_media (dir, &block, read ? &metafile_status : nullptr);
    current_.blocks.push_back (std::move (block));
  }
  directories_++;
  sink_.progress (directories_, metafiles_);
}

void
InventoryVisitor::leave_recording (const RecordingDir &)
{
  sink_.recording (current_);
  current_ = ScannedRecording ();
}

}  // namespace

bool
volume_inventory (const gchar *mount_path, InventorySink &sink, GError **error)
{
  InventoryVisitor visitor (sink);
  return volume_walk (mount_path, visitor, error);
}

}  // namespace indexer
