// SPDX-License-Identifier: LGPL-2.1-or-later
// Storage status events follow the platform's conventions: flags are
// "Yes"/"No" compared without case, and "Exiting" is a volume that is
// still there but about to go.
#include "ingest/storage_status.h"

#include "util/glib_ptr.h"

namespace indexer {

namespace {

constexpr const gchar *KEYS[] = { "DiskID", "DiskMountPoint", "DiskAvailable", "DiskRemoved",
                                  "DiskStorageDisk" };

bool
is_yes (const gchar *value)
{
  return g_ascii_strcasecmp (value, "Yes") == 0;
}

// Absolute, no empty, "." or ".." component, no trailing "/", not "/"
// itself: the form a mount table gives, and the only one compared as a
// text (an open volume moves when its mount point text changes).
bool
mount_path_is_normalised (const std::string &path)
{
  if (path.size () < 2 || path[0] != '/' || path.back () == '/')
    return false;
  GStrvPtr parts (g_strsplit (path.c_str () + 1, "/", -1));
  for (gchar **p = parts.get (); *p != nullptr; p++)
    if (**p == '\0' || g_str_equal (*p, ".") || g_str_equal (*p, ".."))
      return false;
  return true;
}

}  // namespace

bool
storage_status_parse (const EventValueLookup &lookup, StorageStatus *status, std::string *problem)
{
  for (const gchar *key : KEYS) {
    const gchar *value = lookup (key);
    if (value == nullptr || !g_utf8_validate (value, -1, nullptr)) {
      *problem = std::string ("Ignored StorageStatus event: key '") + key
                 + (value == nullptr ? "' is missing" : "' is not valid UTF-8");
      return false;
    }
  }
  const gchar *available = lookup ("DiskAvailable");
  status->storage_id = lookup ("DiskID");
  status->mount_path = lookup ("DiskMountPoint");
  status->available =
      g_ascii_strcasecmp (available, "No") != 0 && g_ascii_strcasecmp (available, "Exiting") != 0;
  status->removed = is_yes (lookup ("DiskRemoved"));
  status->storage_disk = is_yes (lookup ("DiskStorageDisk"));
  const gchar *read_only = lookup ("DiskReadOnly");
  status->read_only = read_only != nullptr && is_yes (read_only);
  if (!status->mount_path.empty () && !mount_path_is_normalised (status->mount_path)) {
    *problem = "Ignored StorageStatus event of volume '" + status->storage_id + "': mount point '"
               + status->mount_path
               + "' is not an absolute, normalised directory path other than '/'";
    return false;
  }
  return true;
}

bool
storage_status_usable (const StorageStatus &status)
{
  return status.storage_disk && status.available && !status.removed && !status.storage_id.empty ()
         && g_path_is_absolute (status.mount_path.c_str ());
}

}  // namespace indexer
