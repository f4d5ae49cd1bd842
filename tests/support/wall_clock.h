/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The wall clock as the producer API takes its times, for the programs
// that record as a producer does (the campaigns' producers, the benches).
#pragma once

#include <glib.h>

inline GTimeVal
wall_clock_now ()
{
  GTimeVal t;
  g_get_current_time (&t);
  return t;
}
