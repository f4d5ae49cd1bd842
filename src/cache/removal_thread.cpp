// The removal thread and its 5-second timer: each pass drops the records
// that the removal rule selects (an entry that nobody but the cache held
// for two passes) and purges the remaining entries' block caches.
//
// Locks: a pass only tries the cache lock (a busy lock skips the pass), so
// it never blocks a deletion callback, an API call or finalize, and
// finalize can join the thread while holding the cache lock. The removal
// lock guards the running flag and the condition; the thread holds it
// together with the cache lock only while it looks at the timer, and then
// it only tries the cache lock; finalize takes it under the cache lock. The passes run on the removal thread; the timer's tick on
// the thread that runs GLib's default main context; a wake-up from any
// thread.
#include "cache/cache_private.h"

#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"

namespace {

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
  cache_removal_watch_init (removal);
  return removal;
}

void
cache_removal_wake (CacheRemoval *removal)
{
  MutexLock lock (&removal->lock);
  g_cond_broadcast (&removal->cond);
}

// Between passes. The time-outs only look at the timer; a wake-up (or a
// spurious return) ends the wait, as without them.
void
wait_for_wake_locked (RecordingEntryCache *cache, CacheRemoval *removal)
{
  for (;;) {
    gint64 deadline = g_get_monotonic_time () + removal->check_every_us;
    if (g_cond_wait_until (&removal->cond, &removal->lock, deadline) || removal->running == 0)
      return;
    cache_removal_check_timer_locked (cache, removal);
  }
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
      wait_for_wake_locked (cache, removal);
    if (removal->running == 0)
      return nullptr;
  }
}

} // namespace

void
cache_start_removal (RecordingEntryCache *cache)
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
cache_stop_removal_locked (RecordingEntryCache *cache)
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
  cache_removal_timer_ran_locked (removal);
  return removal->running != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void
recording_entry_cache_trigger_remove (RecordingEntryCache *cache)
{
  cache_removal_wake (cache->removal);
}
