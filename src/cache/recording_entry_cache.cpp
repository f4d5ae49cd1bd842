// SPDX-License-Identifier: LGPL-2.1-or-later
// RecordingEntryCache: the live recording entries of the process, their
// lookup (from the tables, else from the indexer database service) and the
// rule by which an entry that nobody else holds becomes removable.
//
// Lock order: docs/lock-order.md (the cache lock comes first).
// The indexer is asked while the cache lock is held, so misses are served
// one at a time.
#include "cache/cache_private.h"

#include "cache/volume_index.h"

#include "dbus/reply_ptr.h"
#include "dbus_indexer.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/or_text.h"

G_DEFINE_TYPE (RecordingEntryCache, recording_entry_cache, G_TYPE_OBJECT)

namespace {

GHashTable *
cache_table_new ()
{
  // The table owns both sides: a key is freed with g_free, so an insert must hand over its own
  // copy, and removing a key also runs cache_record_free on its record.
  return g_hash_table_new_full (g_str_hash, g_str_equal, g_free, cache_record_free);
}

// Returns: (transfer full) (nullable): a copy taken under the entry's lock, so the caller can use
// the id after that lock is released.
gchar *
entry_recording_id (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return g_strdup (entry->recording_id);
}

gchar *
entry_group_id (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return g_strdup (entry->group_id);
}

// Returns: (transfer full) (nullable): null for an unknown key. The cache lock must be held, or
// the record could be freed between the lookup and the new reference; with that reference the
// entry outlives a later removal of its record.
RecordingEntry *
cache_table_lookup_locked (GHashTable *table, const gchar *key)
{
  auto *record = static_cast<CacheRecord *> (g_hash_table_lookup (table, key));
  if (record == nullptr || record->entry == nullptr)
    return nullptr;
  return RECORDING_ENTRY (g_object_ref (record->entry));
}

}  // namespace

static void
recording_entry_cache_finalize (GObject *object)
{
  auto *self = RECORDING_ENTRY_CACHE (object);

  // Before the cache lock: unsubscribing waits for running deletion
  // callbacks, disconnecting for running storage handlers, and joining
  // the removal thread for its pass; all of them wait for the cache lock.
  cache_unsubscribe_deletions (self);
  cache_disconnect_storage_handlers (self);
  cache_stop_removal (self);

  mutex_lock (self->lock);
  g_hash_table_remove_all (self->recordings);
  g_hash_table_unref (self->recordings);
  self->recordings = nullptr;
  g_hash_table_remove_all (self->groups);
  g_hash_table_unref (self->groups);
  self->groups = nullptr;
  delete self->volumes;
  self->volumes = nullptr;
  gdbus_msg_destroy (self->recording_information_msg);
  self->recording_information_msg = nullptr;
  gdbus_msg_destroy (self->remove_msg);
  self->remove_msg = nullptr;
  mutex_unlock (self->lock);
  mutex_free (self->lock);
  self->lock = nullptr;
  G_OBJECT_CLASS (recording_entry_cache_parent_class)->finalize (object);
}

static void
recording_entry_cache_class_init (RecordingEntryCacheClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = recording_entry_cache_finalize;
}

// The tables are set before the instance is shared: no lock is needed
// for them yet, and the connections made next take it themselves.
static void
recording_entry_cache_init (RecordingEntryCache *self) NO_THREAD_SAFETY_ANALYSIS
{
  self->lock = mutex_new ();
  self->recordings = cache_table_new ();
  self->groups = cache_table_new ();
  self->volumes = new CacheVolumeIndex ();
  cache_connect_storage_handlers (self);
  cache_subscribe_deletions (self);
  cache_start_removal (self);
  self->recording_information_msg =
      gdbus_msg_new (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                     "GetRecordingInformation", "(ss)");
  self->remove_msg = gdbus_msg_new (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                    "RemoveRecording", "(s)");
}

void
cache_insert_locked (RecordingEntryCache *cache, GHashTable *table, const gchar *key,
                     RecordingEntry *entry, const gchar *storage_id)
{
  if (key == nullptr || g_hash_table_contains (table, key))
    return;
  CacheRecord *record = cache_record_new (entry);
  record->table = table;
  record->key = g_strdup (key);
  g_hash_table_insert (table, record->key, record);
  cache_index_record_locked (cache, record, storage_id);
}

void
cache_remove_record_locked (CacheRecord *record)
{
  // The table frees the key it is looked up with.
  GCharPtr key (g_strdup (record->key));
  g_hash_table_remove (record->table, key.get ());
}

// The answer holds only for the moment of the call, as the lock is released on return. The id must
// not be null, because g_str_hash reads it.
gboolean
cache_holds_recording (RecordingEntryCache *cache, const gchar *recording_id)
{
  MutexLock lock (cache->lock);
  return g_hash_table_contains (cache->recordings, recording_id);
}

gboolean
cache_holds_group (RecordingEntryCache *cache, const gchar *group_id)
{
  MutexLock lock (cache->lock);
  return g_hash_table_contains (cache->groups, group_id);
}

gchar *
cache_entry_storage_id (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return g_strdup (entry->storage_id);
}

// Compares a copy, so the entry's lock is no longer held during the comparison.
bool
cache_entry_storage_is (RecordingEntry *entry, const gchar *storage_id)
{
  GCharPtr own (cache_entry_storage_id (entry));
  return str_equal0 (own.get (), storage_id);
}

GQuark
recording_entry_cache_error_quark (void)
{
  return g_quark_from_static_string ("RecordingEntryCacheError");
}

// The entry's texts are read before the cache lock is taken: a producer
// may hold the entry's lock across a metafile write.
void
recording_entry_cache_insert (RecordingEntryCache *cache, RecordingEntry *entry)
{
  bool group = recording_entry_is_recording_group (entry);
  GCharPtr key (group ? entry_group_id (entry) : entry_recording_id (entry));
  GCharPtr storage_id (cache_entry_storage_id (entry));
  MutexLock lock (cache->lock);
  cache_insert_locked (cache, group ? cache->groups : cache->recordings, key.get (), entry,
                       storage_id.get ());
}

// Touches the recordings table only; a record in the groups table stays. The id is copied first,
// so the entry's lock is free again before the cache lock is taken.
void
recording_entry_cache_remove (RecordingEntryCache *cache, RecordingEntry *entry)
{
  GCharPtr recording_id (entry_recording_id (entry));
  MutexLock lock (cache->lock);
  g_hash_table_remove (cache->recordings, recording_id.get ());
}

RecordingEntry *
recording_entry_cache_get (RecordingEntryCache *cache, const gchar *recording_id,
                           const gchar *storage_id)
{
  MutexLock lock (cache->lock);
  return recording_entry_cache_get_locked (cache, recording_id, storage_id, TRUE);
}

RecordingEntry *
recording_entry_cache_get_recording_group (RecordingEntryCache *cache, const gchar *group_id,
                                           const gchar *storage_id, gboolean fetch)
{
  MutexLock lock (cache->lock);
  return recording_entry_cache_get_recording_group_locked (cache, group_id, storage_id, fetch);
}

RecordingEntry *
recording_entry_cache_get_locked (RecordingEntryCache *cache, const gchar *key,
                                  const gchar *storage_id, gboolean fetch)
{
  mutex_assert_held (cache->lock);
  g_return_val_if_fail (key != NULL, NULL);

  RecordingEntry *entry = cache_table_lookup_locked (cache->recordings, key);
  if (entry != nullptr || !fetch)
    return entry;

  ReplyPtr reply (gdbus_msg_send (cache->recording_information_msg, key, or_text (storage_id, "")));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get recording '%s' - %s", key, gdbus_msg_error (reply.get ()));
  } else {
    entry = dbus_to_recording_entry (reply.get ());
    if (entry != nullptr) {
      // A new entry: nobody else holds its lock.
      GCharPtr recording_id (entry_recording_id (entry));
      GCharPtr entry_storage_id (cache_entry_storage_id (entry));
      cache_insert_locked (cache, cache->recordings, recording_id.get (), entry,
                           entry_storage_id.get ());
    }
  }
  return entry;
}

RecordingEntry *
recording_entry_cache_get_recording_group_locked (RecordingEntryCache *cache, const gchar *key,
                                                  const gchar *storage_id, gboolean fetch)
{
  mutex_assert_held (cache->lock);
  g_return_val_if_fail (key != NULL, NULL);

  RecordingEntry *entry = cache_table_lookup_locked (cache->groups, key);
  if (entry != nullptr || !fetch)
    return entry;

  ReplyPtr reply (dbus_get_recording_group_information (key, storage_id));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get recording group '%s' - %s", key, gdbus_msg_error (reply.get ()));
  } else {
    entry = dbus_to_recording_entry (reply.get ());
    if (entry != nullptr) {
      recording_entry_add_to_recording_group (entry, key);
      GCharPtr entry_storage_id (cache_entry_storage_id (entry));
      cache_insert_locked (cache, cache->groups, key, entry, entry_storage_id.get ());
    } else {
      g_warning ("Failed to convert recording group '%s' information", key);
    }
  }
  return entry;
}
