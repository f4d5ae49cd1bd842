// The identity of a volume: the device and inode of its mount directory,
// taken when the volume is set up. After a lazy unmount (a pulled card,
// "umount -l") the mount path still resolves, to the empty directory of
// the file system underneath; comparing identities keeps metafiles off it.
#include "storage/volume_identity.h"

#include <sys/stat.h>

#include "storage/volume_manager_private.h"
#include "util/glib_ptr.h"

namespace {

bool
same_directory (const VolumeIdentity &identity, const struct stat &st)
{
  return identity.device == st.st_dev && identity.inode == st.st_ino;
}

}  // namespace

void
disk_record_take_identity_locked (DiskRecord *disk)
{
  struct stat st;
  disk->identity = {};
  if (disk->mount_path == nullptr || stat (disk->mount_path, &st) != 0 || !S_ISDIR (st.st_mode))
    return;
  disk->identity = { true, st.st_dev, st.st_ino };
}

gboolean
volume_manager_mounted_as_set_up (VolumeManager *vm, const gchar *storage_id,
                                  const gchar *mount_path, int dir_fd)
{
  struct stat st;
  if (vm == nullptr || vm->lock == nullptr || fstat (dir_fd, &st) != 0)
    return FALSE;
  MutexLock lock (vm->lock);
  GList *node = volume_manager_find_disk_locked (vm, storage_id);
  if (node == nullptr)
    return FALSE;
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  // The mount path changed since the write looked it up: the volume it
  // locked is not the one the table now names.
  if (!str_equal0 (disk->mount_path, mount_path))
    return FALSE;
  if (!disk->identity.known)
    disk->identity = { true, st.st_dev, st.st_ino };
  return same_directory (disk->identity, st);
}
