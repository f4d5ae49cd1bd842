// SPDX-License-Identifier: LGPL-2.1-or-later
// Stopping recordings: "stop_recording" on every cached recording of a
// volume (or of every volume) with the reason "immediate" or "error", and
// on an entry that a deletion dropped.
//
// Locks: the cache lock only while the volume's records are collected from
// the per-volume index; no entry's lock is taken, so a producer in the
// middle of a synced metafile write does not hold up the stop of the
// others, nor its own. "stop_recording" is always emitted after the cache
// lock was released, on a reference of the emitter's own, so a handler may
// remove its stop callback or look recordings up, and an entry that nobody
// else holds is not finalized while its handlers run. Runs on the thread
// that emits the volume manager's signals, on the event library's delivery
// thread (deletions) and on API callers' threads.
#include "cache/cache_private.h"

#include <vector>

#include "cache/volume_index.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"

namespace {

constexpr const char *REASON_IMMEDIATE = "immediate";
constexpr const char *REASON_ERROR = "error";

void
emit_stop_recording (RecordingEntry *entry, const gchar *reason)
{
  g_signal_emit_by_name (entry, "stop_recording", reason);
}

void
recording_entry_send_stop_recording_signal_locked (gpointer, gpointer value, gpointer)
{
  emit_stop_recording (static_cast<RecordingEntry *> (value), REASON_IMMEDIATE);
}

void
recording_entry_send_stop_recording_error_signal_locked (gpointer, gpointer value, gpointer)
{
  emit_stop_recording (static_cast<RecordingEntry *> (value), REASON_ERROR);
}

void
take_entry (std::vector<RecordingEntry *> *entries, CacheRecord *record)
{
  entries->push_back (RECORDING_ENTRY (g_object_ref (record->entry)));
}

// Whether anyone could hear a stop: an entry that only the cache holds
// (nobody can take it but through the cache lock, which is held) and that
// has no stop callback has no listener, and the reference the emission
// needs would restart its removal countdown: under a stream of storage
// events released recordings would never be dropped.
bool
anyone_listens (CacheRecord *record)
{
  return !g_atomic_int_get (&record->last_ref)
         || g_atomic_int_get (&record->entry->stop_callback_count) != 0;
}

// The recording-table entries of the volume that someone holds, each with
// a reference.
std::vector<RecordingEntry *>
entries_on_volume_locked (RecordingEntryCache *cache, const gchar *storage_id)
    REQUIRES (cache->lock)
{
  std::vector<RecordingEntry *> entries;
  const CacheVolumeIndex::Records *records = cache->volumes->on_volume (storage_id);
  if (records == nullptr)
    return entries;
  g_atomic_int_add (&cache->storage_visits, (gint) records->size ());
  for (CacheRecord *record : *records)
    if (record->table == cache->recordings && anyone_listens (record))
      take_entry (&entries, record);
  return entries;
}

std::vector<RecordingEntry *>
all_entries_locked (RecordingEntryCache *cache) REQUIRES (cache->lock)
{
  std::vector<RecordingEntry *> entries;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, cache->recordings);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (anyone_listens (static_cast<CacheRecord *> (value)))
      take_entry (&entries, static_cast<CacheRecord *> (value));
  return entries;
}

}  // namespace

// Stop routine: the recording table only (members of a group are not in
// it), emitted after the lock is released. The volume's recordings are
// those the index holds at the moment of the event.
void
cache_stop_recordings (RecordingEntryCache *cache, const gchar *storage_id, bool error)
{
  std::vector<RecordingEntry *> entries;
  {
    MutexLock lock (cache->lock);
    entries = storage_id != nullptr ? entries_on_volume_locked (cache, storage_id)
                                    : all_entries_locked (cache);
  }
  for (RecordingEntry *entry : entries) {
    if (error)
      recording_entry_send_stop_recording_error_signal_locked (nullptr, entry, nullptr);
    else
      recording_entry_send_stop_recording_signal_locked (nullptr, entry, nullptr);
  }
  for (RecordingEntry *entry : entries)
    g_object_unref (entry);
}

void
cache_mark_deleted_and_stop (RecordingEntry *entry)
{
  if (entry == nullptr)
    return;
  recording_entry_set_deleted (entry);
  emit_stop_recording (entry, REASON_IMMEDIATE);
  g_object_unref (entry);
}

void
recording_entry_cache_stop_all_recordings (RecordingEntryCache *cache)
{
  cache_stop_recordings (cache, nullptr, false);
}
