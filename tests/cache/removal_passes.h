// SPDX-License-Identifier: LGPL-2.1-or-later
// What the cache tests wait for of the removal thread.
#pragma once

#include <glib.h>

#include "cache/cache_private.h"

// Waits (10 s at most) for the pass a new cache's removal thread runs at
// its start, unasked. From then on the thread runs a pass only when woken
// (it counts a pass done and starts waiting in one hold of the removal
// lock), and only the test wakes it: nobody runs the default main context,
// so the cache's timer does not. A test that released an entry before that
// first pass could not tell whether the pass saw it.
inline void
wait_for_first_removal_pass (RecordingEntryCache *cache)
{
  const gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
  while (g_atomic_int_get (&cache->removal_passes_done) < 1) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    g_usleep (1000);
  }
}
