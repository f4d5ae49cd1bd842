// SPDX-License-Identifier: LGPL-2.1-or-later
// The waits start at 1 ms and double up to 100 ms, as the library's own
// retries do, so a lock a producer gives back after a write is taken
// soon after without polling a busy volume fast.
#include "reconcile/volume_file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

namespace indexer {

namespace {

constexpr gint64 FIRST_RETRY_USEC = 1000;
constexpr gint64 LONGEST_RETRY_USEC = 100000;

bool
is_contended (int error)
{
  return error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

VolumeFileLock::VolumeFileLock (const gchar *mount_path, gint64 max_wait_usec)
{
  // The same directory the writers lock; close-on-exec so no child keeps it.
  int fd = open (mount_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_number_ = errno;
    return;
  }
  const gint64 deadline = g_get_monotonic_time () + max_wait_usec;
  gint64 retry_usec = FIRST_RETRY_USEC;
  while (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const gint64 left = deadline - g_get_monotonic_time ();
    if (!is_contended (error) || left <= 0) {
      error_number_ = error;
      close (fd);
      return;
    }
    g_usleep ((gulong) std::min (retry_usec, left));
    retry_usec = std::min (retry_usec * 2, LONGEST_RETRY_USEC);
  }
  fd_ = fd;
}

VolumeFileLock::~VolumeFileLock ()
{
  if (fd_ >= 0)
    close (fd_);
}

}  // namespace indexer
