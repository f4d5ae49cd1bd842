// SPDX-License-Identifier: LGPL-2.1-or-later
// The watch on the removal timer. The timer runs on GLib's default main
// context; a host that never runs that context never gets a removal pass
// from it, and every entry that nobody holds any more stays in memory.
// The waiting removal thread therefore looks at the timer now and then
// and warns once when it has not run for a minute while entries wait for
// removal.
//
// Locks: called with the removal lock held; the cache lock is only tried
// (a busy lock skips the look), then the records' fields are read
// atomically. Runs on the removal thread; the timer's note on the thread
// that runs the default main context.
#include "cache/cache_private.h"

#include "util/glib_ptr.h"

namespace {

constexpr gint64 TIMER_STALLED_AFTER_US = 60 * G_USEC_PER_SEC;
constexpr gint64 CHECK_EVERY_US = 15 * G_USEC_PER_SEC;

// What new removals use; changed only by tests, before they make a cache.
gint64 (*watch_clock) () = g_get_monotonic_time;
gint64 watch_check_every_us = CHECK_EVERY_US;

guint
count_waiting_locked (GHashTable *table)
{
  guint n = 0;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, table);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (g_atomic_int_get (&static_cast<CacheRecord *> (value)->last_ref))
      n++;
  return n;
}

// Returns: whether the look could be taken; @waiting: the records whose
// entry only the cache holds.
bool
try_count_waiting (RecordingEntryCache *cache, guint *waiting)
{
  if (!mutex_trylock (cache->lock))
    return false;
  *waiting = count_waiting_locked (cache->recordings) + count_waiting_locked (cache->groups);
  mutex_unlock (cache->lock);
  return true;
}

}  // namespace

// The removal is new: nothing else sees it yet.
void
cache_removal_watch_init (CacheRemoval *removal) NO_THREAD_SAFETY_ANALYSIS
{
  removal->clock = watch_clock;
  removal->check_every_us = watch_check_every_us;
  removal->last_tick_us = removal->clock ();
  removal->stall_reported = FALSE;
}

void
cache_removal_timer_ran_locked (CacheRemoval *removal)
{
  removal->last_tick_us = removal->clock ();
}

void
cache_removal_check_timer_locked (RecordingEntryCache *cache, CacheRemoval *removal)
{
  guint waiting = 0;
  if (!removal->stall_reported && !try_count_waiting (cache, &waiting))
    return;
  gint64 idle_us = removal->clock () - removal->last_tick_us;
  if (!removal->stall_reported && waiting > 0 && idle_us >= TIMER_STALLED_AFTER_US) {
    removal->stall_reported = TRUE;
    g_warning ("The recording entry cache's removal timer has not run for %" G_GINT64_FORMAT
               " s (entries waiting for removal: %u): GLib's default main context is not"
               " running, so unused recordings stay in memory",
               idle_us / G_USEC_PER_SEC, waiting);
  }
  g_atomic_int_inc (&removal->timer_checks);
}

void
cache_removal_watch_use_clock (gint64 (*clock) (), gint64 check_every_us)
{
  watch_clock = clock != nullptr ? clock : g_get_monotonic_time;
  watch_check_every_us = clock != nullptr ? check_every_us : CHECK_EVERY_US;
}
