/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The distance between two times in microseconds, for the library's own
// code. Header only, C++ linkage: nothing here is exported.
#pragma once

#include <glib.h>

#include "util/time_compare.h"

// @to - @from in microseconds; a distance beyond 64 bits (times far apart
// at the ends of the range of a GTimeVal) stops at G_MAXINT64 or
// G_MININT64 instead of wrapping around.
inline gint64
microseconds_between (const GTimeVal &from, const GTimeVal &to)
{
  gint64 seconds = 0;
  gint64 whole = 0;
  gint64 total = 0;
  gint64 usec = 0;
  // The microseconds too: a time that is not valid may hold any of them.
  if (__builtin_sub_overflow (static_cast<gint64> (to.tv_usec), static_cast<gint64> (from.tv_usec),
                              &usec)
      || __builtin_sub_overflow (static_cast<gint64> (to.tv_sec), static_cast<gint64> (from.tv_sec),
                                 &seconds)
      || __builtin_mul_overflow (seconds, G_USEC_PER_SEC, &whole)
      || __builtin_add_overflow (whole, usec, &total))
    return earlier (from, to) ? G_MAXINT64 : G_MININT64;
  return total;
}
