// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/space_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace indexer {

namespace {

constexpr const char *RESERVE_NAME = "reserve";

// The database's directory, never through a link.
int
open_directory (const std::string &directory)
{
  return open (directory.c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What the service itself may still write there. It may run as root,
// which also writes into the blocks a file system keeps back for root.
guint64
free_bytes (int dir_fd)
{
  struct statvfs st;
  if (fstatvfs (dir_fd, &st) != 0)
    return G_MAXUINT64;  // unknown: nothing is given up on a guess
  const fsblkcnt_t blocks = geteuid () == 0 ? st.f_bfree : st.f_bavail;
  return (guint64) blocks * st.f_frsize;
}

bool
fail (std::string *problem, const std::string &what)
{
  *problem = what + ": " + g_strerror (errno);
  return false;
}

}  // namespace

bool
SpaceReserve::take (std::string *problem)
{
  int dir = open_directory (directory_);
  if (dir < 0)
    return fail (problem, "cannot open '" + directory_ + "'");
  const std::string shown = directory_ + "/" + RESERVE_NAME;
  int fd = openat (dir, RESERVE_NAME, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  bool ok = fd >= 0 && fstat (fd, &st) == 0 && S_ISREG (st.st_mode);
  if (!ok) {
    fail (problem, "cannot open the space reserve '" + shown + "'");
  } else if ((guint64) st.st_blocks * 512 < BYTES) {
    // Allocated, not only sized: a sparse file would give nothing back.
    int e = posix_fallocate (fd, 0, (off_t) BYTES);
    if (e == 0 && fdatasync (fd) == 0 && fsync (dir) == 0) {
      g_info ("Space reserve '%s' taken (%" G_GUINT64_FORMAT " bytes)", shown.c_str (), BYTES);
    } else {
      errno = e != 0 ? e : errno;
      ok = fail (problem, "cannot allocate the space reserve '" + shown + "'");
      // A part of it would only take room from the producers.
      unlinkat (dir, RESERVE_NAME, 0);
    }
  }
  if (fd >= 0)
    close (fd);
  close (dir);
  return ok;
}

bool
SpaceReserve::give_up_if_short (std::string *problem)
{
  int dir = open_directory (directory_);
  if (dir < 0)
    return fail (problem, "cannot open '" + directory_ + "'");
  bool given = false;
  if (free_bytes (dir) < BYTES) {
    if (unlinkat (dir, RESERVE_NAME, 0) == 0) {
      fsync (dir);
      given = true;
    } else if (errno != ENOENT) {
      fail (problem, "cannot give up the space reserve '" + directory_ + "/" + RESERVE_NAME + "'");
    }
  }
  close (dir);
  return given;
}

}  // namespace indexer
