// SPDX-License-Identifier: LGPL-2.1-or-later
// The per-volume index of the cache's records (see volume_index.h). A
// record carries the storage id it is indexed under, so that removing it
// needs no look at its entry.
//
// Locks: the cache lock is held by every caller; nothing else is taken.
#include "cache/volume_index.h"

#include "cache/cache_private.h"
#include "util/glib_ptr.h"

CacheVolumeIndex::Records &
CacheVolumeIndex::bucket (const gchar *storage_id)
{
  if (storage_id == nullptr)
    return without_volume_;
  return by_volume_[storage_id];
}

void
CacheVolumeIndex::drop_from_bucket (CacheRecord *record)
{
  if (record->storage_id == nullptr) {
    without_volume_.erase (record);
    return;
  }
  auto found = by_volume_.find (record->storage_id);
  if (found == by_volume_.end ())
    return;
  found->second.erase (record);
  if (found->second.empty ())
    by_volume_.erase (found);
}

void
CacheVolumeIndex::add (CacheRecord *record, const gchar *storage_id)
{
  record->storage_id = g_strdup (storage_id);
  bucket (storage_id).insert (record);
  by_entry_.emplace (record->entry, record);
}

void
CacheVolumeIndex::remove (CacheRecord *record)
{
  auto found = by_entry_.find (record->entry);
  if (found == by_entry_.end () || found->second != record)
    return;
  by_entry_.erase (found);
  drop_from_bucket (record);
  g_clear_pointer (&record->storage_id, g_free);
}

void
CacheVolumeIndex::move (RecordingEntry *entry, const gchar *storage_id)
{
  auto found = by_entry_.find (entry);
  if (found == by_entry_.end ())
    return;
  CacheRecord *record = found->second;
  if (str_equal0 (record->storage_id, storage_id))
    return;
  drop_from_bucket (record);
  g_free (record->storage_id);
  record->storage_id = g_strdup (storage_id);
  bucket (storage_id).insert (record);
}

const CacheVolumeIndex::Records *
CacheVolumeIndex::on_volume (const gchar *storage_id) const
{
  if (storage_id == nullptr)
    return &without_volume_;
  auto found = by_volume_.find (storage_id);
  return found != by_volume_.end () ? &found->second : nullptr;
}

namespace {

// The entry's storage id changed (its "storage_id" property or
// recording_entry_add_storage): its record moves to the new volume before
// the change returns to its caller. Two changes racing on one entry may
// report out of order, so the id is read again after each move until it
// stands still. The entry's lock is only taken without the cache lock.
void
reindex_entry (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr storage_id (cache_entry_storage_id (entry));
  for (;;) {
    {
      MutexLock lock (cache->lock);
      cache->volumes->move (entry, storage_id.get ());
    }
    GCharPtr now (cache_entry_storage_id (entry));
    if (str_equal0 (now.get (), storage_id.get ()))
      return;
    storage_id = std::move (now);
  }
}

// Runs on the thread that changed the storage id, without the entry's
// lock; the gate keeps a finalized cache out of reach.
void
on_entry_storage_changed (GObject *object, GParamSpec *, gpointer data)
{
  auto *gate = static_cast<CacheStorageGate *> (data);
  if (!cache_storage_gate_enter (gate))
    return;
  reindex_entry (gate->cache, RECORDING_ENTRY (object));
  cache_storage_gate_leave (gate);
}

}  // namespace

void
cache_index_record_locked (RecordingEntryCache *cache, CacheRecord *record, const gchar *storage_id)
{
  // A record is indexed once, when it enters its table.
  g_assert (record->index == nullptr && record->storage_notify_id == 0);
  record->index = cache->volumes;
  record->index->add (record, storage_id);
  if (cache->storage_gate != nullptr)
    record->storage_notify_id = g_signal_connect_data (
        record->entry, "notify::storage-id", G_CALLBACK (on_entry_storage_changed),
        cache_storage_gate_ref (cache->storage_gate), cache_storage_gate_unref, (GConnectFlags) 0);
}

void
cache_unindex_record_locked (CacheRecord *record)
{
  if (record->storage_notify_id != 0)
    g_signal_handler_disconnect (record->entry, record->storage_notify_id);
  record->storage_notify_id = 0;
  if (record->index != nullptr)
    record->index->remove (record);
  record->index = nullptr;
}
