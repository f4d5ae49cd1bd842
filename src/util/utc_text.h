/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The digits of the tree's one time text, "YYYY-MM-DDTHH:MM:SS[.ffffff]Z"
// in UTC, six digits of fraction only when the microseconds are not 0:
// what g_time_val_to_iso8601() writes for the years 1970 to 9999. Written
// directly: a producer's block formats five times and a block reply of the
// indexer two, and GDateTime (or gmtime_r with its time-zone lock, and
// printf) costs more than the rest of either. Header only, so the indexer
// shares it without linking the library.
#pragma once

#include <glib.h>

#include "util/civil_date.h"

// The latest second with a text, 9999-12-31T23:59:59Z. Later seconds are
// valid times but have none: past year 9999 GLib's texts differ between
// versions (five-digit years, nonsense once the year overflows an int,
// NULL), a four-digit year is what every reader of a metafile or peer on
// the bus can take, and the indexer keeps times as 64-bit microseconds.
constexpr gint64 LAST_SECOND_WITH_TEXT = G_GINT64_CONSTANT (253402300799);

// Room for the longest text and its NUL.
constexpr gsize UTC_TEXT_SIZE = 32;

// Writes the text of @seconds since the Epoch (0 to LAST_SECOND_WITH_TEXT)
// and @microseconds (0 to 999999) at @out, which has UTC_TEXT_SIZE bytes,
// with a NUL after it. Returns its length.
inline gsize
format_utc_text (gint64 seconds, gint64 microseconds, char *out)
{
  const CivilDate date = civil_from_days (seconds / 86400);
  const gint64 of_day = seconds % 86400;
  char *p = out;
  auto digits = [&p] (gint64 value, int width) {
    for (int i = width - 1; i >= 0; i--) {
      p[i] = static_cast<char> ('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  digits (date.year, 4);
  *p++ = '-';
  digits (date.month, 2);
  *p++ = '-';
  digits (date.day, 2);
  *p++ = 'T';
  digits (of_day / 3600, 2);
  *p++ = ':';
  digits (of_day / 60 % 60, 2);
  *p++ = ':';
  digits (of_day % 60, 2);
  if (microseconds != 0) {
    *p++ = '.';
    digits (microseconds, 6);
  }
  *p++ = 'Z';
  *p = '\0';
  return static_cast<gsize> (p - out);
}
