// SPDX-License-Identifier: LGPL-2.1-or-later
// Deleting a recording from the cache: the group entry that holds its
// blocks loses them, and its own record is dropped with the deleted mark
// set; recording_entry_cache_recording_remove does that on request and
// then asks the indexer to remove the recording too.
//
// Locks: the cache lock, then a group entry's lock, then its blocks'
// locks; the dropped entry is marked deleted and gets "stop_recording"
// after the cache lock was released, and the indexer is asked without any
// lock. Runs on the event library's delivery thread (deletion events) and
// on API callers' threads.
#include "cache/cache_private.h"

#include <vector>

#include "dbus/reply_ptr.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"

namespace {

bool
block_belongs_to (RecordingBlockEntry *block, const gchar *recording_id)
{
  MutexLock lock (block->lock);
  return str_equal0 (block->recording_id, recording_id);
}

bool
entry_mentions_recording (RecordingEntry *entry, const gchar *recording_id)
{
  MutexLock lock (entry->lock);
  if (str_equal0 (entry->recording_id, recording_id))
    return true;
  for (GList *node = entry->blocks.head; node != nullptr; node = node->next)
    if (block_belongs_to (RECORDING_BLOCK_ENTRY (node->data), recording_id))
      return true;
  return false;
}

std::vector<GCharPtr>
member_block_ids (RecordingEntry *entry, const gchar *recording_id)
{
  std::vector<GCharPtr> ids;
  MutexLock lock (entry->lock);
  for (GList *node = entry->blocks.head; node != nullptr; node = node->next) {
    auto *block = RECORDING_BLOCK_ENTRY (node->data);
    if (block_belongs_to (block, recording_id))
      ids.emplace_back (g_strdup (block->block_id));
  }
  return ids;
}

}  // namespace

// The first group entry that names the recording or holds one of its
// blocks loses all blocks of that recording.
void
cache_group_cleanup_locked (RecordingEntryCache *cache, const gchar *recording_id)
{
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, cache->groups);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    RecordingEntry *group = static_cast<CacheRecord *> (value)->entry;
    if (!entry_mentions_recording (group, recording_id))
      continue;
    for (const GCharPtr &block_id : member_block_ids (group, recording_id))
      recording_entry_remove_block (group, block_id.get ());
    return;
  }
}

// Drops the recording's record. Returns: (transfer full) (nullable): the
// entry, for the caller to mark and signal after unlocking: its lock may be
// held by a producer across a synced metafile write, which must not hold
// up every user of the cache lock.
RecordingEntry *
cache_drop_recording_locked (RecordingEntryCache *cache, const gchar *recording_id)
{
  RecordingEntry *entry = recording_entry_cache_get_locked (cache, recording_id, nullptr, FALSE);
  if (entry == nullptr)
    return nullptr;
  g_hash_table_remove (cache->recordings, recording_id);
  return entry;
}

gboolean
recording_entry_cache_recording_remove (RecordingEntryCache *cache, const gchar *recording_id,
                                        GError **error)
{
  if (recording_id == nullptr) {
    g_set_error (error, RECORDING_ENTRY_CACHE_ERROR, 0,
                 "Failed to remove recording because recording_id is NULL.");
    return FALSE;
  }

  RecordingEntry *dropped;
  {
    MutexLock lock (cache->lock);
    cache_group_cleanup_locked (cache, recording_id);
    dropped = cache_drop_recording_locked (cache, recording_id);
  }
  cache_mark_deleted_and_stop (dropped);

  // The local drop stays even when the service fails.
  ReplyPtr reply (gdbus_msg_send (cache->remove_msg, recording_id));
  if (!gdbus_msg_send_failed (reply.get ()))
    return TRUE;
  g_propagate_error (error, gdbus_msg_error_release (reply.get ()));
  return FALSE;
}
