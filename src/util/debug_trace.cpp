// SPDX-License-Identifier: LGPL-2.1-or-later
// The library logs without a log domain, so GLib's default writer shows its
// debug messages only when G_MESSAGES_DEBUG holds "all". The answer is kept
// in one atomic flag: a trace point that is off costs one load, never the
// formatting, time reading or size computation its message would need.
#include "util/debug_trace.h"

#include <glib.h>

#include <string.h>

namespace {

enum TraceState : gint { UNKNOWN = 0, OFF = 1, ON = 2 };

gint trace_state = UNKNOWN;

// "all" as any word of the list: a list that says more than GLib reads
// costs only messages its writer then drops.
bool
environment_asks_for_debug ()
{
  const gchar *domains = g_getenv ("G_MESSAGES_DEBUG");
  if (domains == nullptr)
    return false;
  gchar **words = g_strsplit_set (domains, " ,:;", -1);
  bool all = false;
  for (gchar **w = words; *w != nullptr && !all; w++)
    all = strcmp (*w, "all") == 0;
  g_strfreev (words);
  return all;
}

// Two threads may both read it first: they store the same answer.
gint
read_state ()
{
  gint state = environment_asks_for_debug () ? ON : OFF;
  g_atomic_int_set (&trace_state, state);
  return state;
}

}  // namespace

bool
debug_trace_enabled ()
{
  gint state = g_atomic_int_get (&trace_state);
  if (G_UNLIKELY (state == UNKNOWN))
    state = read_state ();
  return state == ON;
}
