/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one calendar of the tree: civil dates of the proleptic Gregorian
// calendar (the one timegm() counts in) against days from 1970-01-01, by
// eras of 400 years. Header only, so the indexer shares it with the
// library without linking it.
#pragma once

#include <glib.h>

struct CivilDate {
  gint64 year;
  gint month;  // 1..12
  gint day;    // 1..31
};

// Days from 1970-01-01 to @year-@month-@day (negative before it). A day
// past the end of its month carries over into the next.
inline gint64
days_from_civil (gint64 year, gint month, gint day)
{
  // Years from March on, so that the leap day ends a year.
  gint64 y = month <= 2 ? year - 1 : year;
  gint64 era = (y >= 0 ? y : y - 399) / 400;
  gint64 year_of_era = y - era * 400;
  gint64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  gint64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The civil date @days after 1970-01-01 (@days >= 0).
inline CivilDate
civil_from_days (gint64 days)
{
  gint64 z = days + 719468;
  gint64 era = z / 146097;
  gint64 day_of_era = z - era * 146097;
  gint64 year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  gint64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  gint64 mp = (5 * day_of_year + 2) / 153;
  CivilDate date;
  date.day = static_cast<gint> (day_of_year - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<gint> (mp < 10 ? mp + 3 : mp - 9);
  date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

inline bool
is_leap_year (gint64 year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of @month (1..12) of @year.
inline gint
days_in_month (gint64 year, gint month)
{
  static const gint DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  return month == 2 && is_leap_year (year) ? 29 : DAYS[month - 1];
}
