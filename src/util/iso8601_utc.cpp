// SPDX-License-Identifier: LGPL-2.1-or-later
// Every block record of an indexer reply carries two times, all in the one
// UTC form that g_time_val_to_iso8601() writes. GLib converts each through
// the C library's calendar code (timegm), which costs more than the rest of
// the record's reading together; the form is simple enough to be read with
// day arithmetic instead. Whatever is not exactly that form goes to GLib,
// so a text never reads differently from what GLib makes of it.
#include "util/iso8601_utc.h"

#include "util/civil_date.h"

namespace {

// Reads @count decimal digits at @p into *@value.
bool
digits (const gchar *p, int count, long *value)
{
  long v = 0;
  for (int i = 0; i < count; i++) {
    if (!g_ascii_isdigit (p[i]))
      return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

// GLib's checks for the fields it reads: a year from 1900, a day of month
// up to 31 in any month (the calendar carries it over), up to two leap
// seconds.
bool
fields_accepted (long year, long month, long day, long hour, long minute, long second)
{
  return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23
         && minute <= 59 && second <= 61;
}

// The fraction after "." or ",", as GLib takes it: up to six digits count,
// further digits are skipped. Returns where the fraction ends.
const gchar *
read_fraction (const gchar *p, glong *usec)
{
  *usec = 0;
  if (*p != '.' && *p != ',')
    return p;
  glong mul = 100000;
  while (mul >= 1 && g_ascii_isdigit (*++p)) {
    *usec += (*p - '0') * mul;
    mul /= 10;
  }
  while (g_ascii_isdigit (*p))
    p++;
  return p;
}

bool
read_utc_form (const gchar *t, GTimeVal *time)
{
  long year, month, day, hour, minute, second;
  if (!digits (t, 4, &year) || t[4] != '-' || !digits (t + 5, 2, &month) || t[7] != '-'
      || !digits (t + 8, 2, &day) || t[10] != 'T' || !digits (t + 11, 2, &hour) || t[13] != ':'
      || !digits (t + 14, 2, &minute) || t[16] != ':' || !digits (t + 17, 2, &second))
    return false;
  if (!fields_accepted (year, month, day, hour, minute, second))
    return false;
  glong usec;
  const gchar *end = read_fraction (t + 19, &usec);
  if (end[0] != 'Z' || end[1] != '\0')
    return false;
  gint64 seconds =
      days_from_civil (year, static_cast<gint> (month), static_cast<gint> (day)) * 86400
      + hour * 3600 + minute * 60 + second;
  if (seconds > G_MAXLONG)
    return false;  // where glong is narrow, GLib's own overflow stands
  time->tv_sec = static_cast<glong> (seconds);
  time->tv_usec = usec;
  return true;
}

}  // namespace

gboolean
iso8601_utc_to_time_val (const gchar *text, GTimeVal *time)
{
  g_return_val_if_fail (text != NULL, FALSE);
  g_return_val_if_fail (time != NULL, FALSE);
  if (read_utc_form (text, time))
    return TRUE;
  return g_time_val_from_iso8601 (text, time);
}
