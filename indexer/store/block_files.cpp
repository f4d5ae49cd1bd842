// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/block_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "util/path_safety.h"

namespace indexer {

namespace {

// The block's directory, opened level by level below the mount without
// following a link, so no size is ever read from a place a link leads to.
int
open_block_dir (const std::string &mount_path, const std::string &recording_base_path,
                const std::string &block_dir)
{
  // The mount path itself may be a link; only the levels below it must not be.
  int fd = open (mount_path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  gchar **parts = g_strsplit ((recording_base_path + "/" + block_dir).c_str (), "/", -1);
  // For the path a/b and the directory c this opens a, b and c in turn, closing each parent once
  // its child has been tried. A level that fails ends the loop with -1; otherwise the caller owns
  // the one descriptor left.
  for (gchar **p = parts; fd >= 0 && *p != nullptr; p++) {
    int next = openat (fd, *p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close (fd);
    fd = next;
  }
  g_strfreev (parts);
  return fd;
}

// Only a regular file has a size here; a link, a directory or a missing name gives nullopt.
std::optional<gint64>
file_size_at (int dir, const std::string &name)
{
  struct stat st;
  if (fstatat (dir, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG (st.st_mode))
    return std::nullopt;
  return static_cast<gint64> (st.st_size);
}

}  // namespace

std::optional<gint64>
block_files_size (const std::string &mount_path, const std::string &recording_base_path,
                  const Block &block)
{
  if (!path_is_safe_relative (recording_base_path.c_str ())
      || !path_is_single_component (block.hour_dir.c_str ())
      || !path_is_single_component (block.id.c_str ()))
    return std::nullopt;
  int dir = open_block_dir (mount_path, recording_base_path, block.hour_dir);
  if (dir < 0)
    return std::nullopt;
  std::optional<gint64> media = file_size_at (dir, block.id + ".mkv");
  std::optional<gint64> meta = file_size_at (dir, block.id + ".xml");
  close (dir);
  if (!media.has_value ())
    return std::nullopt;
  // The metafile is optional: 1000 bytes of media without one give 1000, but a metafile without
  // media gives nullopt above.
  return *media + meta.value_or (0);
}

gint64
volume_capacity_bytes (const std::string &mount_path)
{
  struct statvfs st;
  if (statvfs (mount_path.c_str (), &st) != 0 || st.f_frsize == 0)
    return 0;
  // Divides instead of multiplying, so the test itself cannot overflow; the zero check above keeps
  // the divisor valid. A product too large for gint64 is reported as the largest value.
  if ((guint64) st.f_blocks > (guint64) G_MAXINT64 / st.f_frsize)
    return G_MAXINT64;
  return (gint64) ((guint64) st.f_blocks * st.f_frsize);
}

}  // namespace indexer
