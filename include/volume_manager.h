/* VolumeManager: the storage volumes of the device as the storage status
 * events describe them, set up for this process through the storage
 * manager library. One per process.
 *
 * Signals (emitted on the event or storage library's thread, never with the
 * volume manager's lock held):
 *   "availability_changed", "exiting_changed", "remove_changed",
 *   "full_changed", "lock_changed", "readonly_changed", "writable_changed",
 *   "database_change": (VolumeManager *, const gchar *storage_id, gboolean)
 *   "mount_point_changed": (VolumeManager *, const gchar *, const gchar *)
 *   "indexer_change": (VolumeManager *, gboolean)
 */
#pragma once

#include <glib.h>
#include <glib-object.h>

#include "recindex_export.h"

G_BEGIN_DECLS

typedef struct _VolumeManager VolumeManager;
typedef struct _VolumeManagerClass VolumeManagerClass;

#define TYPE_VOLUME_MANAGER (volume_manager_get_type ())
#define VOLUME_MANAGER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_VOLUME_MANAGER, VolumeManager))
#define IS_VOLUME_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_VOLUME_MANAGER))

RECINDEX_API GType volume_manager_get_type (void);

/* Returns: (transfer none) (nullable): the process's volume manager. */
RECINDEX_API VolumeManager *volume_manager (void);
RECINDEX_API void volume_manager_set_appid (VolumeManager *vm, const char *appid);
/* Returns: (transfer full) (nullable): the volume's mount path. */
RECINDEX_API gchar *volume_manager_get_path (VolumeManager *vm, const char *storage_id);
RECINDEX_API gboolean volume_manager_is_useable (VolumeManager *vm, const char *storage_id);
RECINDEX_API gboolean volume_manager_is_writable (VolumeManager *vm, const char *storage_id);
RECINDEX_API gboolean volume_manager_database_ready (VolumeManager *vm, const char *storage_id);
RECINDEX_API gboolean volume_manager_indexer_ready (VolumeManager *vm);
RECINDEX_API void volume_manager_used_storage (VolumeManager *vm, const char *storage_id);
/* Returns: TRUE when the volume is not listed or its release was requested. */
RECINDEX_API gboolean volume_manager_unused_storage (VolumeManager *vm, const char *storage_id);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (VolumeManager, g_object_unref)

G_END_DECLS
