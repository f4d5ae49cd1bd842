// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/layout_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <vector>

#include "scan/volume_walk.h"
#include "util/path_safety.h"

namespace {

// Deletes block files and recording directories through open descriptors: a path is checked
// against the layout and opened level by level, and each removal names an entry relative to its
// directory. BlockRemover keeps the last block directory open between calls; leaving it syncs it
// and removes it if empty. Removing the recording directory is a separate step that must come
// after, because a block directory still there counts as content.
constexpr const gchar *RECORDING_METAFILE = "recording.xml";

// An owned directory descriptor.
class DirFd {
public:
  explicit DirFd (int fd = -1) : fd_ (fd) {}
  ~DirFd ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  DirFd (DirFd &&other) noexcept : fd_ (other.fd_) { other.fd_ = -1; }
  // Swaps instead of closing: the descriptor held so far is closed when the moved-from object is
  // destroyed.
  DirFd &operator= (DirFd &&other) noexcept
  {
    std::swap (fd_, other.fd_);
    return *this;
  }
  int get () const { return fd_; }
  int release ()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid () const { return fd_ >= 0; }

private:
  int fd_;
};

DirFd
open_below (int parent, const char *name)
{
  return DirFd (openat (parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Uses errno, so nothing that may change it can run between the failing call and this one. The
// constant false lets callers report and return in one statement.
bool
fail (std::string *problem, const std::string &what)
{
  *problem = what + ": " + g_strerror (errno);
  return false;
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

// The recording directory, opened level by level from the mount.
bool
open_recording (const std::string &mount_path, const std::string &recording_path,
                DirFd *parent_out, DirFd *out, std::string *problem)
{
  std::vector<std::string> parts;
  if (!split_recording_path (recording_path, &parts)) {
    *problem = "'" + recording_path + "' is not a recording directory of the volume's layout";
    errno = EINVAL;  // never taken for a directory already gone
    return false;
  }
  DirFd dir (open (mount_path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid ())
    return fail (problem, "cannot open the volume '" + mount_path + "'");
  DirFd parent;
  std::string walked;
  for (const std::string &part : parts) {
    walked += (walked.empty () ? "" : "/") + part;
    DirFd next = open_below (dir.get (), part.c_str ());
    if (!next.valid ())
      return fail (problem, "cannot open '" + walked + "'");
    // The levels shift down by one: after the third part dir is the recording and parent its hour
    // directory, which the later rmdir needs. Levels already passed are closed as next goes out of
    // scope.
    parent = std::move (dir);
    dir = std::move (next);
  }
  *parent_out = std::move (parent);
  *out = std::move (dir);
  return true;
}

bool
unlink_if_there (int dir, const std::string &name, const std::string &shown, std::string *problem)
{
  if (unlinkat (dir, name.c_str (), 0) == 0 || errno == ENOENT)
    return true;
  return fail (problem, "cannot remove '" + shown + "'");
}

bool
directory_is_empty (int dir)
{
  // A descriptor of its own, since closedir() closes the one it works on and the caller still
  // needs dir. If it cannot be opened the answer is "not empty", which keeps the directory.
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
    if (g_strcmp0 (e->d_name, ".") != 0 && g_strcmp0 (e->d_name, "..") != 0)
      empty = false;
  closedir (d);
  return empty;
}

}  // namespace

BlockRemover::BlockRemover (std::string mount_path) : mount_path_ (std::move (mount_path)) {}

BlockRemover::~BlockRemover ()
{
  std::string ignored;
  close_current (&ignored);
}

// A failed sync is reported, but both descriptors are closed all the same. They end at -1, so a
// second call, such as the destructor's after finish(), does nothing and returns true.
bool
BlockRemover::close_current (std::string *problem)
{
  bool ok = true;
  if (block_fd_ >= 0) {
    // The removals are what frees the space: they must survive a power cut.
    if (fsync (block_fd_) != 0)
      ok = fail (problem, "cannot sync '" + recording_path_ + "/" + block_dir_ + "'");
    if (directory_is_empty (block_fd_)
        && unlinkat (recording_fd_, block_dir_.c_str (), AT_REMOVEDIR) == 0)
      fsync (recording_fd_);
    close (block_fd_);
  }
  if (recording_fd_ >= 0)
    close (recording_fd_);
  block_fd_ = recording_fd_ = -1;
  recording_path_.clear ();
  block_dir_.clear ();
  return ok;
}

bool
BlockRemover::finish (std::string *problem)
{
  return close_current (problem);
}

bool
BlockRemover::remove (const std::string &recording_path, const std::string &block_dir,
                      const std::string &block_id, std::string *problem)
{
  if (!layout_is_block_dir (block_dir.c_str ()) || !path_is_single_component (block_id.c_str ())) {
    *problem = "'" + block_dir + "/" + block_id + "' is not a block of the volume's layout";
    return false;
  }
  // Directories are opened only when the recording or block directory changes: three blocks of one
  // directory and then one of another open two block directories, not four.
  if (block_fd_ < 0 || recording_path != recording_path_ || block_dir != block_dir_) {
    if (!close_current (problem))
      g_warning ("%s", problem->c_str ());
    DirFd parent, recording;
    if (!open_recording (mount_path_, recording_path, &parent, &recording, problem))
      return false;
    DirFd blocks = open_below (recording.get (), block_dir.c_str ());
    // If the block directory is gone, so are both files, and the block counts as removed. Nothing
    // is kept open then, so the next call opens again.
    if (!blocks.valid ())
      return errno == ENOENT
             || fail (problem, "cannot open '" + recording_path + "/" + block_dir + "'");
    recording_fd_ = recording.release ();
    block_fd_ = blocks.release ();
    recording_path_ = recording_path;
    block_dir_ = block_dir;
  }
  const std::string shown = recording_path + "/" + block_dir + "/" + block_id;
  // The && leaves the metafile in place when the media file could not be removed.
  return unlink_if_there (block_fd_, block_id + ".mkv", shown + ".mkv", problem)
         && unlink_if_there (block_fd_, block_id + ".xml", shown + ".xml", problem);
}

bool
remove_recording_directory (const std::string &mount_path, const std::string &recording_path,
                            std::string *problem)
{
  DirFd parent, recording;
  if (!open_recording (mount_path, recording_path, &parent, &recording, problem))
    return errno == ENOENT;
  if (!unlink_if_there (recording.get (), RECORDING_METAFILE,
                        recording_path + "/" + RECORDING_METAFILE, problem))
    return false;
  if (!directory_is_empty (recording.get ())) {
    *problem = "'" + recording_path + "' still holds files of no indexed block; it stays";
    return false;
  }
  // The path passed the three-level check, so it has a slash and the rest is the name inside the
  // hour directory. The hour and date directories themselves stay.
  const std::string name = recording_path.substr (recording_path.rfind ('/') + 1);
  if (unlinkat (parent.get (), name.c_str (), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail (problem, "cannot remove '" + recording_path + "'");
  if (fsync (parent.get ()) != 0)
    return fail (problem, "cannot sync the directory of '" + recording_path + "'");
  return true;
}
