// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/volume_space.h"

#include <errno.h>
#include <sys/statvfs.h>

namespace indexer {

// Reports a volume's total and free bytes, from the budget when one is set and otherwise from
// statvfs; on failure it sets the problem text and leaves the output untouched.
bool
volume_space (const std::string &mount_path, const RetentionSettings &settings,
              guint64 used_by_blocks, VolumeSpace *out, std::string *problem)
{
  if (settings.space_budget_bytes > 0) {
    out->total = settings.space_budget_bytes;
    // Clamped because the subtraction is unsigned: a budget of 100 with 130 used gives 0, not a
    // huge number.
    out->free = used_by_blocks < out->total ? out->total - used_by_blocks : 0;
    return true;
  }
  struct statvfs st;
  if (statvfs (mount_path.c_str (), &st) != 0) {
    *problem = "cannot read the free space of '" + mount_path + "': " + g_strerror (errno);
    return false;
  }
  out->total = (guint64) st.f_blocks * st.f_frsize;
  // What an unprivileged writer (the producer) may still use.
  out->free = (guint64) st.f_bavail * st.f_frsize;
  return true;
}

}  // namespace indexer
