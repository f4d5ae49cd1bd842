/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the storage folder shares inside: the volume manager's layout, its
// disk records and the internal operations its files call on each other.
//
// Lock order: docs/lock-order.md; functions ending in _locked
// need the volume manager's lock.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <sys/types.h>

#include "eventlib.h"
#include "storage/volume_life.h"
#include "util/glib_ptr.h"
#include "volume_manager.h"

// The state of a volume as the storage status events report it.
struct DiskFlags {
  gint available;
  gint removed;
  gint exiting;
  gint full;
  gint locked;
  gint read_only;
};

// The file system found at the mount path when the volume was set up: a
// lazily unmounted volume leaves its mount path behind on the file system
// underneath, which must not receive the volume's metafiles.
struct VolumeIdentity {
  bool known;
  dev_t device;
  ino_t inode;
};

// One listed volume. Its life (set-up, release, users) is a VolumeLife
// (volume_life.h); the rest is what the events told of it.
struct DiskRecord {
  gchar *disk_id;
  gchar *mount_path;  // may be NULL
  DiskFlags flags;
  VolumeLife life;
  gint database_ready;
  // Held back while the set-up is pending, taken when it is over: the
  // signals due, and the indexer's readiness for the volume.
  guint pending_signals;
  gint database_pending;
  VolumeIdentity identity;
};

struct _VolumeManager {
  GObject parent_instance;

  GList *disks GUARDED_BY (lock);  // of DiskRecord *, owned; newest first
  // Guards disks, every record, releases_running, appid and indexer_ready.
  GMutex *lock;
  // Ids of the volumes (owned copies, one per call) whose release was
  // started and has not completed yet.
  GList *releases_running GUARDED_BY (lock);
  EventConsumer *consumer;
  gchar *appid GUARDED_BY (lock);
  gint storage_subscription;
  gint indexer_subscription;
  gboolean indexer_ready GUARDED_BY (lock);
  // Tells a late storage completion apart from a request of a newer
  // instance that happens to live at the same address.
  guint generation;
};

struct _VolumeManagerClass {
  GObjectClass parent_class;

  guint availability_signal;
  guint full_signal;
  guint lock_signal;
  guint readonly_signal;
  guint writable_signal;
  guint mount_point_signal;
  guint database_signal;
  guint indexer_signal;
  guint remove_signal;
  guint exiting_signal;
};

// The signal set: which signals of one volume are due.
enum VolumeSignal : guint {
  VOLUME_SIGNAL_AVAILABILITY = 1,
  VOLUME_SIGNAL_FULL = 2,
  VOLUME_SIGNAL_LOCK = 4,
  VOLUME_SIGNAL_READONLY = 8,
  VOLUME_SIGNAL_WRITABLE = 16,
  VOLUME_SIGNAL_DATABASE = 32,
  VOLUME_SIGNAL_REMOVE = 64,
  VOLUME_SIGNAL_EXITING = 128,
};

inline VolumeManagerClass *
volume_manager_class_of (VolumeManager *vm)
{
  return G_TYPE_INSTANCE_GET_CLASS (vm, TYPE_VOLUME_MANAGER, VolumeManagerClass);
}

inline bool
disk_flags_writable (const DiskFlags &flags)
{
  return !flags.locked && !flags.full && !flags.read_only;
}

// volume_manager.cpp
GList *volume_manager_find_disk_locked (VolumeManager *vm, const gchar *storage_id)
    REQUIRES (vm->lock);
void disk_record_free (DiskRecord *disk);
// Runs @work with the volume manager's lock held when @vm is still the
// process's volume manager of @generation, and returns a new reference to
// it (for emitting afterwards); otherwise runs nothing and returns NULL.
// Dispose waits for a running @work.
VolumeManager *volume_manager_lock_live (VolumeManager *vm, guint generation,
                                         void (*work) (VolumeManager *vm, gpointer data),
                                         gpointer data);

// volume_events.cpp
void volume_manager_subscribe (VolumeManager *vm);
void volume_manager_unsubscribe (VolumeManager *vm);
// Called without the volume manager's lock.
void volume_manager_emit_signal_set (VolumeManager *vm, const gchar *storage_id, guint signals,
                                     const DiskFlags &flags, gboolean database_value);

// storage_setup.cpp
DiskRecord *volume_manager_add_disk_locked (VolumeManager *vm, const gchar *storage_id,
                                            const gchar *mount_path, const DiskFlags &flags)
    REQUIRES (vm->lock);
void volume_manager_release_disk_locked (VolumeManager *vm, GList *node) REQUIRES (vm->lock);

// volume_identity.cpp
// Remembers what is mounted at the record's mount path now (nothing when
// it cannot be read).
void disk_record_take_identity_locked (DiskRecord *disk);
