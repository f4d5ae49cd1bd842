// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/layout_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <unordered_map>
#include <vector>

#include "scan/metafile_parser.h"
#include "scan/metafile_read.h"
#include "scan/volume_walk.h"
#include "util/path_safety.h"
#include "util/unique_fd.h"

namespace indexer {

namespace {

// Deletes block files and recording directories through open descriptors: a path is checked
// against the layout and opened level by level, and each removal names an entry relative to its
// directory. BlockRemover keeps the last block directory open between calls; leaving it syncs it
// and removes it if empty. Removing the recording directory is a separate step that must come
// after, because a block directory still there counts as content.
constexpr const gchar *RECORDING_METAFILE = "recording.xml";

// An owned directory descriptor.
Removal
refuse (std::string *problem, const std::string &what)
{
  *problem = what;
  return Removal::REFUSED;
}

// An error of the file system, told apart from a place that is not the
// layout's: a link (ELOOP) or a file where a directory belongs (ENOTDIR)
// stays what it is however often it is tried.
Removal
fail (std::string *problem, const std::string &what, int error_number)
{
  *problem = what + ": " + g_strerror (error_number);
  if (error_number == ELOOP)
    *problem = what + ": a symbolic link, not followed";
  return error_number == ELOOP || error_number == ENOTDIR ? Removal::REFUSED : Removal::FAILED;
}

// "YYYYMMDD/HH/<recording id>": exactly the layout's three levels.
bool
split_recording_path (const std::string &path, std::vector<std::string> *parts)
{
  if (!path_is_safe_relative (path.c_str ()))
    return false;
  gchar **split = g_strsplit (path.c_str (), "/", -1);
  parts->assign (split, split + g_strv_length (split));
  g_strfreev (split);
  return parts->size () == 3 && layout_is_date_dir ((*parts)[0].c_str ())
         && layout_is_hour_dir ((*parts)[1].c_str ())
         && path_is_single_component ((*parts)[2].c_str ());
}

// One level down, on the volume's own mount. ENOENT: the place is gone.
Removal
open_below (int parent, const MountPlace &volume, const std::string &name, const std::string &shown,
            UniqueFd *out, int *error_number, std::string *problem)
{
  UniqueFd dir (openat (parent, name.c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  *error_number = errno;
  struct stat st;
  // O_DIRECTORY|O_NOFOLLOW answers ENOTDIR for a link: say which it is.
  if (!dir.valid () && *error_number == ENOTDIR
      && fstatat (parent, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (st.st_mode))
    *error_number = ELOOP;
  if (!dir.valid ())
    return fail (problem, "cannot open '" + shown + "'", *error_number);
  MountPlace place;
  if (!mount_place_of (dir.get (), &place))
    return fail (problem, "cannot tell the mount of '" + shown + "'", *error_number = errno);
  if (place != volume)
    return refuse (problem, "'" + shown + "' is another mount inside the volume, not entered");
  *out = std::move (dir);
  return Removal::DONE;
}

// Whether the recording directory's metafile names @recording_id.
// @absent_ok: a directory whose metafile is already gone is the
// recording's own half-removed directory.
Removal
recording_owns (int dir, const std::string &recording_id, const std::string &path, bool absent_ok,
                std::string *problem)
{
  std::string text;
  struct stat st;
  int error_number = 0;
  const std::string shown = path + "/" + RECORDING_METAFILE;
  if (!metafile_read_at (dir, RECORDING_METAFILE, &text, &st, &error_number)) {
    if (error_number == ENOENT && absent_ok)
      return Removal::DONE;
    if (error_number == ENOENT || error_number == ELOOP || error_number == EINVAL
        || error_number == EFBIG)
      return refuse (problem, "'" + shown
                                  + "' is missing or not a metafile: the directory is not "
                                    "shown to be recording '"
                                  + recording_id + "''s");
    return fail (problem, "cannot read '" + shown + "'", error_number);
  }
  RecordingMetafile meta;
  ParseFailure failure;
  if (!recording_metafile_parse (text.data (), text.size (), &meta, &failure))
    return refuse (problem, "'" + shown + "' is not a recording metafile ("
                                + parse_failure_describe (shown, failure) + ")");
  if (meta.recording_id != recording_id)
    return refuse (problem, "'" + shown + "' names recording '" + meta.recording_id + "', not '"
                                + recording_id + "'");
  return Removal::DONE;
}

// The recording directory, opened level by level from the mount.
Removal
open_recording (const std::string &mount_path, const std::string &recording_path,
                UniqueFd *parent_out, UniqueFd *out, int *error_number, std::string *problem)
{
  std::vector<std::string> parts;
  *error_number = 0;
  if (!split_recording_path (recording_path, &parts))
    return refuse (problem,
                   "'" + recording_path + "' is not a recording directory of the volume's layout");
  UniqueFd dir (open (mount_path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  MountPlace volume;
  if (!dir.valid () || !mount_place_of (dir.get (), &volume)) {
    // Never taken for a recording already gone: the volume itself is.
    *error_number = 0;
    return fail (problem, "cannot open the volume '" + mount_path + "'", errno);
  }
  UniqueFd parent;
  std::string walked;
  for (const std::string &part : parts) {
    walked += (walked.empty () ? "" : "/") + part;
    UniqueFd next;
    Removal r = open_below (dir.get (), volume, part, walked, &next, error_number, problem);
    if (r != Removal::DONE)
      return r;
    parent = std::move (dir);
    dir = std::move (next);
  }
  *parent_out = std::move (parent);
  *out = std::move (dir);
  return Removal::DONE;
}

// The same, done with no descriptors when the directory (or one above
// it) is gone: then so is everything in it.
Removal
open_recording_if_there (const std::string &mount_path, const std::string &recording_path,
                         UniqueFd *parent_out, UniqueFd *out, std::string *problem)
{
  int error_number = 0;
  Removal r = open_recording (mount_path, recording_path, parent_out, out, &error_number, problem);
  return r != Removal::DONE && error_number == ENOENT ? Removal::DONE : r;
}

// What lies at @name: absent, a regular file, or something else.
enum class Entry { ABSENT, FILE, OTHER, UNKNOWN };

Entry
entry_at (int dir, const std::string &name, int *error_number)
{
  struct stat st;
  if (fstatat (dir, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error_number = errno;
    return errno == ENOENT ? Entry::ABSENT : Entry::UNKNOWN;
  }
  return S_ISREG (st.st_mode) ? Entry::FILE : Entry::OTHER;
}

// The same from a listing of the directory (nullptr: none). A type the
// listing gave is taken as it is; a name it lacks, or whose type it could
// not give, is asked of the file system, so a file that came after the
// listing is never taken for one already gone.
Entry
entry_listed (int dir, const BlockRemover::Listing *listing, const std::string &name,
              int *error_number)
{
  if (listing != nullptr) {
    auto found = listing->find (name);
    if (found != listing->end () && found->second != DT_UNKNOWN)
      return found->second == DT_REG ? Entry::FILE : Entry::OTHER;
  }
  return entry_at (dir, name, error_number);
}

// The block's metafile names the block and its recording.
Removal
block_owns (int dir, const std::string &recording_id, const std::string &block_id,
            const std::string &shown, std::string *problem)
{
  std::string text;
  struct stat st;
  int error_number = 0;
  if (!metafile_read_at (dir, (block_id + ".xml").c_str (), &text, &st, &error_number))
    return error_number == EIO || error_number == EACCES || error_number == ENOMEM
               ? fail (problem, "cannot read '" + shown + ".xml'", error_number)
               : refuse (problem, "'" + shown + ".xml' cannot be read as a metafile");
  BlockMetafile meta;
  ParseFailure failure;
  if (!block_metafile_parse (text.data (), text.size (), &meta, &failure))
    return refuse (problem,
                   parse_failure_describe (shown + ".xml", failure) + ": not a block metafile");
  if (meta.block_id != block_id || meta.recording_id != recording_id)
    return refuse (problem, "'" + shown + ".xml' names block '" + meta.block_id + "' of recording '"
                                + meta.recording_id + "'");
  return Removal::DONE;
}

Removal
unlink_if_there (int dir, const std::string &name, const std::string &shown, std::string *problem)
{
  if (unlinkat (dir, name.c_str (), 0) == 0 || errno == ENOENT)
    return Removal::DONE;
  return fail (problem, "cannot remove '" + shown + "'", errno);
}

// Whether the directory holds nothing, or nothing but @allowed (may be
// nullptr).
bool
directory_holds_only (int dir, const char *allowed)
{
  int fd = openat (dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  DIR *d = fdopendir (fd);
  if (d == nullptr) {
    close (fd);
    return false;
  }
  bool empty = true;
  while (struct dirent *e = readdir (d))
    if (g_strcmp0 (e->d_name, ".") != 0 && g_strcmp0 (e->d_name, "..") != 0
        && g_strcmp0 (e->d_name, allowed) != 0)
      empty = false;
  closedir (d);
  return empty;
}

}  // namespace

BlockRemover::BlockRemover (std::string mount_path, std::set<std::string> removed_next)
    : mount_path_ (std::move (mount_path)), removed_next_ (std::move (removed_next))
{
}

BlockRemover::~BlockRemover ()
{
  std::string ignored;
  close_block_dir (&ignored);
  close_recording ();
}

// The removals are what frees the space: they must survive a power cut.
// An emptied block directory goes too; its recording directory is synced
// for it once, when the remover leaves the recording.
bool
BlockRemover::close_block_dir (std::string *problem)
{
  if (!block_fd_.valid ())
    return true;
  bool ok = true;
  if (fsync (block_fd_.get ()) != 0) {
    *problem = "cannot sync '" + recording_path_ + "/" + block_dir_ + "': " + g_strerror (errno);
    ok = false;
  }
  if (directory_holds_only (block_fd_.get (), nullptr)
      && unlinkat (recording_fd_.get (), block_dir_.c_str (), AT_REMOVEDIR) == 0)
    recording_changed_ = true;
  block_fd_.reset ();
  block_dir_.clear ();
  entries_.clear ();
  listed_ = false;
  return ok;
}

void
BlockRemover::close_recording ()
{
  if (recording_changed_ && removed_next_.count (recording_id_) == 0
      && fsync (recording_fd_.get ()) != 0)
    g_info ("Cannot sync '%s' after removing its empty block directories: %s",
            recording_path_.c_str (), g_strerror (errno));
  recording_fd_.reset ();
  recording_changed_ = false;
  recording_owned_ = false;
  recording_path_.clear ();
  recording_id_.clear ();
}

bool
BlockRemover::sync_directory (std::string *problem)
{
  return close_block_dir (problem);
}

bool
BlockRemover::finish (std::string *problem)
{
  bool ok = close_block_dir (problem);
  close_recording ();
  return ok;
}

// The recording directory, opened from the mount level by level: once
// for all its blocks. done with no descriptor kept: the directory, or
// one above it, is gone.
Removal
BlockRemover::open_recording_dir (const std::string &recording_id,
                                  const std::string &recording_path, std::string *problem)
{
  if (recording_fd_.valid () && recording_path == recording_path_ && recording_id == recording_id_)
    return Removal::DONE;
  std::string synced;
  if (!close_block_dir (&synced))
    g_warning ("%s", synced.c_str ());
  close_recording ();
  UniqueFd parent, recording;
  Removal r = open_recording_if_there (mount_path_, recording_path, &parent, &recording, problem);
  if (r != Removal::DONE || !recording.valid ())
    return r;
  if (!mount_place_of (recording.get (), &volume_))
    return fail (problem, "cannot tell the mount of '" + recording_path + "'", errno);
  recording_fd_ = std::move (recording);
  recording_path_ = recording_path;
  recording_id_ = recording_id;
  return Removal::DONE;
}

// The names in the block directory and their types, read once: one
// directory read instead of two status calls per block. Left out (the
// status calls are made) for a directory of more than MOST_LISTED names,
// far more than the library writes into one.
void
BlockRemover::list_block_dir ()
{
  int fd = openat (block_fd_.get (), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir (fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0)
      close (fd);
    return;
  }
  bool complete = true;
  errno = 0;
  while (struct dirent *e = readdir (d)) {
    if (g_strcmp0 (e->d_name, ".") == 0 || g_strcmp0 (e->d_name, "..") == 0)
      continue;
    if (entries_.size () == MOST_LISTED) {
      complete = false;
      break;
    }
    entries_.emplace (e->d_name, e->d_type);
  }
  listed_ = complete && errno == 0;
  if (!listed_)
    entries_.clear ();
  closedir (d);
}

// Opens (or keeps) the block directory. done with no block_fd_: the
// directory, or one above it, is gone and so are the block's files.
Removal
BlockRemover::open_block_dir (const std::string &recording_id, const std::string &recording_path,
                              const std::string &block_dir, std::string *problem)
{
  Removal r = open_recording_dir (recording_id, recording_path, problem);
  if (r != Removal::DONE || !recording_fd_.valid ())
    return r;
  if (block_fd_.valid () && block_dir == block_dir_)
    return Removal::DONE;
  std::string synced;
  if (!close_block_dir (&synced))
    g_warning ("%s", synced.c_str ());
  UniqueFd blocks;
  int error_number = 0;
  r = open_below (recording_fd_.get (), volume_, block_dir, recording_path + "/" + block_dir,
                  &blocks, &error_number, problem);
  if (r != Removal::DONE)
    return error_number == ENOENT ? Removal::DONE : r;
  // Shown once for every block of the recording: its directory stays
  // open, so the metafile read is the one of the directory it holds.
  if (!recording_owned_) {
    r = recording_owns (recording_fd_.get (), recording_id, recording_path, false, problem);
    if (r != Removal::DONE)
      return r;
    recording_owned_ = true;
  }
  block_fd_ = std::move (blocks);
  block_dir_ = block_dir;
  list_block_dir ();
  return Removal::DONE;
}

Removal
BlockRemover::remove (const std::string &recording_id, const std::string &recording_path,
                      const std::string &block_dir, const std::string &block_id,
                      std::string *problem)
{
  if (!layout_is_block_dir (block_dir.c_str ()) || !path_is_single_component (block_id.c_str ()))
    return refuse (problem,
                   "'" + block_dir + "/" + block_id + "' is not a block of the volume's layout");
  Removal r = open_block_dir (recording_id, recording_path, block_dir, problem);
  if (r != Removal::DONE || !block_fd_.valid ())
    return r;
  const std::string shown = recording_path + "/" + block_dir + "/" + block_id;
  int error_number = 0;
  const Listing *listing = listed_ ? &entries_ : nullptr;
  Entry media = entry_listed (block_fd_.get (), listing, block_id + ".mkv", &error_number);
  Entry meta = entry_listed (block_fd_.get (), listing, block_id + ".xml", &error_number);
  if (media == Entry::UNKNOWN || meta == Entry::UNKNOWN)
    return fail (problem, "cannot look at the files of '" + shown + "'", error_number);
  if (media == Entry::ABSENT && meta == Entry::ABSENT)
    return Removal::DONE;
  if (media == Entry::OTHER || meta == Entry::OTHER)
    return refuse (problem, "a file of '" + shown + "' is not a regular file");
  // The media file goes first: a removal cut short leaves the metafile,
  // which still shows whose block it was.
  if (meta == Entry::ABSENT)
    return refuse (problem, "'" + shown + ".mkv' has no metafile that shows it is this block");
  r = block_owns (block_fd_.get (), recording_id, block_id, shown, problem);
  if (r != Removal::DONE)
    return r;
  r = unlink_if_there (block_fd_.get (), block_id + ".mkv", shown + ".mkv", problem);
  if (r != Removal::DONE)
    return r;
  return unlink_if_there (block_fd_.get (), block_id + ".xml", shown + ".xml", problem);
}

Removal
remove_recording_directory (const std::string &mount_path, const std::string &recording_id,
                            const std::string &recording_path, std::string *problem,
                            std::string *kept, UniqueFd *unsynced_parent)
{
  UniqueFd parent, recording;
  Removal r = open_recording_if_there (mount_path, recording_path, &parent, &recording, problem);
  if (r != Removal::DONE || !recording.valid ())
    return r;
  r = recording_owns (recording.get (), recording_id, recording_path, true, problem);
  if (r != Removal::DONE)
    return r;
  // Files of a block the index lacks (a producer killed between its
  // metafile and its event): the recording keeps its directory and its
  // metafile, so the card stays whole and a reconcile finds the block.
  if (!directory_holds_only (recording.get (), RECORDING_METAFILE)) {
    *kept = "'" + recording_path + "' still holds files of no indexed block; it stays";
    // The block directories emptied and removed from it are made durable
    // here (the remover left that to this call).
    if (fsync (recording.get ()) != 0)
      return fail (problem, "cannot sync '" + recording_path + "'", errno);
    return Removal::DONE;
  }
  r = unlink_if_there (recording.get (), RECORDING_METAFILE,
                       recording_path + "/" + RECORDING_METAFILE, problem);
  if (r != Removal::DONE)
    return r;
  {
    const std::string name = recording_path.substr (recording_path.rfind ('/') + 1);
    if (unlinkat (parent.get (), name.c_str (), AT_REMOVEDIR) != 0 && errno != ENOENT)
      *kept = "cannot remove '" + recording_path + "': " + g_strerror (errno);
  }
  if (fsync (recording.get ()) != 0)
    return fail (problem, "cannot sync the directory of '" + recording_path + "'", errno);
  if (unsynced_parent != nullptr) {
    *unsynced_parent = std::move (parent);
    return Removal::DONE;
  }
  if (fsync (parent.get ()) != 0)
    return fail (problem, "cannot sync the directory of '" + recording_path + "'", errno);
  return Removal::DONE;
}

}  // namespace indexer
