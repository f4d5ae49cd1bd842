// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer's deletion events: the subscriptions of the cache's event
// consumer ("DeletedRecording", "DeletedRecordingBlock",
// "DeletedRecordingGroup") and what each one changes in the cache. The
// events come from another process: a missing key is reported, never a
// programming error.
//
// Locks: each callback holds the cache lock while it looks entries up and
// drops records, and takes group entries' locks under it (never the other
// way round); the work on a recording's own entry (its deleted mark, its
// block, its start time) is done after the cache lock was released, on the
// lookup's reference: a producer holds that entry's lock across synced
// metafile writes, which must not hold up every user of the cache lock.
// "stop_recording" on a dropped entry is emitted after the cache lock was
// released. The indexer
// is never asked (lookups with fetching off). Callbacks run on the event
// library's delivery thread; subscribing and unsubscribing on the threads
// that make and finalize the cache (unsubscribing waits for a running
// callback, so finalize does it before taking the cache lock).
#include "cache/cache_private.h"

#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"

namespace {

// Returns: (transfer full) (nullable): the first group entry whose block
// table holds @block_id.
RecordingEntry *
recording_entry_cache_get_group_entry_for_block (RecordingEntryCache *cache, const gchar *block_id)
    REQUIRES (cache->lock)
{
  g_return_val_if_fail (block_id != NULL, NULL);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, cache->groups);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    RecordingEntry *group = static_cast<CacheRecord *> (value)->entry;
    MutexLock lock (group->lock);
    if (g_hash_table_contains (group->block_table, block_id))
      return RECORDING_ENTRY (g_object_ref (group));
  }
  return nullptr;
}

// Only the field: the indexer already moved the recording's start, so no
// metafile is written and no event is sent.
void
apply_new_start_time (RecordingEntry *entry, const gchar *text)
{
  GTimeVal start_time;
  if (!g_time_val_from_iso8601 (text, &start_time)) {
    g_warning ("New start time from deleted block event is bad %s", text);
    return;
  }
  MutexLock lock (entry->lock);
  entry->start_time = start_time;
}

// A deletion event comes from another process: a key it lacks is bad
// input, reported once with the event's name, not a programming error
// (a GLib critical aborts a producer run with fatal criticals).
void
warn_missing_keys (const gchar *event_name, const gchar *first_missing,
                   const gchar *second_missing = nullptr)
{
  if (second_missing == nullptr)
    g_warning ("Event '%s' lacks '%s'", event_name, first_missing);
  else
    g_warning ("Event '%s' lacks '%s' and '%s'", event_name, first_missing, second_missing);
}

void
on_deleted_recording (Event *event, gpointer user_data)
{
  auto *cache = RECORDING_ENTRY_CACHE (user_data);
  const gchar *recording_id = event_get_value (event, "RecordingId");
  if (recording_id == nullptr) {
    warn_missing_keys ("DeletedRecording", "RecordingId");
    event_free (event);
    return;
  }
  RecordingEntry *dropped;
  {
    MutexLock lock (cache->lock);
    cache_group_cleanup_locked (cache, recording_id);
    dropped = cache_drop_recording_locked (cache, recording_id);
  }
  cache_mark_deleted_and_stop (dropped);
  event_free (event);
}

// The cache lock is only held for the lookup.
void
delete_block_of_recording (RecordingEntryCache *cache, const gchar *recording_id,
                           const gchar *block_id, const gchar *new_start_time)
{
  RecordingEntry *entry;
  {
    MutexLock lock (cache->lock);
    entry = recording_entry_cache_get_locked (cache, recording_id, nullptr, FALSE);
  }
  if (entry == nullptr)
    return;
  if (block_id != nullptr)
    recording_entry_remove_block (entry, block_id);
  if (new_start_time != nullptr)
    apply_new_start_time (entry, new_start_time);
  g_object_unref (entry);
}

void
delete_block_of_group_locked (RecordingEntryCache *cache, const gchar *block_id)
    REQUIRES (cache->lock)
{
  RecordingEntry *group = recording_entry_cache_get_group_entry_for_block (cache, block_id);
  if (group == nullptr)
    return;
  recording_entry_remove_block (group, block_id);
  g_object_unref (group);
}

// Each key may be absent: the recording's part needs its id, the group's
// part the block id; what the keys present allow is still done.
void
on_deleted_recording_block (Event *event, gpointer user_data)
{
  auto *cache = RECORDING_ENTRY_CACHE (user_data);
  const gchar *recording_id = event_get_value (event, "RecordingId");
  const gchar *block_id = event_get_value (event, "RecordingBlockId");
  const gchar *new_start_time = event_get_value (event, "RecordingNewStartTime");
  if (recording_id == nullptr && block_id == nullptr)
    warn_missing_keys ("DeletedRecordingBlock", "RecordingId", "RecordingBlockId");
  else if (recording_id == nullptr)
    warn_missing_keys ("DeletedRecordingBlock", "RecordingId");
  else if (block_id == nullptr)
    warn_missing_keys ("DeletedRecordingBlock", "RecordingBlockId");
  if (recording_id != nullptr)
    delete_block_of_recording (cache, recording_id, block_id, new_start_time);
  if (block_id != nullptr) {
    MutexLock lock (cache->lock);
    delete_block_of_group_locked (cache, block_id);
  }
  event_free (event);
}

void
on_deleted_recording_group (Event *event, gpointer user_data)
{
  auto *cache = RECORDING_ENTRY_CACHE (user_data);
  const gchar *group_id = event_get_value (event, "RecordingGroupId");
  if (group_id == nullptr) {
    warn_missing_keys ("DeletedRecordingGroup", "RecordingGroupId");
    event_free (event);
    return;
  }
  RecordingEntry *dropped;
  {
    MutexLock lock (cache->lock);
    dropped = recording_entry_cache_get_recording_group_locked (cache, group_id, nullptr, FALSE);
    if (dropped != nullptr)
      g_hash_table_remove (cache->groups, group_id);
  }
  cache_mark_deleted_and_stop (dropped);
  event_free (event);
}

struct DeletionSubscription {
  const char *event_name;
  EventCallback callback;
};

// In the order of the subscription id fields.
const DeletionSubscription deletion_subscriptions[CACHE_SUBSCRIPTION_COUNT] = {
  { "DeletedRecording", on_deleted_recording },
  { "DeletedRecordingBlock", on_deleted_recording_block },
  { "DeletedRecordingGroup", on_deleted_recording_group },
};

}  // namespace

void
cache_subscribe_deletions (RecordingEntryCache *cache)
{
  cache->consumer = event_consumer_new ("Recording Indexer listener");
  for (int i = 0; i < CACHE_SUBSCRIPTION_COUNT; i++) {
    SubscribeExpression *expression = subscribe_expression_new ();
    subscribe_expression_add_key_value (expression, "Category", "RecordingIndexer");
    subscribe_expression_add_key_value (expression, "EventName",
                                        deletion_subscriptions[i].event_name);
    cache->subscription_ids[i] = event_consumer_subscribe (
        cache->consumer, expression, deletion_subscriptions[i].callback, cache);
    subscribe_expression_free (expression);
  }
}

void
cache_unsubscribe_deletions (RecordingEntryCache *cache)
{
  if (cache->consumer == nullptr)
    return;
  for (gint id : cache->subscription_ids)
    event_consumer_unsubscribe (cache->consumer, id, nullptr);
  event_consumer_free (cache->consumer);
  cache->consumer = nullptr;
}
