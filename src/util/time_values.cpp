// SPDX-License-Identifier: LGPL-2.1-or-later
// Every time and duration of the library is a GTimeVal: whole seconds since
// the Epoch plus microseconds. Absent times are the invalid time {-1, -1};
// sums and differences keep 0 <= tv_usec <= 999999 with the sign in tv_sec.
#include "rec_indexer_time.h"

#include <time.h>

namespace {

constexpr glong USEC_PER_SEC = 1000000;

// The latest and the earliest value a GTimeVal can hold; sums and shifts
// that would pass them stop there instead of wrapping around.
constexpr GTimeVal LATEST = { G_MAXLONG, USEC_PER_SEC - 1 };
constexpr GTimeVal EARLIEST = { G_MINLONG, 0 };

// Moves @timeval's seconds by @delta; a move past either end of the range
// leaves @timeval on that end.
void
add_seconds_saturating (GTimeVal *timeval, gint64 delta)
{
  glong seconds = 0;
  if (__builtin_add_overflow (timeval->tv_sec, delta, &seconds)) {
    *timeval = delta > 0 ? LATEST : EARLIEST;
    return;
  }
  timeval->tv_sec = seconds;
}

}  // namespace

gboolean
rec_indexer_valid_time (GTimeVal time)
{
  // The unsigned comparison rejects a negative tv_usec as well.
  return time.tv_sec >= 0 && (gulong) time.tv_usec < (gulong) USEC_PER_SEC;
}

void
rec_indexer_set_invalid_time (GTimeVal *time)
{
  time->tv_sec = -1;
  time->tv_usec = -1;
}

void
rec_indexer_set_time_zero (GTimeVal *time)
{
  time->tv_sec = 0;
  time->tv_usec = 0;
}

gboolean
rec_indexer_compute_duration (GTimeVal end, GTimeVal start, GTimeVal *duration)
{
  if (!rec_indexer_valid_time (end) || !rec_indexer_valid_time (start)) {
    rec_indexer_set_invalid_time (duration);
    return FALSE;
  }
  // No check that end is not before start: callers may want a negative
  // duration, which then fails rec_indexer_valid_time().
  duration->tv_sec = end.tv_sec - start.tv_sec;
  duration->tv_usec = end.tv_usec - start.tv_usec;
  if (duration->tv_usec < 0) {
    duration->tv_usec += USEC_PER_SEC;
    duration->tv_sec -= 1;
  }
  return TRUE;
}

gboolean
rec_indexer_sum_time_val (GTimeVal addend, GTimeVal *sum)
{
  if (!rec_indexer_valid_time (addend) || !rec_indexer_valid_time (*sum))
    return FALSE;
  // Both parts were below one second, so one carry is enough.
  bool carry = sum->tv_usec + addend.tv_usec >= USEC_PER_SEC;
  sum->tv_usec += addend.tv_usec - (carry ? USEC_PER_SEC : 0);
  // Both seconds are >= 0: only the latest time can be passed. The carry
  // is a move of its own, as the seconds may already be the last ones.
  add_seconds_saturating (sum, addend.tv_sec);
  if (carry)
    add_seconds_saturating (sum, 1);
  return TRUE;
}

void
rec_indexer_time_val_add (GTimeVal *timeval, gint64 microseconds)
{
  // Written out rather than with g_return_if_fail() so the warning names the
  // function plainly (in C++ G_STRFUNC is the full signature).
  if (G_UNLIKELY (!rec_indexer_valid_time (*timeval))) {
    g_return_if_fail_warning (nullptr, __func__, "rec_indexer_valid_time(*timeval)");
    return;
  }

  // Whole seconds rounded down and a remainder in [0, 1 s): the result is
  // the exact sum wherever it fits, also before the Epoch (not tested
  // again: that is an invalid time, and no warning).
  gint64 seconds = microseconds / USEC_PER_SEC;
  gint64 remainder = microseconds % USEC_PER_SEC;
  if (remainder < 0) {
    remainder += USEC_PER_SEC;
    seconds -= 1;
  }
  glong usec = timeval->tv_usec + static_cast<glong> (remainder);
  if (usec >= USEC_PER_SEC) {
    usec -= USEC_PER_SEC;
    seconds += 1;
  }
  timeval->tv_usec = usec;
  add_seconds_saturating (timeval, seconds);
}

struct tm
get_time_based_on_zone (const GTimeVal *time)
{
  // Re-read the zone on every call: a change of the device's time zone must
  // show in the next directory name or identifier without a restart.
  tzset ();
  time_t seconds = (time_t) time->tv_sec;
  struct tm local = {};
  localtime_r (&seconds, &local);
  return local;
}
