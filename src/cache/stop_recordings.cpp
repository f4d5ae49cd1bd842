// Stopping recordings: "stop_recording" on every cached recording of a
// volume (or of every volume) with the reason "immediate" or "error", and
// on an entry that a deletion dropped.
//
// Locks: the cache lock only while the recording table is read, then an
// entry's lock (its storage id); "stop_recording" is always emitted after
// the cache lock was released, on a reference of the emitter's own, so a
// handler may remove its stop callback or look recordings up, and an entry
// that nobody else holds is not finalized while its handlers run. Runs on
// the thread that emits the volume manager's signals, on the event
// library's delivery thread (deletions) and on API callers' threads.
#include "cache/cache_private.h"

#include <vector>

#include "util/glib_ptr.h"

namespace {

constexpr const char *REASON_IMMEDIATE = "immediate";
constexpr const char *REASON_ERROR = "error";

void
emit_stop_recording (RecordingEntry *entry, const gchar *reason)
{
  g_signal_emit_by_name (entry, "stop_recording", reason);
}

// No storage id stands for every volume.
bool
entry_on_storage (RecordingEntry *entry, const gchar *storage_id)
{
  return storage_id == nullptr || cache_entry_storage_is (entry, storage_id);
}

void
recording_entry_send_stop_recording_signal_locked (gpointer, gpointer value, gpointer user_data)
{
  auto *entry = static_cast<RecordingEntry *> (value);
  if (entry_on_storage (entry, static_cast<const gchar *> (user_data)))
    emit_stop_recording (entry, REASON_IMMEDIATE);
}

void
recording_entry_send_stop_recording_error_signal_locked (gpointer, gpointer value,
                                                         gpointer user_data)
{
  auto *entry = static_cast<RecordingEntry *> (value);
  if (entry_on_storage (entry, static_cast<const gchar *> (user_data)))
    emit_stop_recording (entry, REASON_ERROR);
}

} // namespace

// Stop routine: the recording table only (members of a group are not in
// it), emitted after the lock is released.
void
cache_stop_recordings (RecordingEntryCache *cache, const gchar *storage_id, bool error)
{
  std::vector<RecordingEntry *> entries;
  {
    MutexLock lock (cache->lock);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init (&iter, cache->recordings);
    while (g_hash_table_iter_next (&iter, nullptr, &value)) {
      auto *record = static_cast<CacheRecord *> (value);
      entries.push_back (RECORDING_ENTRY (g_object_ref (record->entry)));
    }
  }
  for (RecordingEntry *entry : entries) {
    if (error)
      recording_entry_send_stop_recording_error_signal_locked (nullptr, entry,
                                                               const_cast<gchar *> (storage_id));
    else
      recording_entry_send_stop_recording_signal_locked (nullptr, entry,
                                                         const_cast<gchar *> (storage_id));
  }
  for (RecordingEntry *entry : entries)
    g_object_unref (entry);
}

void
cache_emit_stop_and_release (RecordingEntry *entry)
{
  if (entry == nullptr)
    return;
  emit_stop_recording (entry, REASON_IMMEDIATE);
  g_object_unref (entry);
}

void
recording_entry_cache_stop_all_recordings (RecordingEntryCache *cache)
{
  cache_stop_recordings (cache, nullptr, false);
}
