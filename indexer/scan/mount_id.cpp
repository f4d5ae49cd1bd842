// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mount_id.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

namespace indexer {

namespace {

// The "mnt_id:" line of the descriptor's fdinfo (Linux 3.15 and later).
bool
fdinfo_mount_id (int fd, guint64 *out)
{
  gchar path[64];
  g_snprintf (path, sizeof path, "/proc/self/fdinfo/%d", fd);
  // The "e" mode opens the file close-on-exec.
  FILE *f = fopen (path, "re");
  if (f == nullptr)
    return false;
  char line[256];
  bool found = false;
  while (!found && fgets (line, sizeof line, f) != nullptr) {
    unsigned long long id = 0;
    // Gives 1 only when the label matched and a number followed, so the other lines are passed
    // over.
    if (std::sscanf (line, "mnt_id: %llu", &id) == 1) {
      *out = id;
      found = true;
    }
  }
  fclose (f);
  if (!found)
    errno = ENOTSUP;
  return found;
}

}  // namespace

bool
mount_place_of (int fd, MountPlace *out)
{
  struct statx stx;
  // The empty path with AT_EMPTY_PATH makes statx describe @fd itself.
  if (statx (fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0)
    return false;
  out->device = makedev (stx.stx_dev_major, stx.stx_dev_minor);
  // The kernel reports in stx_mask which fields it filled; without this bit stx_mnt_id must not be
  // used.
  if (stx.stx_mask & STATX_MNT_ID) {
    out->mount_id = stx.stx_mnt_id;
    return true;
  }
  return fdinfo_mount_id (fd, &out->mount_id);
}

}  // namespace indexer
