// SPDX-License-Identifier: LGPL-2.1-or-later
// Storage-usage bookkeeping: tells the volume manager which volumes
// recordings with stop callbacks use, and drops the unused entries of a
// volume that is no longer usable once no producer listens to any
// recording on it.
//
// Locks: an entry's lock (its storage id) before the cache lock, never
// under it: the volume's records come from the per-volume index and their
// stop-callback counts are read atomically. Under the cache lock the
// volume manager's lock (inside its operations). Runs on the threads that
// add and remove stop-recording callbacks.
#include "cache/cache_private.h"

#include <vector>

#include "cache/volume_index.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "volume_manager.h"

namespace {

struct SignalCount {
  RecordingEntryCache *cache;
  gint sum;
};

void
recording_entry_check_signal_count_locked (gpointer, gpointer value, gpointer user_data)
{
  auto *record = static_cast<CacheRecord *> (value);
  auto *count = static_cast<SignalCount *> (user_data);
  mutex_assert_held (count->cache->lock);
  if (record->table == count->cache->recordings)
    count->sum += g_atomic_int_get (&record->entry->stop_callback_count);
}

gboolean
recording_entry_remove_for_storage_id_locked (gpointer, gpointer value, gpointer)
{
  g_return_val_if_fail (value != NULL, FALSE);
  return g_atomic_int_get (&static_cast<CacheRecord *> (value)->last_ref);
}

// A copy of the volume's records, which the callers may remove.
std::vector<CacheRecord *>
records_on_volume_locked (RecordingEntryCache *cache, const gchar *storage_id)
    REQUIRES (cache->lock)
{
  std::vector<CacheRecord *> records;
  if (const CacheVolumeIndex::Records *on_volume = cache->volumes->on_volume (storage_id))
    records.assign (on_volume->begin (), on_volume->end ());
  g_atomic_int_add (&cache->storage_visits, (gint) records.size ());
  return records;
}

}  // namespace

void
recording_entry_cache_recording_entry_used (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr storage_id (cache_entry_storage_id (entry));
  MutexLock lock (cache->lock);
  volume_manager_used_storage (volume_manager (), storage_id.get ());
}

// The sum of the stop-callback counts over the recording table's entries
// on the volume, then, at 0, the volume's release and the drop of its
// entries that only the cache holds (both tables).
void
recording_entry_cache_recording_entry_unused (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr storage_id (cache_entry_storage_id (entry));
  MutexLock lock (cache->lock);
  std::vector<CacheRecord *> records = records_on_volume_locked (cache, storage_id.get ());
  SignalCount count = { cache, 0 };
  for (CacheRecord *record : records)
    recording_entry_check_signal_count_locked (nullptr, record, &count);
  if (count.sum != 0)
    return;
  VolumeManager *vm = volume_manager ();
  volume_manager_unused_storage (vm, storage_id.get ());
  if (volume_manager_is_useable (vm, storage_id.get ()))
    return;
  for (CacheRecord *record : records)
    if (recording_entry_remove_for_storage_id_locked (nullptr, record, nullptr))
      cache_remove_record_locked (record);
}
