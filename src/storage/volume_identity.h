// What a metafile write asks the volume manager before it writes: is the
// directory it locked still the file system the volume was set up on?
#pragma once

#include <glib.h>

#include "volume_manager.h"

// @dir_fd is the mount directory @mount_path as the write opened it. TRUE
// when @storage_id is listed at @mount_path and @dir_fd is the directory
// its set-up found there (device and inode); a volume whose directory could
// not be read at set-up takes this one as its own. FALSE otherwise,
// including when @dir_fd cannot be read.
gboolean volume_manager_mounted_as_set_up (VolumeManager *vm, const gchar *storage_id,
                                           const gchar *mount_path, int dir_fd);
