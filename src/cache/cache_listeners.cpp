// The reacting side of the recording entry cache: storage loss and
// deletions announced by the indexer stop and drop recordings, the removal
// thread drops entries that nobody holds any more, and the stop-callback
// bookkeeping tells the volume manager which volumes recordings use.
//
// "stop_recording" is always emitted after the cache lock was released, on
// a reference of the emitter's own: a handler may remove its stop callback
// or look recordings up, and an entry that nobody else holds is not
// finalized while its handlers run.
#include "cache/cache_private.h"

#include <vector>

#include "dbus/reply_ptr.h"
#include "dbus_indexer.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "volume_manager.h"

namespace {

constexpr const char *REASON_IMMEDIATE = "immediate";
constexpr const char *REASON_ERROR = "error";

// ---------------------------------------------------------------------
// Stopping recordings

void
emit_stop_recording (RecordingEntry *entry, const gchar *reason)
{
  g_signal_emit_by_name (entry, "stop_recording", reason);
}

bool
entry_storage_is (RecordingEntry *entry, const gchar *storage_id)
{
  GCharPtr own (cache_entry_storage_id (entry));
  return str_equal0 (own.get (), storage_id);
}

// No storage id stands for every volume.
bool
entry_on_storage (RecordingEntry *entry, const gchar *storage_id)
{
  return storage_id == nullptr || entry_storage_is (entry, storage_id);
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

// Emits "immediate" on an entry dropped under the cache lock and gives up
// the reference that kept it alive for the handlers.
void
emit_stop_and_release (RecordingEntry *entry)
{
  if (entry == nullptr)
    return;
  emit_stop_recording (entry, REASON_IMMEDIATE);
  g_object_unref (entry);
}

// ---------------------------------------------------------------------
// Storage handlers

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

CacheStorageGate *
storage_gate_ref (CacheStorageGate *gate)
{
  g_atomic_int_inc (&gate->ref_count);
  return gate;
}

void
storage_gate_unref (gpointer data, GClosure * = nullptr)
{
  auto *gate = static_cast<CacheStorageGate *> (data);
  if (!g_atomic_int_dec_and_test (&gate->ref_count))
    return;
  g_mutex_clear (&gate->lock);
  g_cond_clear (&gate->idle);
  g_free (gate);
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

// Returns: whether the cache may be used until storage_gate_leave.
bool
storage_gate_enter (CacheStorageGate *gate)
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
storage_gate_leave (CacheStorageGate *gate)
{
  gates_entered_here.pop_back ();
  MutexLock lock (&gate->lock);
  g_atomic_int_add (&gate->running, -1);
  g_cond_broadcast (&gate->idle);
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
  if (!storage_gate_enter (gate))
    return;
  cache_stop_recordings (gate->cache, storage_id, Error);
  storage_gate_leave (gate);
}

struct StorageSignal {
  const char *name;
  GCallback handler;
};

// In the order of the handler id fields.
const StorageSignal storage_signals[CACHE_STORAGE_HANDLER_COUNT] = {
  { "availability_changed", G_CALLBACK ((storage_handler<FALSE, false>)) },
  { "remove_changed", G_CALLBACK ((storage_handler<TRUE, true>)) },
  { "exiting_changed", G_CALLBACK ((storage_handler<TRUE, false>)) },
  { "readonly_changed", G_CALLBACK ((storage_handler<TRUE, true>)) },
  { "lock_changed", G_CALLBACK ((storage_handler<TRUE, false>)) },
  { "full_changed", G_CALLBACK ((storage_handler<TRUE, false>)) },
};

void
connect_storage_handlers (RecordingEntryCache *cache)
{
  cache->storage_gate = storage_gate_new (cache);
  VolumeManager *vm = volume_manager ();
  if (vm == nullptr)
    return;
  for (int i = 0; i < CACHE_STORAGE_HANDLER_COUNT; i++)
    cache->storage_handler_ids[i]
        = g_signal_connect_data (vm, storage_signals[i].name, storage_signals[i].handler,
                                 storage_gate_ref (cache->storage_gate), storage_gate_unref,
                                 (GConnectFlags) 0);
}

void
disconnect_storage_handlers (RecordingEntryCache *cache)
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
  storage_gate_unref (cache->storage_gate);
  cache->storage_gate = nullptr;
}

// ---------------------------------------------------------------------
// Deletions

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

// Marks the recording deleted and drops its record. Returns: (transfer
// full) (nullable): the entry, for the caller to signal after unlocking.
RecordingEntry *
cache_drop_recording_locked (RecordingEntryCache *cache, const gchar *recording_id)
{
  RecordingEntry *entry = recording_entry_cache_get_locked (cache, recording_id, nullptr, FALSE);
  if (entry == nullptr)
    return nullptr;
  recording_entry_set_deleted (entry);
  g_hash_table_remove (cache->recordings, recording_id);
  return entry;
}

// Returns: (transfer full) (nullable): the first group entry whose block
// table holds @block_id.
RecordingEntry *
recording_entry_cache_get_group_entry_for_block (RecordingEntryCache *cache,
                                                 const gchar *block_id)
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
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal start_time;
  if (!g_time_val_from_iso8601 (text, &start_time)) {
    g_warning ("New start time from deleted block event is bad %s", text);
    return;
  }
  MutexLock lock (entry->lock);
  entry->start_time = start_time;
  G_GNUC_END_IGNORE_DEPRECATIONS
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
  emit_stop_and_release (dropped);
  event_free (event);
}

void
delete_block_of_recording_locked (RecordingEntryCache *cache, const gchar *recording_id,
                                  const gchar *block_id, const gchar *new_start_time)
{
  RecordingEntry *entry = recording_entry_cache_get_locked (cache, recording_id, nullptr, FALSE);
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
  {
    MutexLock lock (cache->lock);
    if (recording_id != nullptr)
      delete_block_of_recording_locked (cache, recording_id, block_id, new_start_time);
    if (block_id != nullptr)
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
    if (dropped != nullptr) {
      recording_entry_set_deleted (dropped);
      g_hash_table_remove (cache->groups, group_id);
    }
  }
  emit_stop_and_release (dropped);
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

void
subscribe_deletions (RecordingEntryCache *cache)
{
  cache->consumer = event_consumer_new ("Recording Indexer listener");
  for (int i = 0; i < CACHE_SUBSCRIPTION_COUNT; i++) {
    SubscribeExpression *expression = subscribe_expression_new ();
    subscribe_expression_add_key_value (expression, "Category", "RecordingIndexer");
    subscribe_expression_add_key_value (expression, "EventName",
                                        deletion_subscriptions[i].event_name);
    cache->subscription_ids[i] = event_consumer_subscribe (cache->consumer, expression,
                                                           deletion_subscriptions[i].callback,
                                                           cache);
    subscribe_expression_free (expression);
  }
}

void
unsubscribe_deletions (RecordingEntryCache *cache)
{
  if (cache->consumer == nullptr)
    return;
  for (gint id : cache->subscription_ids)
    event_consumer_unsubscribe (cache->consumer, id, nullptr);
  event_consumer_free (cache->consumer);
  cache->consumer = nullptr;
}

// ---------------------------------------------------------------------
// Removal thread and timer

gboolean
removal_rule (gpointer, gpointer value, gpointer)
{
  auto *record = static_cast<CacheRecord *> (value);
  if (record == nullptr)
    return TRUE;
  if (!g_atomic_int_get (&record->last_ref))
    return FALSE;
  if (g_atomic_int_get (&record->countdown) == 0)
    return TRUE;
  return g_atomic_int_dec_and_test (&record->countdown);
}

void
purge_record (gpointer, gpointer value, gpointer)
{
  recording_entry_purge_cache (static_cast<CacheRecord *> (value)->entry);
}

void
removal_pass_table_locked (GHashTable *table)
{
  g_hash_table_foreach_remove (table, removal_rule, nullptr);
  g_hash_table_foreach (table, purge_record, nullptr);
}

// Returns: whether the pass ran; a busy cache lock skips it.
bool
removal_pass (RecordingEntryCache *cache)
{
  if (!g_mutex_trylock (cache->lock))
    return false;
  g_atomic_int_inc (&cache->removal_passes_started);
  removal_pass_table_locked (cache->recordings);
  removal_pass_table_locked (cache->groups);
  g_mutex_unlock (cache->lock);
  return true;
}

CacheRemoval *
cache_removal_new ()
{
  auto *removal = g_new0 (CacheRemoval, 1);
  removal->ref_count = 1;
  g_mutex_init (&removal->lock);
  g_cond_init (&removal->cond);
  removal->running = 1;
  return removal;
}

void
cache_removal_wake (CacheRemoval *removal)
{
  MutexLock lock (&removal->lock);
  g_cond_broadcast (&removal->cond);
}

gpointer
removal_thread_main (gpointer data)
{
  auto *cache = RECORDING_ENTRY_CACHE (data);
  CacheRemoval *removal = cache->removal;
  {
    MutexLock lock (&removal->lock);
    if (removal->running == 0)
      return nullptr;
  }
  for (;;) {
    bool ran = removal_pass (cache);
    MutexLock lock (&removal->lock);
    if (ran)
      g_atomic_int_inc (&cache->removal_passes_done);
    if (removal->running != 0)
      g_cond_wait (&removal->cond, &removal->lock);
    if (removal->running == 0)
      return nullptr;
  }
}

void
start_removal (RecordingEntryCache *cache)
{
  cache->removal = cache_removal_new ();
  GError *error = nullptr;
  cache->removal_thread = g_thread_try_new ("Recording entry cache start removal thread",
                                            removal_thread_main, cache, &error);
  if (cache->removal_thread == nullptr)
    g_error ("Failed to start 'Recording entry cache start removal' thread: %s",
             error->message);
  cache->removal_timer = g_timeout_add_seconds_full (G_PRIORITY_DEFAULT, 5, cache_removal_tick,
                                                     cache_removal_ref (cache->removal),
                                                     cache_removal_unref);
}

// The cache lock is held: the thread only ever tries it, so it can be
// joined.
void
stop_removal_locked (RecordingEntryCache *cache)
{
  if (cache->removal_thread == nullptr)
    return;
  if (cache->removal_timer != 0)
    g_source_remove (cache->removal_timer);
  cache->removal_timer = 0;
  {
    MutexLock lock (&cache->removal->lock);
    cache->removal->running = 0;
    g_cond_broadcast (&cache->removal->cond);
  }
  g_thread_join (cache->removal_thread);
  cache->removal_thread = nullptr;
  cache_removal_unref (cache->removal);
  cache->removal = nullptr;
}

// ---------------------------------------------------------------------
// Storage-usage bookkeeping

struct SignalCount {
  const gchar *storage_id;
  gint sum;
};

void
recording_entry_check_signal_count_locked (gpointer, gpointer value, gpointer user_data)
{
  auto *record = static_cast<CacheRecord *> (value);
  auto *count = static_cast<SignalCount *> (user_data);
  if (entry_storage_is (record->entry, count->storage_id))
    count->sum += g_atomic_int_get (&record->entry->stop_callback_count);
}

gboolean
recording_entry_remove_for_storage_id_locked (gpointer, gpointer value, gpointer user_data)
{
  g_return_val_if_fail (value != NULL, FALSE);
  auto *record = static_cast<CacheRecord *> (value);
  return g_atomic_int_get (&record->last_ref)
         && entry_storage_is (record->entry, static_cast<const gchar *> (user_data));
}

} // namespace

CacheRemoval *
cache_removal_ref (CacheRemoval *removal)
{
  g_atomic_int_inc (&removal->ref_count);
  return removal;
}

void
cache_removal_unref (gpointer data)
{
  auto *removal = static_cast<CacheRemoval *> (data);
  if (!g_atomic_int_dec_and_test (&removal->ref_count))
    return;
  g_mutex_clear (&removal->lock);
  g_cond_clear (&removal->cond);
  g_free (removal);
}

gboolean
cache_removal_tick (gpointer data)
{
  auto *removal = static_cast<CacheRemoval *> (data);
  cache_removal_wake (removal);
  MutexLock lock (&removal->lock);
  return removal->running != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void
cache_listeners_setup (RecordingEntryCache *cache)
{
  connect_storage_handlers (cache);
  subscribe_deletions (cache);
  start_removal (cache);
}

void
cache_finalize (GObject *object)
{
  auto *self = RECORDING_ENTRY_CACHE (object);

  // Before the cache lock: unsubscribing waits for running deletion
  // callbacks, and disconnecting for running storage handlers; both wait
  // for the cache lock.
  unsubscribe_deletions (self);
  disconnect_storage_handlers (self);

  g_mutex_lock (self->lock);
  stop_removal_locked (self);
  g_hash_table_remove_all (self->recordings);
  g_hash_table_unref (self->recordings);
  self->recordings = nullptr;
  g_hash_table_remove_all (self->groups);
  g_hash_table_unref (self->groups);
  self->groups = nullptr;
  gdbus_msg_destroy (self->recording_information_msg);
  self->recording_information_msg = nullptr;
  gdbus_msg_destroy (self->remove_msg);
  self->remove_msg = nullptr;
  g_mutex_unlock (self->lock);
  mutex_free (self->lock);
  self->lock = nullptr;
}

void
recording_entry_cache_stop_all_recordings (RecordingEntryCache *cache)
{
  cache_stop_recordings (cache, nullptr, false);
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
  emit_stop_and_release (dropped);

  // The local drop stays even when the service fails.
  ReplyPtr reply (gdbus_msg_send (cache->remove_msg, recording_id));
  if (!gdbus_msg_send_failed (reply.get ()))
    return TRUE;
  g_propagate_error (error, gdbus_msg_error_release (reply.get ()));
  return FALSE;
}

void
recording_entry_cache_trigger_remove (RecordingEntryCache *cache)
{
  cache_removal_wake (cache->removal);
}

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
