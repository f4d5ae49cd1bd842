// Storage-usage bookkeeping: tells the volume manager which volumes
// recordings with stop callbacks use, and drops the unused entries of a
// volume that is no longer usable once no producer listens to any
// recording on it.
//
// Locks: the cache lock, then an entry's lock (its storage id), then the
// volume manager's lock (inside its operations). Runs on the threads that
// add and remove stop-recording callbacks.
#include "cache/cache_private.h"

#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "volume_manager.h"

namespace {

struct SignalCount {
  const gchar *storage_id;
  gint sum;
};

void
recording_entry_check_signal_count_locked (gpointer, gpointer value, gpointer user_data)
{
  auto *record = static_cast<CacheRecord *> (value);
  auto *count = static_cast<SignalCount *> (user_data);
  if (cache_entry_storage_is (record->entry, count->storage_id))
    count->sum += g_atomic_int_get (&record->entry->stop_callback_count);
}

gboolean
recording_entry_remove_for_storage_id_locked (gpointer, gpointer value, gpointer user_data)
{
  g_return_val_if_fail (value != NULL, FALSE);
  auto *record = static_cast<CacheRecord *> (value);
  return g_atomic_int_get (&record->last_ref)
         && cache_entry_storage_is (record->entry, static_cast<const gchar *> (user_data));
}

} // namespace

void
recording_entry_cache_recording_entry_used (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr storage_id (cache_entry_storage_id (entry));
  MutexLock lock (cache->lock);
  volume_manager_used_storage (volume_manager (), storage_id.get ());
}

void
recording_entry_cache_recording_entry_unused (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr storage_id (cache_entry_storage_id (entry));
  MutexLock lock (cache->lock);
  SignalCount count = { storage_id.get (), 0 };
  g_hash_table_foreach (cache->recordings, recording_entry_check_signal_count_locked, &count);
  if (count.sum != 0)
    return;
  VolumeManager *vm = volume_manager ();
  volume_manager_unused_storage (vm, storage_id.get ());
  if (volume_manager_is_useable (vm, storage_id.get ()))
    return;
  g_hash_table_foreach_remove (cache->recordings, recording_entry_remove_for_storage_id_locked,
                               storage_id.get ());
  g_hash_table_foreach_remove (cache->groups, recording_entry_remove_for_storage_id_locked,
                               storage_id.get ());
}
