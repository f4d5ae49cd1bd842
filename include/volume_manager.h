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

/**
 * VolumeManager:
 *
 * The storage volumes (disks) of the device as the storage status events
 * describe them: where each is mounted, whether it is available, exiting,
 * removed, full, locked or read-only, whether it has been set up for this
 * process through the storage manager library, whether the indexer's
 * database is ready on it, and whether a recording of this process uses
 * it. There is one per process: rec_indexer_init() makes it,
 * volume_manager() returns it, and constructing the type again returns the
 * same object with one more reference.
 *
 * Every query takes the volume manager's lock (after the cache's lock,
 * when both are taken).
 *
 * Its ten signals are emitted without the volume manager's lock held, so
 * a handler may query it again. They run on the event library's delivery
 * thread when a status event changed something, or on the storage manager
 * library's thread for the changes that were held back while the volume's
 * set-up was pending, never in the default main context. Their flags: run
 * last, no recursion, no hooks; none has a return value.
 */
typedef struct _VolumeManager VolumeManager;

/**
 * VolumeManagerClass:
 *
 * The class of #VolumeManager; it holds the ids of its ten signals.
 * Opaque.
 */
typedef struct _VolumeManagerClass VolumeManagerClass;

/**
 * VolumeManager::availability-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume is available and not exiting
 *
 * A volume became available, stopped being available, or is usable at a new
 * mount path.
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::exiting-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: %TRUE: the volume is exiting
 *
 * A status event says the volume is going away ("DiskAvailable" is "Exiting").
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::remove-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: %TRUE: the volume is removed
 *
 * A status event says the volume is removed (emitted again for every such
 * event).
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::full-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume is full
 *
 * The volume became full, or has room again.
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::lock-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume is locked
 *
 * The volume was locked or unlocked.
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::readonly-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume is read-only
 *
 * The volume turned read-only, or writable again.
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::writable-changed:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume is writable
 *
 * Whether recordings may be written on the volume changed (it is neither
 * locked, full nor read-only).
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::database-change:
 * @vm: the volume manager
 * @storage_id: the volume ("DiskID")
 * @value: whether the volume's database is ready
 *
 * The indexer database service reported its database on the volume ready, or no
 * longer ready (an "Active" status event naming it, or not naming it any more,
 * or a "Paused" one).
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * gboolean value, gpointer user_data) (#RecIndexerStorageCallback). See
 * the class description for the thread it runs on.
 */
/**
 * VolumeManager::mount-point-changed:
 * @vm: the volume manager
 * @storage_id: the volume
 * @mount_path: the new mount path
 *
 * Registered for handlers that follow mount paths, but never emitted: a
 * new mount path is announced with #VolumeManager::availability_changed.
 *
 * Handler: void handler (VolumeManager *vm, const gchar *storage_id,
 * const gchar *mount_path, gpointer user_data).
 */
/**
 * VolumeManager::indexer-change:
 * @vm: the volume manager
 * @ready: whether the indexer database service reports itself active
 *
 * The indexer database service became active ("Active") or stopped being
 * so ("Paused" or any other status).
 *
 * Handler: void handler (VolumeManager *vm, gboolean ready, gpointer
 * user_data). See the class description for the thread it runs on.
 */
/**
 * TYPE_VOLUME_MANAGER:
 *
 * The #GType of #VolumeManager.
 */
#define TYPE_VOLUME_MANAGER (volume_manager_get_type ())

/**
 * VOLUME_MANAGER:
 * @obj: an object
 *
 * Casts @obj to #VolumeManager, with a checked cast.
 */
#define VOLUME_MANAGER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_VOLUME_MANAGER, VolumeManager))

/**
 * IS_VOLUME_MANAGER:
 * @obj: an object
 *
 * Whether @obj is a #VolumeManager.
 */
#define IS_VOLUME_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_VOLUME_MANAGER))

/**
 * volume_manager_get_type:
 *
 * Registers #VolumeManager once.
 *
 * Returns: the type
 */
RECINDEX_API GType volume_manager_get_type (void);

/**
 * volume_manager:
 *
 * The process's volume manager, read without a lock.
 *
 * Returns: (transfer none) (nullable): the volume manager; %NULL before
 *   rec_indexer_init() and after rec_indexer_cleanup()
 */
RECINDEX_API VolumeManager *volume_manager (void);

/**
 * volume_manager_set_appid:
 * @vm: (nullable): the volume manager; %NULL does nothing
 * @appid: (nullable): the application id (rec_indexer_init() gives the
 *   process id in decimal); copied
 *
 * Sets the id that names this process towards the storage manager library.
 */
RECINDEX_API void volume_manager_set_appid (VolumeManager *vm, const char *appid);

/**
 * volume_manager_get_path:
 * @vm: (nullable): the volume manager; %NULL gives %NULL
 * @storage_id: (nullable): the volume
 *
 * Where the volume is mounted. Takes the volume manager's lock.
 *
 * Returns: (transfer full) (nullable): a copy of the volume's mount path
 *   for g_free(); %NULL when the volume is not listed or has no mount path
 */
RECINDEX_API gchar *volume_manager_get_path (VolumeManager *vm, const char *storage_id);

/**
 * volume_manager_is_useable:
 * @vm: (nullable): the volume manager; %NULL gives %FALSE
 * @storage_id: (nullable): the volume
 *
 * Whether the volume may be used at all. Takes the volume manager's lock.
 *
 * Returns: %TRUE when the volume is listed, available, neither exiting nor
 *   removed, and has a mount path
 */
RECINDEX_API gboolean volume_manager_is_useable (VolumeManager *vm, const char *storage_id);

/**
 * volume_manager_is_writable:
 * @vm: (nullable): the volume manager; %NULL gives %FALSE
 * @storage_id: (nullable): the volume
 *
 * Availability is not part of this test: ask volume_manager_is_useable()
 * too.
 *
 * Returns: %TRUE when the volume is listed, neither locked, full nor
 *   read-only, and has a mount path
 */
RECINDEX_API gboolean volume_manager_is_writable (VolumeManager *vm, const char *storage_id);

/**
 * volume_manager_database_ready:
 * @vm: (nullable): the volume manager; %NULL gives %FALSE
 * @storage_id: (nullable): the volume
 *
 * Whether the indexer's database on the volume is ready. Takes the volume
 * manager's lock.
 *
 * Returns: %TRUE when the indexer reported its database on the volume
 *   ready; %FALSE for a volume that is not listed
 */
RECINDEX_API gboolean volume_manager_database_ready (VolumeManager *vm, const char *storage_id);

/**
 * volume_manager_indexer_ready:
 * @vm: (nullable): the volume manager; %NULL gives %FALSE
 *
 * Whether the indexer database service is active. Takes the volume manager's
 * lock.
 *
 * Returns: %TRUE while the indexer database service reports itself active
 */
RECINDEX_API gboolean volume_manager_indexer_ready (VolumeManager *vm);

/**
 * volume_manager_used_storage:
 * @vm: (nullable): the volume manager; %NULL does nothing
 * @storage_id: (nullable): the volume
 *
 * Marks the volume as used by a recording of this process: while it is,
 * a volume that goes away is not released. The cache calls it when an
 * entry gets its first stop-recording handler.
 */
RECINDEX_API void volume_manager_used_storage (VolumeManager *vm, const char *storage_id);

/**
 * volume_manager_unused_storage:
 * @vm: (nullable): the volume manager; %NULL gives %TRUE
 * @storage_id: (nullable): the volume
 *
 * Marks the volume as no longer used; a volume that went away meanwhile is
 * released now (its record removed) once its set-up has completed.
 *
 * Returns: %TRUE when the volume is not listed or its release was requested
 */
RECINDEX_API gboolean volume_manager_unused_storage (VolumeManager *vm, const char *storage_id);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (VolumeManager, g_object_unref)

G_END_DECLS
