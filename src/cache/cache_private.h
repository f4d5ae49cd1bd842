/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the two halves of the recording entry cache share: the instance
// layout, the cache record and the internal operations. C++ linkage, not
// exported.
//
// Lock order: docs/lock-order.md. The removal thread tries the cache lock
// first; after a try that found it busy it tries again shortly, and waits for it once the pass has been
// owed for 10 ms, never holding the removal lock then (while it holds the
// removal lock, as in the timer watch, it only tries). So finalize joins
// the thread without the cache lock. The storage handlers' lock is held
// only around their count, never across other locks. The records lock
// (cache_record.cpp) is the innermost: nothing is taken under it. The
// storage paths never take an entry's lock while they hold the cache lock:
// they find a volume's records in the per-volume index (volume_index.h).
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <eventlib.h>

#include "gdbus_msg.h"
#include "recording_entry.h"
#include "recording_entry_cache.h"
#include "util/thread_safety.h"

class CacheVolumeIndex;

// One value of either table. last_ref and countdown are touched by the
// toggle handler without the cache lock, so they are read and written
// atomically.
struct CacheRecord {
  gint last_ref;          // TRUE while the cache's reference is the only one
  gint countdown;         // removal passes still to survive once unused
  RecordingEntry *entry;  // held through a toggle reference
  gsize serial;           // the toggle reference's data (cache_record.cpp)

  // The per-volume index (volume_index.h), all under the cache lock.
  GHashTable *table;         // the table that holds the record
  gchar *key;                // its key there (the table owns the text and
                             // frees it before the record)
  gchar *storage_id;         // the volume the record is indexed under
  CacheVolumeIndex *index;   // NULL until indexed
  gulong storage_notify_id;  // "notify::storage-id" on the entry, or 0
};

// A record holding @entry through a toggle reference.
CacheRecord *cache_record_new (RecordingEntry *entry);
// The value-destroy function of both tables; leaves the index and may
// finalize the entry. The cache lock is held.
void cache_record_free (gpointer record);

enum {
  CACHE_STORAGE_AVAILABILITY,
  CACHE_STORAGE_REMOVE,
  CACHE_STORAGE_EXITING,
  CACHE_STORAGE_READONLY,
  CACHE_STORAGE_LOCK,
  CACHE_STORAGE_FULL,
  CACHE_STORAGE_HANDLER_COUNT
};

enum {
  CACHE_DELETED_RECORDING,
  CACHE_DELETED_RECORDING_BLOCK,
  CACHE_DELETED_RECORDING_GROUP,
  CACHE_SUBSCRIPTION_COUNT
};

// What the removal thread and the 5-second timer share. The timer's source
// holds a reference of its own: finalize cannot wait for a tick being
// dispatched on another thread, so such a tick must still find its lock.
struct CacheRemoval {
  gint ref_count;
  GMutex lock;
  GCond cond;
  gint running GUARDED_BY (lock);

  // The watch on the timer (removal_timer_watch.cpp).
  gint64 (*clock) ();                     // g_get_monotonic_time, or a test's clock
  gint64 check_every_us;                  // how often the waiting thread looks
  gint64 last_tick_us GUARDED_BY (lock);  // when the timer last ran
  gboolean stall_reported GUARDED_BY (lock);
  gint timer_checks;  // checks that looked at the tables; read atomically

  // An owed pass (removal_thread.cpp): tried again this often, and waited
  // for once it has been owed this long.
  gint64 retry_every_us;
  gint64 wait_for_lock_after_us;
};

CacheRemoval *cache_removal_ref (CacheRemoval *removal);
void cache_removal_unref (gpointer removal);
// The timer's callback on @removal: wakes the thread, and keeps the timer
// while the removal runs.
gboolean cache_removal_tick (gpointer removal);

// The watch on the timer (removal_timer_watch.cpp): a host that never runs
// GLib's default main context never runs the timer either, and keeps
// every unused entry in memory. Sets the watch's fields of a new removal.
void cache_removal_watch_init (CacheRemoval *removal);
// The timer ran; the removal lock is held.
void cache_removal_timer_ran_locked (CacheRemoval *removal) REQUIRES (removal->lock);
// Called by the waiting removal thread at each time-out, with the removal
// lock held: warns once when the timer has not run for a minute while
// entries wait for removal. The cache lock is only tried.
void cache_removal_check_timer_locked (RecordingEntryCache *cache, CacheRemoval *removal)
    REQUIRES (removal->lock);
// For tests: the removals of caches made after this try an owed pass
// again every @retry_every_us and wait for the cache lock once it has been
// owed @wait_for_lock_after_us; 0 restores a default.
void cache_removal_use_lock_timing (gint64 retry_every_us, gint64 wait_for_lock_after_us);
// For tests: the removals of caches made after this read the time from
// @clock and look every @check_every_us; NULL restores the defaults.
void cache_removal_watch_use_clock (gint64 (*clock) (), gint64 check_every_us);

// The user data of the storage handlers; each connection and the cache hold
// a reference. Disconnecting does not wait for a handler that an emission
// on another thread already started, so finalize closes the gate and waits
// until none runs; a handler that comes later finds the gate closed and
// leaves the cache alone.
struct CacheStorageGate {
  gint ref_count;
  GMutex lock;
  GCond idle;
  gint running;  // guarded by lock; read atomically elsewhere
  gboolean closed GUARDED_BY (lock);
  RecordingEntryCache *cache;
};

// Returns: whether the cache may be used until cache_storage_gate_leave.
bool cache_storage_gate_enter (CacheStorageGate *gate);
void cache_storage_gate_leave (CacheStorageGate *gate);
CacheStorageGate *cache_storage_gate_ref (CacheStorageGate *gate);
// Also a GClosureNotify.
void cache_storage_gate_unref (gpointer gate, GClosure * = nullptr);

struct _RecordingEntryCache {
  GObject parent_instance;

  GHashTable *recordings GUARDED_BY (lock);     // recording id -> CacheRecord
  GHashTable *groups GUARDED_BY (lock);         // group id -> CacheRecord
  CacheVolumeIndex *volumes GUARDED_BY (lock);  // the records of both tables by volume
  GMutex *lock;
  gulong storage_handler_ids[CACHE_STORAGE_HANDLER_COUNT];
  CacheStorageGate *storage_gate;
  EventConsumer *consumer;
  gint subscription_ids[CACHE_SUBSCRIPTION_COUNT];
  GThread *removal_thread;
  CacheRemoval *removal;
  guint removal_timer;
  GdbusMsg *recording_information_msg;
  GdbusMsg *remove_msg;

  // Passes of the removal thread that got the cache lock: started is
  // counted when the lock was taken, done just before the thread waits
  // again (under the removal lock), so a waker that saw both equal knows
  // that its wake-up starts a new pass. Read atomically.
  gint removal_passes_started;
  gint removal_passes_done;
  // Tries of the cache lock that found it busy; the pass is then owed and
  // tried again shortly (removal_thread.cpp). Read atomically.
  gint removal_passes_skipped;
  // Owed passes that waited for the cache lock. Read atomically.
  gint removal_lock_waits;
  // Records the storage paths looked at (the stop fan-out and the usage
  // bookkeeping): what a storage event costs. Read atomically.
  gint storage_visits;
};

struct _RecordingEntryCacheClass {
  GObjectClass parent_class;
};

// Insert rule of either table; the cache lock is held. The record is
// indexed under @storage_id, the entry's (read by the caller under the
// entry's lock).
void cache_insert_locked (RecordingEntryCache *cache, GHashTable *table, const gchar *key,
                          RecordingEntry *entry, const gchar *storage_id) REQUIRES (cache->lock);
// The per-volume index (volume_index.cpp), cache lock held: a new record
// is indexed under @storage_id and follows its entry's storage id changes;
// a record leaves the index when it is freed.
// (A record does not name its cache, so the analysis cannot check the
// functions that take only a record.)
void cache_index_record_locked (RecordingEntryCache *cache, CacheRecord *record,
                                const gchar *storage_id) REQUIRES (cache->lock);
void cache_unindex_record_locked (CacheRecord *record);
// Removes the record from its table; the cache lock is held.
void cache_remove_record_locked (CacheRecord *record);

// Whether a table holds a record under @key, without touching the entry's
// reference count (a lookup would reset the record's countdown).
gboolean cache_holds_recording (RecordingEntryCache *cache, const gchar *recording_id);
gboolean cache_holds_group (RecordingEntryCache *cache, const gchar *group_id);

// Set up by the instance initialiser in this order, after the tables and
// before the messages; finalize undoes them (storage_handlers.cpp,
// deletion_events.cpp, removal_thread.cpp).
void cache_connect_storage_handlers (RecordingEntryCache *cache);
void cache_subscribe_deletions (RecordingEntryCache *cache);
void cache_start_removal (RecordingEntryCache *cache);
// Each waits for its callbacks (or the removal thread's pass) still
// running on other threads, which may wait for the cache lock: called
// without it.
void cache_unsubscribe_deletions (RecordingEntryCache *cache);
void cache_disconnect_storage_handlers (RecordingEntryCache *cache);
void cache_stop_removal (RecordingEntryCache *cache);

// The stop routine (stop_recordings.cpp): "stop_recording" with "error"
// or "immediate" on every recording-table entry on @storage_id (NULL:
// every volume), emitted after the cache lock is released.
void cache_stop_recordings (RecordingEntryCache *cache, const gchar *storage_id, bool error);
// An entry that a deletion dropped from its table under the cache lock,
// after the lock was released: sets its deleted mark (under the entry's
// lock, which a producer may hold across a metafile write), emits
// "immediate" and gives up the reference that kept it alive; NULL does
// nothing.
void cache_mark_deleted_and_stop (RecordingEntry *entry);

// Deleting a recording (recording_deletion.cpp), cache lock held: the
// first group entry that names the recording or holds one of its blocks
// loses all blocks of that recording.
void cache_group_cleanup_locked (RecordingEntryCache *cache, const gchar *recording_id)
    REQUIRES (cache->lock);
// Drops the recording's record. Returns: (transfer full) (nullable): the
// entry, for the caller to mark and signal after unlocking
// (cache_mark_deleted_and_stop).
RecordingEntry *cache_drop_recording_locked (RecordingEntryCache *cache, const gchar *recording_id)
    REQUIRES (cache->lock);

// A copy of an entry's storage id, read under the entry's lock.
gchar *cache_entry_storage_id (RecordingEntry *entry);
// Whether the entry's storage id is @storage_id (NULL equals only NULL).
bool cache_entry_storage_is (RecordingEntry *entry, const gchar *storage_id);
