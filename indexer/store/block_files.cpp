// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/block_files.h"

#include <glib/gstdio.h>
#include <sys/statvfs.h>

#include "util/path_safety.h"

namespace indexer {

namespace {

std::optional<gint64>
file_size (const std::string &path)
{
  GStatBuf st;
  if (g_lstat (path.c_str (), &st) != 0 || !S_ISREG (st.st_mode))
    return std::nullopt;
  return static_cast<gint64> (st.st_size);
}

}  // namespace

std::optional<gint64>
block_files_size (const std::string &mount_path, const std::string &recording_base_path,
                  const Block &block)
{
  if (!path_is_safe_relative (recording_base_path.c_str ()) ||
      !path_is_single_component (block.hour_dir.c_str ()) ||
      !path_is_single_component (block.id.c_str ()))
    return std::nullopt;
  std::string stem =
      mount_path + "/" + recording_base_path + "/" + block.hour_dir + "/" + block.id;
  std::optional<gint64> media = file_size (stem + ".mkv");
  if (!media.has_value ())
    return std::nullopt;
  return *media + file_size (stem + ".xml").value_or (0);
}

gint64
volume_capacity_bytes (const std::string &mount_path)
{
  struct statvfs st;
  if (statvfs (mount_path.c_str (), &st) != 0 || st.f_frsize == 0)
    return 0;
  if ((guint64) st.f_blocks > (guint64) G_MAXINT64 / st.f_frsize)
    return G_MAXINT64;
  return (gint64) ((guint64) st.f_blocks * st.f_frsize);
}

}  // namespace indexer
