// SPDX-License-Identifier: LGPL-2.1-or-later
// The removal thread and its 5-second timer: each pass drops the records
// that the removal rule selects (an entry that nobody but the cache held
// for two passes) and purges the remaining entries' block caches.
//
// Locks: a pass first only tries the cache lock, so an idle cache costs
// nobody a wait. A try that finds the lock busy does not forget the pass
// (under producers that record around the clock the lock is nearly always
// taken at the moment of a wake-up): the pass is owed and tried again
// every 2 ms, and once 10 ms have gone by without it the thread waits for
// the lock, so a pass comes within moments of its wake-up. It never holds the removal lock while it
// waits for the cache lock, and finalize joins it without holding the
// cache lock. A pass never waits for an entry's lock either: an entry
// whose lock a producer holds (a metafile write) keeps its blocks until a
// later pass. The removal lock guards the running flag and the condition;
// the thread holds it together with the cache lock only while it looks at
// the timer, and then it only tries the cache lock. The passes run on the
// removal thread; the timer's tick on the thread that runs GLib's default
// main context; a wake-up from any thread.
#include "cache/cache_private.h"

#include "recording/recording_entry_private.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"

namespace {

// How soon an owed pass tries the cache lock again.
constexpr gint64 RETRY_EVERY_US = 2 * G_TIME_SPAN_MILLISECOND;
// How long an owed pass only tries the lock before it waits for it. The
// tries keep an idle wait off the lock while its holders come and go
// quickly; waiting then gives the pass the lock at the next release,
// however busy the producers keep it.
constexpr gint64 WAIT_FOR_LOCK_AFTER_US = 10 * G_TIME_SPAN_MILLISECOND;

// What new removals use; changed only by tests, before they make a cache.
gint64 retry_every_us = RETRY_EVERY_US;
gint64 wait_for_lock_after_us = WAIT_FOR_LOCK_AFTER_US;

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
  recording_entry_try_purge_cache (static_cast<CacheRecord *> (value)->entry);
}

// Returns: the number of records dropped.
guint
removal_pass_table_locked (GHashTable *table)
{
  guint dropped = g_hash_table_foreach_remove (table, removal_rule, nullptr);
  g_hash_table_foreach (table, purge_record, nullptr);
  return dropped;
}

// Returns true when the lock was taken, always so with @wait.
bool
take_cache_lock (RecordingEntryCache *cache, bool wait) TRY_ACQUIRE (true, cache->lock)
{
  if (wait) {
    g_atomic_int_inc (&cache->removal_lock_waits);
    mutex_lock (cache->lock);
    return true;
  }
  return mutex_trylock (cache->lock);
}

// Returns: whether the pass ran. Without @wait a busy cache lock skips it
// (counted, and traced at the first skip of an owed pass).
bool
removal_pass (RecordingEntryCache *cache, bool wait, bool first_try)
{
  if (!take_cache_lock (cache, wait)) {
    g_atomic_int_inc (&cache->removal_passes_skipped);
    if (first_try && debug_trace_enabled ())
      g_debug ("Cache pass skipped: the cache lock is taken; trying again");
    return false;
  }
  g_atomic_int_inc (&cache->removal_passes_started);
  guint recordings_dropped = removal_pass_table_locked (cache->recordings);
  guint groups_dropped = removal_pass_table_locked (cache->groups);
  if (debug_trace_enabled ())
    g_debug ("Cache pass: %u recordings and %u recording groups dropped, %u and %u kept",
             recordings_dropped, groups_dropped, g_hash_table_size (cache->recordings),
             g_hash_table_size (cache->groups));
  mutex_unlock (cache->lock);
  return true;
}

// Nothing else sees the removal before it is returned.
CacheRemoval *
cache_removal_new () NO_THREAD_SAFETY_ANALYSIS
{
  auto *removal = g_new0 (CacheRemoval, 1);
  removal->ref_count = 1;
  g_mutex_init (&removal->lock);
  g_cond_init (&removal->cond);
  removal->running = 1;
  removal->retry_every_us = retry_every_us;
  removal->wait_for_lock_after_us = wait_for_lock_after_us;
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
wait_for_wake_locked (RecordingEntryCache *cache, CacheRemoval *removal) REQUIRES (removal->lock)
{
  for (;;) {
    gint64 deadline = g_get_monotonic_time () + removal->check_every_us;
    if (g_cond_wait_until (&removal->cond, &removal->lock, deadline) || removal->running == 0)
      return;
    cache_removal_check_timer_locked (cache, removal);
  }
}

// A pass that a wake-up asked for and that has not run yet.
struct OwedPass {
  bool owed = true;  // the first pass runs at start, unasked
  bool tried = false;
  gint64 since = g_get_monotonic_time ();

  void ask ()
  {
    owed = true;
    tried = false;
    since = g_get_monotonic_time ();
  }
};

// Returns: whether the pass ran.
bool
run_owed_pass (RecordingEntryCache *cache, OwedPass *pass)
{
  bool wait = g_get_monotonic_time () - pass->since >= cache->removal->wait_for_lock_after_us;
  bool ran = removal_pass (cache, wait, !pass->tried);
  pass->tried = true;
  pass->owed = !ran;
  return ran;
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
  OwedPass pass;
  for (;;) {
    bool ran = pass.owed && run_owed_pass (cache, &pass);
    MutexLock lock (&removal->lock);
    if (ran)
      g_atomic_int_inc (&cache->removal_passes_done);
    if (removal->running == 0)
      return nullptr;
    if (pass.owed) {
      // A wake-up meanwhile asks for the pass already owed.
      g_cond_wait_until (&removal->cond, &removal->lock,
                         g_get_monotonic_time () + removal->retry_every_us);
    } else {
      wait_for_wake_locked (cache, removal);
      pass.ask ();
    }
    if (removal->running == 0)
      return nullptr;
  }
}

}  // namespace

void
cache_start_removal (RecordingEntryCache *cache)
{
  cache->removal = cache_removal_new ();
  GError *error = nullptr;
  cache->removal_thread = g_thread_try_new ("Recording entry cache start removal thread",
                                            removal_thread_main, cache, &error);
  if (cache->removal_thread == nullptr)
    g_error ("Failed to start 'Recording entry cache start removal' thread: %s", error->message);
  cache->removal_timer =
      g_timeout_add_seconds_full (G_PRIORITY_DEFAULT, 5, cache_removal_tick,
                                  cache_removal_ref (cache->removal), cache_removal_unref);
}

// Without the cache lock: the thread may be waiting for it.
void
cache_stop_removal (RecordingEntryCache *cache)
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
cache_removal_use_lock_timing (gint64 retry_every, gint64 wait_for_lock_after)
{
  retry_every_us = retry_every > 0 ? retry_every : RETRY_EVERY_US;
  wait_for_lock_after_us = wait_for_lock_after > 0 ? wait_for_lock_after : WAIT_FOR_LOCK_AFTER_US;
}

void
recording_entry_cache_trigger_remove (RecordingEntryCache *cache)
{
  cache_removal_wake (cache->removal);
}
