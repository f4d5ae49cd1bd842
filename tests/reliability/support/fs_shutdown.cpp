// SPDX-License-Identifier: LGPL-2.1-or-later
// Cuts the power of an ext4 file system as far as the file system can
// tell: the shutdown ioctl without flushing the journal, so whatever was
// not committed is lost as on a pulled plug. Later operations fail with
// EIO until the file system is unmounted.
//   reliability-fs-shutdown DIRECTORY
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The kernel's numbers for this request (ioctl 'X' 125 with a 32-bit flag
// word) and its "do not flush the log" flag; no header of the kernel's
// user interface carries them on every system.
constexpr unsigned long FS_SHUTDOWN = _IOR ('X', 125, uint32_t);
constexpr uint32_t SHUTDOWN_NO_LOG_FLUSH = 2;

}  // namespace

int
main (int argc, char **argv)
{
  if (argc != 2) {
    g_printerr ("usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  int fd = open (argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    g_printerr ("%s: cannot open %s: %s\n", argv[0], argv[1], g_strerror (errno));
    return 1;
  }
  uint32_t flags = SHUTDOWN_NO_LOG_FLUSH;
  int rc = ioctl (fd, FS_SHUTDOWN, &flags);
  int saved = errno;
  close (fd);
  if (rc != 0) {
    g_printerr ("%s: shutdown of %s failed: %s\n", argv[0], argv[1], g_strerror (saved));
    return 1;
  }
  return 0;
}
