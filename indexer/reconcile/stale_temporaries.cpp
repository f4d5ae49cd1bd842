// SPDX-License-Identifier: LGPL-2.1-or-later
// Every directory is opened again from the mount directory, one
// component at a time with O_NOFOLLOW, and every name is looked at
// without following links: a directory swapped for a link after the walk
// cannot lead a removal off the volume, and a link or a directory that
// took a candidate's name is left alone.
#include "reconcile/stale_temporaries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "reconcile/volume_file_lock.h"
#include "scan/mount_id.h"
#include "util/unique_fd.h"

namespace indexer {

namespace {

// Long enough to fall between two writes of a busy producer, short
// enough that the volume's producers hardly notice the service.
constexpr gint64 LOCK_WAIT_USEC = 2 * G_USEC_PER_SEC;

bool
is_plain_component (const gchar *name)
{
  return name[0] != '\0' && g_strcmp0 (name, ".") != 0 && g_strcmp0 (name, "..") != 0;
}

// @dir below the locked mount directory, never through a link or into
// another mount (a bind mount too); -1 when it is gone or not a plain
// directory.
UniqueFd
open_below (const VolumeFileLock &lock, const std::string &dir)
{
  MountPlace volume;
  if (!mount_place_of (lock.fd (), &volume))
    return UniqueFd ();
  UniqueFd current (dup (lock.fd ()));
  gchar **parts = g_strsplit (dir.c_str (), "/", -1);
  for (gchar **p = parts; current.get () >= 0 && *p != nullptr; p++) {
    if (!is_plain_component (*p)) {
      current = UniqueFd ();
      break;
    }
    current =
        UniqueFd (openat (current.get (), *p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  g_strfreev (parts);
  MountPlace place;
  if (current.get () >= 0 && (!mount_place_of (current.get (), &place) || place != volume))
    return UniqueFd ();
  return current;
}

// TRUE when @name was removed from @dir_fd.
bool
remove_if_regular (int dir_fd, const std::string &dir, const std::string &name)
{
  struct stat st;
  if (fstatat (dir_fd, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG (st.st_mode))
    return false;
  if (unlinkat (dir_fd, name.c_str (), 0) != 0) {
    g_info ("Could not remove the stale temporary file '%s/%s': %s", dir.c_str (), name.c_str (),
            g_strerror (errno));
    return false;
  }
  return true;
}

}  // namespace

void
StaleTemporaries::add (const std::string &dir, const std::string &name)
{
  by_dir_[dir].push_back (name);
  count_++;
}

bool
StaleTemporaries::remove (const gchar *mount_path, guint *removed, std::string *why) const
{
  *removed = 0;
  if (count_ == 0)
    return true;
  VolumeFileLock lock (mount_path, LOCK_WAIT_USEC);
  if (!lock.held ()) {
    const int e = lock.error_number ();
    *why = e == EWOULDBLOCK ? std::string ("its file lock is held by a writer")
                            : std::string ("its file lock could not be taken: ") + g_strerror (e);
    return false;
  }
  for (const auto &[dir, names] : by_dir_) {
    UniqueFd dir_fd = open_below (lock, dir);
    if (dir_fd.get () < 0)
      continue;
    guint here = 0;
    for (const std::string &name : names)
      here += remove_if_regular (dir_fd.get (), dir, name) ? 1 : 0;
    // The removals survive a power cut, or the files come back.
    if (here > 0 && fsync (dir_fd.get ()) != 0)
      g_info ("Could not sync the directory '%s' of '%s': %s", dir.c_str (), mount_path,
              g_strerror (errno));
    *removed += here;
  }
  return true;
}

}  // namespace indexer
