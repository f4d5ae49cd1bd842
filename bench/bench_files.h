// SPDX-License-Identifier: LGPL-2.1-or-later
// The file work the volume benches share: writing the trees they measure,
// the bare read of every file their passes are weighed against, and
// removing the trees.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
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

// Creating and removing small files is most of what a tree costs on a
// disk, and it goes faster side by side: @work (first, end, part) runs
// over [0, @items) cut into parallel_parts (@items) contiguous parts, each
// on a thread of its own, one per processor of the process.
inline int
parallel_parts (int items)
{
  return std::max (1, std::min ((int) g_get_num_processors (), items));
}

template <typename Work>
inline void
in_parallel (int items, Work work)
{
  const int parts = parallel_parts (items);
  std::vector<std::thread> threads;
  for (int t = 0; t < parts; t++)
    threads.emplace_back (work, items * t / parts, items * (t + 1) / parts, t);
  for (std::thread &t : threads)
    t.join ();
}

// Appends @from to @to, moving its strings.
inline void
append_moved (std::vector<std::string> &to, std::vector<std::string> &from)
{
  to.insert (to.end (), std::make_move_iterator (from.begin ()),
             std::make_move_iterator (from.end ()));
}

// The directories right below @path.
inline std::vector<std::string>
subdirectories (const std::string &path)
{
  std::vector<std::string> out;
  DIR *dir = opendir (path.c_str ());
  if (dir == nullptr)
    return out;
  while (const struct dirent *e = readdir (dir))
    if (e->d_type == DT_DIR && strcmp (e->d_name, ".") != 0 && strcmp (e->d_name, "..") != 0)
      out.push_back (path + "/" + e->d_name);
  closedir (dir);
  return out;
}

// Removes @path and everything below it (not following links, not
// leaving its file system), once the measurements are done: the
// directories three levels down in parallel (see in_parallel; one
// removal after the other takes several times as long on a disk), then
// the rest.
inline bool
remove_tree (const std::string &path)
{
  auto remove_entry = [] (const char *p, const struct stat *, int, struct FTW *) {
    return remove (p);
  };
  std::vector<std::string> parts = { path };
  for (int level = 0; level < 3; level++) {
    std::vector<std::string> below;
    for (const std::string &d : parts)
      for (std::string &sub : subdirectories (d))
        below.push_back (std::move (sub));
    parts = std::move (below);
  }
  in_parallel ((int) parts.size (), [&] (int first, int end, int) {
    for (int i = first; i < end; i++)
      nftw (parts[i].c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  });
  return nftw (path.c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

}  // namespace bench_files
