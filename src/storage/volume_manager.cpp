// SPDX-License-Identifier: LGPL-2.1-or-later
// The process's one VolumeManager: its class, its disk table and the
// queries on it.
//
// Lock order: docs/lock-order.md (live_lock, then the volume manager's
// lock). live_lock guards the process's volume manager pointer; the
// storage completions hold it while they work on the table, so dispose
// cannot pull the table away under them.
#include "volume_manager.h"

#include "storage/volume_manager_private.h"
#include "util/glib_ptr.h"
#include "volman_marshal.h"

// Keeps the process's single table of storage volumes and answers questions about it by volume id.
// Construction hands out the existing instance if there is one; otherwise instance set-up creates
// the lock and then subscribes to events. The queries look a record up under that lock and return
// a flag or a copy, so no record pointer leaves the file through them. Storage completions enter
// through volume_manager_lock_live, which first checks that their instance is still the current
// one. Dispose runs in a fixed order: withdraw the process pointer, unsubscribe, then free the
// table and its lock.
G_DEFINE_TYPE (VolumeManager, volume_manager, G_TYPE_OBJECT)

namespace {

GMutex live_lock;
// Holds no reference of its own: the callers' references keep the object alive, and dispose clears
// the pointer.
VolumeManager *the_volume_manager = nullptr;
gint last_generation = 0;

// A disposed volume manager (its lock is gone) answers as one that lists no
// volume, and so does a missing one.
bool
has_table (VolumeManager *vm)
{
  return vm != nullptr && vm->lock != nullptr;
}

DiskRecord *
find_disk_locked (VolumeManager *vm, const gchar *storage_id) REQUIRES (vm->lock)
{
  GList *node = volume_manager_find_disk_locked (vm, storage_id);
  return node != nullptr ? static_cast<DiskRecord *> (node->data) : nullptr;
}

void
free_disk_list (GList *disks)
{
  for (GList *l = disks; l != nullptr; l = l->next)
    disk_record_free (static_cast<DiskRecord *> (l->data));
  g_list_free (disks);
}

GObject *
volume_manager_constructor (GType type, guint n_properties, GObjectConstructParam *properties)
{
  MutexLock live (&live_lock);
  if (the_volume_manager != nullptr)
    return G_OBJECT (g_object_ref (the_volume_manager));

  GObject *object =
      G_OBJECT_CLASS (volume_manager_parent_class)->constructor (type, n_properties, properties);
  the_volume_manager = VOLUME_MANAGER (object);
  return object;
}

void
volume_manager_dispose (GObject *object)
{
  VolumeManager *vm = VOLUME_MANAGER (object);

  // A storage completion may have held a reference across the first
  // dispose; the table is gone already.
  if (vm->lock == nullptr) {
    G_OBJECT_CLASS (volume_manager_parent_class)->dispose (object);
    return;
  }

  {
    // Taking live_lock waits for a completion already at work; once the pointer is cleared, later
    // calls of volume_manager_lock_live return NULL.
    MutexLock live (&live_lock);
    MutexLock lock (vm->lock);
    if (the_volume_manager == vm)
      the_volume_manager = nullptr;
  }

  // Unsubscribing waits for running handlers, which take the lock: it must
  // not be held here.
  volume_manager_unsubscribe (vm);

  GList *disks;
  GList *releases;
  {
    MutexLock lock (vm->lock);
    g_clear_pointer (&vm->appid, g_free);
    // The lists are detached under the lock and freed after it, so a thread that gets the lock in
    // between finds an empty table, not records half freed.
    disks = vm->disks;
    vm->disks = nullptr;
    releases = vm->releases_running;
    vm->releases_running = nullptr;
  }
  free_disk_list (disks);
  g_list_free_full (releases, g_free);
  mutex_free (vm->lock);
  // NULL also marks the teardown as done: a repeated dispose sees it and does not unsubscribe or
  // free a second time.
  vm->lock = nullptr;

  G_OBJECT_CLASS (volume_manager_parent_class)->dispose (object);
}

void
volume_manager_finalize (GObject *object)
{
  G_OBJECT_CLASS (volume_manager_parent_class)->finalize (object);
}

guint
new_storage_signal (const gchar *name)
{
  // Class offset 0 means there is no default handler. With G_SIGNAL_NO_RECURSE, emitting again on
  // the same object from inside a handler restarts the running emission instead of nesting
  // another.
  return g_signal_new (name, TYPE_VOLUME_MANAGER,
                       (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS),
                       0, nullptr, nullptr, volman_marshal_VOID__STRING_BOOLEAN, G_TYPE_NONE, 2,
                       G_TYPE_STRING, G_TYPE_BOOLEAN);
}

}  // namespace

static void
volume_manager_class_init (VolumeManagerClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->constructor = volume_manager_constructor;
  object_class->dispose = volume_manager_dispose;
  object_class->finalize = volume_manager_finalize;

  const auto flags = (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
  klass->availability_signal = new_storage_signal ("availability_changed");
  klass->exiting_signal = new_storage_signal ("exiting_changed");
  klass->remove_signal = new_storage_signal ("remove_changed");
  klass->full_signal = new_storage_signal ("full_changed");
  klass->lock_signal = new_storage_signal ("lock_changed");
  klass->readonly_signal = new_storage_signal ("readonly_changed");
  klass->writable_signal = new_storage_signal ("writable_changed");
  klass->mount_point_signal = g_signal_new ("mount_point_changed", TYPE_VOLUME_MANAGER, flags, 0,
                                            nullptr, nullptr, volman_marshal_VOID__STRING_STRING,
                                            G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
  klass->database_signal = new_storage_signal ("database_change");
  klass->indexer_signal =
      g_signal_new ("indexer_change", TYPE_VOLUME_MANAGER, flags, 0, nullptr, nullptr,
                    g_cclosure_marshal_VOID__BOOLEAN, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
}

// Before the subscription shares the instance: the guarded fields are set
// without the lock, which does not exist yet.
static void
volume_manager_init (VolumeManager *vm) NO_THREAD_SAFETY_ANALYSIS
{
  vm->disks = nullptr;
  vm->releases_running = nullptr;
  vm->consumer = nullptr;
  vm->appid = nullptr;
  vm->storage_subscription = -1;
  vm->indexer_subscription = -1;
  vm->indexer_ready = FALSE;
  vm->generation = (guint) g_atomic_int_add (&last_generation, 1) + 1;
  // The lock comes first: an event may be delivered as soon as the
  // subscription exists.
  vm->lock = mutex_new ();
  volume_manager_subscribe (vm);
}

GList *
volume_manager_find_disk_locked (VolumeManager *vm, const gchar *storage_id) REQUIRES (vm->lock)
{
  for (GList *l = vm->disks; l != nullptr; l = l->next) {
    if (str_equal0 (static_cast<DiskRecord *> (l->data)->disk_id, storage_id))
      return l;
  }
  return nullptr;
}

void
disk_record_free (DiskRecord *disk)
{
  g_free (disk->disk_id);
  g_free (disk->mount_path);
  delete disk;
}

VolumeManager *
volume_manager_lock_live (VolumeManager *vm, guint generation,
                          void (*work) (VolumeManager *vm, gpointer data), gpointer data)
{
  MutexLock live (&live_lock);
  // The order of the tests matters: @vm may already be freed, so its generation is read only after
  // the address has matched the live instance. A completion of generation 1 that meets generation
  // 2 at the same address gets NULL.
  if (the_volume_manager == nullptr || the_volume_manager != vm || vm->generation != generation)
    return nullptr;
  {
    MutexLock lock (vm->lock);
    work (vm, data);
  }
  // Taken while live_lock is still held, so a dispose waiting for that lock cannot lead to
  // finalization before the caller drops this reference.
  return VOLUME_MANAGER (g_object_ref (vm));
}

VolumeManager *
volume_manager (void)
{
  return the_volume_manager;
}

// Under the lock: a status event delivered before the id is set reads it
// for its storage set-up on the delivery thread.
void
volume_manager_set_appid (VolumeManager *vm, const char *appid)
{
  if (!has_table (vm))
    return;
  // Copied before locking, which leaves only the pointer exchange under the lock. A NULL @appid
  // clears the stored one.
  gchar *copy = g_strdup (appid);
  MutexLock lock (vm->lock);
  g_free (vm->appid);
  vm->appid = copy;
}

gchar *
volume_manager_get_path (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return nullptr;
  MutexLock lock (vm->lock);
  DiskRecord *disk = find_disk_locked (vm, storage_id);
  // A copy, since the record may go once the lock is released; the caller frees it. NULL stands
  // for an unlisted volume as well as for one without a mount path.
  return disk != nullptr ? g_strdup (disk->mount_path) : nullptr;
}

gboolean
volume_manager_is_useable (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return FALSE;
  MutexLock lock (vm->lock);
  DiskRecord *disk = find_disk_locked (vm, storage_id);
  return disk != nullptr && disk->flags.available && !disk->flags.exiting && !disk->flags.removed
         && disk->mount_path != nullptr;
}

gboolean
volume_manager_is_writable (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return FALSE;
  MutexLock lock (vm->lock);
  DiskRecord *disk = find_disk_locked (vm, storage_id);
  return disk != nullptr && disk_flags_writable (disk->flags) && disk->mount_path != nullptr;
}

gboolean
volume_manager_database_ready (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return FALSE;
  MutexLock lock (vm->lock);
  DiskRecord *disk = find_disk_locked (vm, storage_id);
  return disk != nullptr && disk->database_ready;
}

gboolean
volume_manager_indexer_ready (VolumeManager *vm)
{
  if (!has_table (vm))
    return FALSE;
  MutexLock lock (vm->lock);
  return vm->indexer_ready;
}

void
volume_manager_used_storage (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return;
  MutexLock lock (vm->lock);
  DiskRecord *disk = find_disk_locked (vm, storage_id);
  if (disk != nullptr)
    disk->life.user_came ();
}

gboolean
volume_manager_unused_storage (VolumeManager *vm, const char *storage_id)
{
  if (!has_table (vm))
    return TRUE;
  MutexLock lock (vm->lock);
  GList *node = volume_manager_find_disk_locked (vm, storage_id);
  if (node == nullptr)
    return TRUE;
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  const bool leaving = disk->life.release_requested ();
  if (disk->life.user_left () == VolumeLife::Step::RELEASE_VOLUME)
    volume_manager_release_disk_locked (vm, node);
  return leaving;
}
