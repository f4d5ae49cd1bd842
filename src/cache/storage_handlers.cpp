// SPDX-License-Identifier: LGPL-2.1-or-later
// The six storage handlers of the cache, connected to the volume manager's
// signals, and the gate that finalize closes and waits on: disconnecting
// does not wait for a handler that an emission on another thread already
// started, so a handler enters the gate before it touches the cache, and
// finalize closes the gate and waits until no handler runs (except those
// entered on its own thread, which it must not wait for).
//
// Locks: the gate's lock is held only around its count, never across
// another lock; a handler takes the cache lock (through the stop routine)
// after entering the gate. The same gate guards the cache's handlers of
// its entries' storage id changes (the per-volume index). Handlers run on the thread that emits the
// volume manager's signals; connect and disconnect on the threads that
// make and finalize the cache.
#include "cache/cache_private.h"

#include <vector>

#include "util/glib_ptr.h"
#include "volume_manager.h"

namespace {

CacheStorageGate *
storage_gate_new (RecordingEntryCache *cache)
{
  auto *gate = g_new0 (CacheStorageGate, 1);
  gate->ref_count = 1;
  g_mutex_init (&gate->lock);
  g_cond_init (&gate->idle);
  gate->cache = cache;
  return gate;
}

// The gates whose handlers run on this thread, innermost last: a
// "stop_recording" handler that drops the last cache reference finalizes
// the cache inside a storage handler, which finalize must not wait for.
thread_local std::vector<CacheStorageGate *> gates_entered_here;

guint
gate_entries_on_this_thread (CacheStorageGate *gate)
{
  guint n = 0;
  for (CacheStorageGate *entered : gates_entered_here)
    if (entered == gate)
      n++;
  return n;
}

// Returns once no handler of the gate runs on another thread.
void
storage_gate_close (CacheStorageGate *gate)
{
  guint own = gate_entries_on_this_thread (gate);
  MutexLock lock (&gate->lock);
  gate->closed = TRUE;
  while ((guint) g_atomic_int_get (&gate->running) > own)
    g_cond_wait (&gate->idle, &gate->lock);
}

// One handler per signal: it acts when the signal's boolean is ActsWhen.
template <gboolean ActsWhen, bool Error>
void
storage_handler (VolumeManager *, const gchar *storage_id, gboolean value, gpointer user_data)
{
  if ((value != FALSE) != (ActsWhen != FALSE))
    return;
  auto *gate = static_cast<CacheStorageGate *> (user_data);
  if (!cache_storage_gate_enter (gate))
    return;
  cache_stop_recordings (gate->cache, storage_id, Error);
  cache_storage_gate_leave (gate);
}

struct StorageSignal {
  const char *name;
  GCallback handler;
};

// In the order of the handler id fields.
const StorageSignal storage_signals[CACHE_STORAGE_HANDLER_COUNT] = {
  { "availability_changed", G_CALLBACK ((storage_handler<FALSE, false>) ) },
  { "remove_changed", G_CALLBACK ((storage_handler<TRUE, true>) ) },
  { "exiting_changed", G_CALLBACK ((storage_handler<TRUE, false>) ) },
  { "readonly_changed", G_CALLBACK ((storage_handler<TRUE, true>) ) },
  { "lock_changed", G_CALLBACK ((storage_handler<TRUE, false>) ) },
  { "full_changed", G_CALLBACK ((storage_handler<TRUE, false>) ) },
};

}  // namespace

CacheStorageGate *
cache_storage_gate_ref (CacheStorageGate *gate)
{
  g_atomic_int_inc (&gate->ref_count);
  return gate;
}

void
cache_storage_gate_unref (gpointer data, GClosure *)
{
  auto *gate = static_cast<CacheStorageGate *> (data);
  if (!g_atomic_int_dec_and_test (&gate->ref_count))
    return;
  g_mutex_clear (&gate->lock);
  g_cond_clear (&gate->idle);
  g_free (gate);
}

bool
cache_storage_gate_enter (CacheStorageGate *gate)
{
  MutexLock lock (&gate->lock);
  if (gate->closed)
    return false;
  g_atomic_int_inc (&gate->running);
  gates_entered_here.push_back (gate);
  return true;
}

// The cache is not touched after this.
void
cache_storage_gate_leave (CacheStorageGate *gate)
{
  // Left in the reverse order of entering, on the thread that entered.
  g_assert (!gates_entered_here.empty () && gates_entered_here.back () == gate);
  gates_entered_here.pop_back ();
  MutexLock lock (&gate->lock);
  g_assert (g_atomic_int_get (&gate->running) > 0);
  g_atomic_int_add (&gate->running, -1);
  g_cond_broadcast (&gate->idle);
}

void
cache_connect_storage_handlers (RecordingEntryCache *cache)
{
  cache->storage_gate = storage_gate_new (cache);
  VolumeManager *vm = volume_manager ();
  if (vm == nullptr)
    return;
  for (int i = 0; i < CACHE_STORAGE_HANDLER_COUNT; i++)
    cache->storage_handler_ids[i] = g_signal_connect_data (
        vm, storage_signals[i].name, storage_signals[i].handler,
        cache_storage_gate_ref (cache->storage_gate), cache_storage_gate_unref, (GConnectFlags) 0);
}

void
cache_disconnect_storage_handlers (RecordingEntryCache *cache)
{
  VolumeManager *vm = volume_manager ();
  for (gulong &id : cache->storage_handler_ids) {
    // Handler ids are unique in the process: a volume manager made after
    // ours went away does not hold them.
    if (vm != nullptr && id != 0 && g_signal_handler_is_connected (vm, id))
      g_signal_handler_disconnect (vm, id);
    id = 0;
  }
  storage_gate_close (cache->storage_gate);
  cache_storage_gate_unref (cache->storage_gate);
  cache->storage_gate = nullptr;
}
