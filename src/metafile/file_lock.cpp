// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume's file lock: an advisory exclusive flock() on the mount
// directory, shared by every writer of metafiles on that volume, in this
// and other processes. Taken after any object lock, and by a metafile
// write after its turn at the volume (volume_turn.h).
//
// A contended lock is retried with waits that start short and double up
// to 100 ms: a lock that is free again after a millisecond is taken after
// about a millisecond, not after a fixed 100 ms sleep, while a lock held
// for long is still polled only ten times a second. The limit stays about
// 30 seconds of contention.
#include "metafile.h"
#include "metafile/file_lock_private.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "util/glib_strfunc.h"
#include "util/unique_fd.h"

namespace {

constexpr gint64 FIRST_RETRY_USEC = 500;
constexpr gint64 LONGEST_RETRY_USEC = 100000;

gint64
real_now ()
{
  return g_get_monotonic_time ();
}

const LockWaitClock real_clock = { real_now, g_usleep };
std::atomic<const LockWaitClock *> wait_clock{ &real_clock };

// Closes @fd and returns -1 with errno as the failing call left it, so the
// caller can report the real cause.
int
give_up (UniqueFd &fd, int error)
{
  fd.reset ();
  errno = error;
  return -1;
}

bool
lock_is_contended (int error)
{
  return error == EACCES || error == EAGAIN || error == EINTR;
}

}  // namespace

void
lock_file_set_clock (const LockWaitClock *clock)
{
  wait_clock.store (clock != nullptr ? clock : &real_clock);
}

int
lock_file_within (const gchar *file, gint64 max_wait_usec)
{
  g_return_val_if_fail (file != NULL, -1);

  // Close-on-exec: a child the producer spawns must not keep the volume
  // locked after we release it.
  UniqueFd fd (open (file, O_RDONLY | O_CLOEXEC));
  if (!fd.valid ()) {
    int saved = errno;
    g_info ("Failed to open '%s', %s", file, g_strerror (saved));
    errno = saved;
    return -1;
  }

  const LockWaitClock *clock = wait_clock.load ();
  const gint64 deadline = clock->now () + std::max<gint64> (max_wait_usec, 0);
  gint64 retry_usec = FIRST_RETRY_USEC;
  while (flock (fd.get (), LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    if (!lock_is_contended (saved)) {
      g_info ("Failed to lock '%s', %s", file, g_strerror (saved));
      return give_up (fd, saved);
    }
    gint64 left = deadline - clock->now ();
    if (left <= 0) {
      g_info ("Failed to lock '%s': time out", file);
      return give_up (fd, saved);
    }
    clock->sleep (static_cast<gulong> (std::min (retry_usec, left)));
    retry_usec = std::min (retry_usec * 2, LONGEST_RETRY_USEC);
  }
  return fd.release ();
}

int
lock_file (const gchar *file)
{
  g_return_val_if_fail (file != NULL, -1);
  return lock_file_within (file, LOCK_WAIT_LIMIT_USEC);
}

void
unlock_file (int fd)
{
  if (fd >= 0)
    close (fd);
}
