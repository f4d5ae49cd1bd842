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

// Writes back everything dirty on the file system holding @path, as the
// files of a card have long been: a tree written just before a pass is
// otherwise still in the page cache, where unlinking a file frees no
// block of the disk, and a directory sync waits behind the tree's own
// writeback.
inline void
settle (const std::string &path)
{
  int fd = open (path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_assert (fd >= 0);
  g_assert (syncfs (fd) == 0);
  close (fd);
}

}  // namespace bench_files
