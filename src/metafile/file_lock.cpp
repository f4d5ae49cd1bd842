// The volume's file lock: an advisory exclusive flock() on the mount
// directory, shared by every writer of metafiles on that volume, in this
// and other processes. Taken after any object lock.
#include "metafile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/glib_strfunc.h"

namespace {

// About 30 s of contention in 100 ms steps before giving up.
constexpr int LOCK_RETRIES = 300;
constexpr gulong LOCK_RETRY_USEC = 100000;

// Closes @fd and returns -1 with errno as the failing call left it, so the
// caller can report the real cause.
int
give_up (int fd, int error)
{
  close (fd);
  errno = error;
  return -1;
}

bool
lock_is_contended (int error)
{
  return error == EACCES || error == EAGAIN || error == EINTR;
}

}  // namespace

int
lock_file (const gchar *file)
{
  g_return_val_if_fail (file != NULL, -1);

  // Close-on-exec: a child the producer spawns must not keep the volume
  // locked after we release it.
  int fd = open (file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    g_info ("Failed to open '%s', %s", file, g_strerror (saved));
    errno = saved;
    return -1;
  }

  int retries = 0;
  while (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    if (!lock_is_contended (saved)) {
      g_info ("Failed to lock '%s', %s", file, g_strerror (saved));
      return give_up (fd, saved);
    }
    if (retries == LOCK_RETRIES) {
      g_info ("Failed to lock '%s': time out", file);
      return give_up (fd, saved);
    }
    retries++;
    g_usleep (LOCK_RETRY_USEC);
  }
  return fd;
}

void
unlock_file (int fd)
{
  if (fd >= 0)
    close (fd);
}
