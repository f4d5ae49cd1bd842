// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/database_location.h"

#include <sys/vfs.h>

#include "util/glib_ptr.h"
#include "util/path_safety.h"

namespace indexer {

namespace {

// statfs(2) magic numbers of the network file systems a camera mounts.
constexpr long NETWORK_MAGICS[] = {
  0x6969,      // NFS
  0x517B,      // SMB
  0xFF534D42,  // CIFS
  0xFE534D42,  // SMB2
};

}  // namespace

// A failed statfs, for example on a missing path, counts as not a network share.
bool
database_location_is_network_share (const gchar *mount_path)
{
  struct statfs fs;
  if (statfs (mount_path, &fs) != 0)
    return false;
  for (long magic : NETWORK_MAGICS)
    if ((long) fs.f_type == magic)
      return true;
  return false;
}

bool
database_location_for (const DatabasePlacement &placement, const gchar *storage_id,
                       const gchar *mount_path, DatabaseLocation *location, std::string *problem)
{
  const bool in_state =
      placement.all_in_state_directory || database_location_is_network_share (mount_path);
  if (in_state) {
    // The storage id becomes a directory name: it must not climb out.
    if (!path_is_single_component (storage_id)) {
      *problem = std::string ("Volume '") + storage_id
                 + "' cannot have a database in the state directory: its id is not a single "
                   "path component";
      return false;
    }
    GCharPtr dir (g_build_filename (placement.state_directory.c_str (), storage_id, nullptr));
    location->directory = dir.get ();
  } else {
    GCharPtr dir (g_build_filename (mount_path, ".recindex", nullptr));
    location->directory = dir.get ();
    location->on_volume = true;
  }
  GCharPtr path (g_build_filename (location->directory.c_str (), "index.db", nullptr));
  location->path = path.get ();
  return true;
}

}  // namespace indexer
