// SPDX-License-Identifier: LGPL-2.1-or-later
// The file work the volume benches share: writing the trees they measure,
// and the bare read of every file their passes are weighed against.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench_files {

inline void
write_file (const std::string &path, const gchar *data, gsize length)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  g_assert (fd >= 0);
  g_assert (write (fd, data, length) == (ssize_t) length);
  close (fd);
}

// Opens and reads every file; nothing else. Returns the bytes read, so the
// reads cannot be left out.
inline guint64
read_all (const std::vector<std::string> &paths)
{
  gchar buffer[4096];
  guint64 bytes = 0;
  for (const std::string &p : paths) {
    int fd = open (p.c_str (), O_RDONLY | O_CLOEXEC);
    g_assert (fd >= 0);
    ssize_t n;
    while ((n = read (fd, buffer, sizeof buffer)) > 0)
      bytes += (guint64) n;
    close (fd);
  }
  return bytes;
}

}  // namespace bench_files
