// SPDX-License-Identifier: LGPL-2.1-or-later
// Time values: validity, differences, sums, shifts and local time; the
// texts of times and distances between them, up to the ends of the range.
#include "rec_indexer_time.h"

#include <glib.h>

#include <stdlib.h>

#include <vector>

#include "util/or_text.h"
#include "util/time_difference.h"
#include "util/time_text.h"

namespace {

// Compares both fields as they stand, with no validity check, so the same helper serves for
// negative results and for the invalid time { -1, -1 }. Seconds come first, so a failure there
// hides the microseconds.
void
assert_time (GTimeVal got, glong sec, glong usec)
{
  g_assert_cmpint (got.tv_sec, ==, sec);
  g_assert_cmpint (got.tv_usec, ==, usec);
}

// A time is valid when its seconds are not negative and its microseconds lie in 0 to 999999. Both
// ends are tried: 999999 passes, 1000000 fails although it could be read as one more second.
void
test_validity ()
{
  struct {
    GTimeVal time;
    gboolean valid;
  } cases[] = {
    { { 0, 0 }, TRUE },        { { 0, 999999 }, TRUE }, { { 1425445567, 123456 }, TRUE },
    { { 0, 1000000 }, FALSE }, { { 5, -1 }, FALSE },    { { -1, 0 }, FALSE },
    { { -1, -1 }, FALSE },
  };
  for (const auto &c : cases)
    g_assert_cmpint (rec_indexer_valid_time (c.time), ==, c.valid);

  // Starting from { 7, 7 } shows that each setter writes both fields; a field left alone would
  // still hold 7.
  GTimeVal t = { 7, 7 };
  rec_indexer_set_invalid_time (&t);
  assert_time (t, -1, -1);
  g_assert_false (rec_indexer_valid_time (t));
  rec_indexer_set_time_zero (&t);
  assert_time (t, 0, 0);
  g_assert_true (rec_indexer_valid_time (t));
}

// The duration is end minus start, with the microseconds kept in 0 to 999999 and the sign carried
// by the seconds. So 8.000000 minus 8.000001 is { -1, 999999 }, that is -1 s + 0.999999 s =
// -0.000001 s. A start after the end is therefore a success with negative seconds, and the return
// value is what tells it from a refused input.
void
test_duration ()
{
  struct {
    GTimeVal end, start;
    gboolean ok;
    GTimeVal expected;
  } cases[] = {
    { { 10, 200000 }, { 8, 700000 }, TRUE, { 1, 500000 } },
    { { 10, 700000 }, { 8, 200000 }, TRUE, { 2, 500000 } },
    { { 8, 0 }, { 10, 0 }, TRUE, { -2, 0 } },
    { { 8, 0 }, { 8, 1 }, TRUE, { -1, 999999 } },
    { { 10, 0 }, { -1, -1 }, FALSE, { -1, -1 } },
    { { 10, 1000000 }, { 0, 0 }, FALSE, { -1, -1 } },
  };
  for (const auto &c : cases) {
    // The preset 42s prove that the result is written on failure too: an invalid input gives FALSE
    // and { -1, -1 }, not the old contents.
    GTimeVal d = { 42, 42 };
    g_assert_cmpint (rec_indexer_compute_duration (c.end, c.start, &d), ==, c.ok);
    assert_time (d, c.expected.tv_sec, c.expected.tv_usec);
  }
}

// The addend is added into the sum in place. With 0.600000 + 1.500000 the microseconds reach
// 1100000, so one second is carried and { 2, 100000 } remains; a total of exactly 1000000 must
// carry as well. If either operand is invalid the call returns FALSE and the sum keeps its value,
// unlike a failed duration, which overwrites its result.
void
test_sum ()
{
  struct {
    GTimeVal addend, sum;
    gboolean ok;
    GTimeVal expected;
  } cases[] = {
    { { 0, 600000 }, { 1, 500000 }, TRUE, { 2, 100000 } },
    { { 0, 500000 }, { 1, 500000 }, TRUE, { 2, 0 } },
    { { 3, 999999 }, { 0, 999999 }, TRUE, { 4, 999998 } },
    { { 0, 600000 }, { -1, -1 }, FALSE, { -1, -1 } },
    { { 0, -5 }, { 1, 500000 }, FALSE, { 1, 500000 } },
  };
  for (const auto &c : cases) {
    // The call changes its second argument, so it gets a copy and the table row stays intact.
    GTimeVal sum = c.sum;
    g_assert_cmpint (rec_indexer_sum_time_val (c.addend, &sum), ==, c.ok);
    assert_time (sum, c.expected.tv_sec, c.expected.tv_usec);
  }
}

// A negative offset borrows from the seconds when the microseconds run out: 10.500000 less
// 0.500001 is { 9, 999999 }, while 0.500000 less stops at { 10, 0 } without a borrow. The offset
// of 7200000000 does not fit in 32 bits, so a narrowed parameter or intermediate would show here.
void
test_shift ()
{
  struct {
    GTimeVal start;
    gint64 microseconds;
    GTimeVal expected;
  } cases[] = {
    { { 10, 500000 }, -1700000, { 8, 800000 } },
    { { 10, 500000 }, 7200000000, { 7210, 500000 } },
    { { 10, 500000 }, 500000, { 11, 0 } },
    { { 10, 500000 }, -500000, { 10, 0 } },
    { { 10, 500000 }, -500001, { 9, 999999 } },
    { { 10, 500000 }, 0, { 10, 500000 } },
    // Beyond 32 bits backwards as well.
    { { 7210, 500000 }, -7200000000, { 10, 500000 } },
    // Before the Epoch: not tested again, and no warning.
    { { 0, 0 }, -1, { -1, 999999 } },
  };
  for (const auto &c : cases) {
    GTimeVal t = c.start;
    rec_indexer_time_val_add (&t, c.microseconds);
    assert_time (t, c.expected.tv_sec, c.expected.tv_usec);
  }
}

// Sums and shifts that would pass the ends of the range stop there; the
// largest ones that fit are exact.
void
test_sum_at_the_edge ()
{
  // Stopping replaces both fields: { G_MAXLONG, 0 } plus one second becomes { G_MAXLONG, 999999 },
  // not the last second with its old microseconds. The carry counts too: 600000 + 500000 on top of
  // G_MAXLONG - 1 lands on { G_MAXLONG, 100000 }, which still fits, but the same carry on
  // G_MAXLONG does not. In the last row 400000 + 599999 gives 999999 with no carry, so the end is
  // reached exactly.
  struct {
    const char *name;
    GTimeVal addend, sum;
    GTimeVal expected;
  } cases[] = {
    { "seconds at the end", { 1, 0 }, { G_MAXLONG, 0 }, { G_MAXLONG, 999999 } },
    { "carry at the end", { 0, 600000 }, { G_MAXLONG, 500000 }, { G_MAXLONG, 999999 } },
    { "two halves past the end",
      { G_MAXLONG / 2 + 1, 0 },
      { G_MAXLONG / 2 + 1, 0 },
      { G_MAXLONG, 999999 } },
    { "both at the end", { G_MAXLONG, 999999 }, { G_MAXLONG, 999999 }, { G_MAXLONG, 999999 } },
    { "carry onto the last second",
      { 0, 600000 },
      { G_MAXLONG - 1, 500000 },
      { G_MAXLONG, 100000 } },
    { "the end exactly", { G_MAXLONG - 10, 400000 }, { 10, 599999 }, { G_MAXLONG, 999999 } },
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    GTimeVal sum = c.sum;
    // Stopping at the end still counts as success; the caller gets no sign that the sum was cut
    // short.
    g_assert_true (rec_indexer_sum_time_val (c.addend, &sum));
    assert_time (sum, c.expected.tv_sec, c.expected.tv_usec);
  }
}

void
test_shift_at_the_edge ()
{
  // The 64-bit extremes are worked out by hand. G_MAXINT64 microseconds are 9223372036854 s and
  // 775807 us, so going back from 999999 leaves 999999 - 775807 = 224192. G_MININT64 has one
  // microsecond more, 775808, and from zero that borrows a second: -9223372036855 s and 1000000 -
  // 775808 = 224192. Where long has 32 bits the same offset passes the lower end and stops at {
  // G_MINLONG, 0 }.
  struct {
    const char *name;
    GTimeVal start;
    gint64 microseconds;
    GTimeVal expected;
  } cases[] = {
    { "one second past the end", { G_MAXLONG, 0 }, 1000000, { G_MAXLONG, 999999 } },
    { "one microsecond past the end", { G_MAXLONG, 999999 }, 1, { G_MAXLONG, 999999 } },
    { "two hours onto the end",
      { G_MAXLONG - 7200, 0 },
      G_GINT64_CONSTANT (7200000000),
      { G_MAXLONG, 0 } },
    { "two hours past the end",
      { G_MAXLONG - 7199, 1 },
      G_GINT64_CONSTANT (7200000000),
      { G_MAXLONG, 999999 } },
    { "the largest offset from the end", { G_MAXLONG, 0 }, G_MAXINT64, { G_MAXLONG, 999999 } },
#if GLIB_SIZEOF_LONG == 8
    { "the largest offset back from the end",
      { G_MAXLONG, 999999 },
      -G_MAXINT64,
      { G_MAXLONG - G_GINT64_CONSTANT (9223372036854), 224192 } },
    { "the smallest offset from the Epoch",
      { 0, 0 },
      G_MININT64,
      { -G_GINT64_CONSTANT (9223372036855), 224192 } },
#else
    { "the smallest offset from the Epoch", { 0, 0 }, G_MININT64, { G_MINLONG, 0 } },
#endif
    { "one microsecond back from the end", { G_MAXLONG, 0 }, -1, { G_MAXLONG - 1, 999999 } },
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    GTimeVal t = c.start;
    rec_indexer_time_val_add (&t, c.microseconds);
    assert_time (t, c.expected.tv_sec, c.expected.tv_usec);
  }
}

// A time has a text up to the last second of year 9999, the form
// g_time_val_to_iso8601() gives; after it none, though GLib would hand
// out NULL, five-digit or negative years for some of them.
void
test_time_texts ()
{
  struct {
    const char *name;
    GTimeVal time;
    const char *text;  // NULL: no text
  } cases[] = {
    { "the Epoch", { 0, 0 }, "1970-01-01T00:00:00Z" },
    { "with a fraction", { 1425441967, 250000 }, "2015-03-04T04:06:07.250000Z" },
#if GLIB_SIZEOF_LONG == 8
    { "the last instant with a text", { 253402300799, 999999 }, "9999-12-31T23:59:59.999999Z" },
#endif
#if GLIB_SIZEOF_LONG == 8
    { "year 10000", { 253402300800, 0 }, nullptr },
    { "the year overflows an int", { G_GINT64_CONSTANT (67768036191676799), 0 }, nullptr },
#endif
    { "GLib gives NULL", { G_MAXLONG / 2, 0 }, nullptr },
    { "the end of the range", { G_MAXLONG, 999999 }, nullptr },
    { "invalid", { -1, -1 }, nullptr },
    { "microseconds out of range", { 5, 1000000 }, nullptr },
    { "negative microseconds", { 5, -1 }, nullptr },
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    // The yes-or-no answer must agree with the text itself, so one table column drives all three
    // checks.
    g_assert_cmpint (time_has_text (c.time), ==, c.text != nullptr);
    GCharPtr text = time_text (c.time);
    // g_assert_cmpstr takes two NULLs as equal, which is how the rows without a text pass.
    g_assert_cmpstr (text.get (), ==, c.text);
    GCharPtr shown = time_text_or (c.time, "none");
    g_assert_cmpstr (shown.get (), ==, or_text (c.text, "none"));
  }
}

// The text is written without GLib, byte for byte as GLib writes it: at
// the edges of days, months, leap years and centuries, with and without a
// fraction, and at times drawn over the whole range.
void
test_time_text_as_glib_writes_it ()
{
  // 68169599 is the last second of 28 February 1972, with a leap day next. 951782400 and 951868799
  // are the first and last seconds of 29 February 2000, and 4107542400 opens 1 March 2100, a
  // century year without a leap day.
  std::vector<GTimeVal> times = {
    { 0, 0 },
    { 0, 1 },
    { 59, 999999 },
    { 86399, 0 },
    { 86400, 0 },
    { 68169599, 0 },
    { 951782400, 0 },
    { 951868799, 0 },
    { 4107542400, 0 },
    { 4107628800, 0 },
    { 1451606399, 0 },
    { 1451608200, 250000 },
#if GLIB_SIZEOF_LONG == 8
    { 253402300799, 0 },
    { 253402300799, 999999 },
#endif
  };
  // Even draws have zero microseconds and so take the form without a fraction. The upper bound
  // keeps each draw within the seconds that have a text, and within a 32-bit long where that is
  // the size.
  for (int i = 0; i < 20000; i++) {
    const gint64 range = GLIB_SIZEOF_LONG == 8 ? LAST_SECOND_WITH_TEXT : G_MAXINT32;
    times.push_back (
        { static_cast<glong> (g_test_rand_double_range (0, static_cast<double> (range))),
          i % 2 == 0 ? 0 : g_test_rand_int_range (0, 1000000) });
  }
  for (GTimeVal t : times) {
    GCharPtr expected (g_time_val_to_iso8601 (&t));
    GCharPtr text = time_text (t);
    // The draws differ with the test seed, so the message gives the time itself as well as both
    // texts.
    if (g_strcmp0 (text.get (), expected.get ()) != 0)
      g_error ("%ld.%06ld s: '%s', GLib writes '%s'", static_cast<long> (t.tv_sec),
               static_cast<long> (t.tv_usec), text.get (), expected.get ());
  }
}

void
test_microseconds_between ()
{
  // The result is to minus from, held at the 64-bit ends. 9223372036854 s and 775807 us make
  // exactly G_MAXINT64; one microsecond more gives the same value, so a result at either end may
  // be exact or cut off. Invalid times are counted as plain numbers: from { -1, -1 } to zero is
  // 1000000 + 1 microseconds.
  struct {
    const char *name;
    GTimeVal from, to;
    gint64 expected;
  } cases[] = {
    { "forwards", { 10, 500000 }, { 12, 250000 }, 1750000 },
    { "backwards", { 12, 250000 }, { 10, 500000 }, -1750000 },
    { "equal", { 7, 7 }, { 7, 7 }, 0 },
    { "from an invalid time", { -1, -1 }, { 0, 0 }, 1000001 },
#if GLIB_SIZEOF_LONG == 8
    { "the largest that fits", { 0, 0 }, { G_GINT64_CONSTANT (9223372036854), 775807 }, G_MAXINT64 },
    { "one microsecond more", { 0, 0 }, { G_GINT64_CONSTANT (9223372036854), 775808 }, G_MAXINT64 },
    { "the smallest that fits",
      { G_GINT64_CONSTANT (9223372036854), 775808 },
      { 0, 0 },
      G_MININT64 },
#endif
    { "across the range", { -1, -1 }, { G_MAXLONG, 999999 }, G_MAXINT64 },
    { "across the range backwards", { G_MAXLONG, 999999 }, { -1, -1 }, G_MININT64 },
    { "far apart", { 1451608200, 0 }, { G_MAXLONG / 2, 0 }, G_MAXINT64 },
#if GLIB_SIZEOF_LONG == 8
    // Not valid times: their microseconds alone are 64 bits apart.
    { "microseconds at the ends", { 0, G_MAXLONG }, { 0, G_MINLONG }, G_MININT64 },
    { "microseconds at the ends backwards", { 0, G_MINLONG }, { 0, G_MAXLONG }, G_MAXINT64 },
#endif
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    g_assert_cmpint (microseconds_between (c.from, c.to), ==, c.expected);
  }
}

// An invalid time is refused with a critical message and left untouched: { 3, 1000000 } is not
// even tidied up to { 4, 0 }.
void
test_shift_invalid_warns ()
{
  GTimeVal invalid[] = { { -1, -1 }, { 3, 1000000 } };
  for (GTimeVal t : invalid) {
    GTimeVal before = t;
    // g_test_init makes criticals fatal, so the message has to be announced before the call. The
    // text quotes the checked expression, so renaming the parameter or the function in the library
    // means changing it here.
    g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                           "rec_indexer_time_val_add: assertion "
                           "'rec_indexer_valid_time(*timeval)' failed");
    rec_indexer_time_val_add (&t, 1000000);
    g_test_assert_expected_messages ();
    assert_time (t, before.tv_sec, before.tv_usec);
  }
}

// In a POSIX TZ text the sign counts westwards: XXX-9 is nine hours ahead of UTC, so 05:06 becomes
// 14:06, and YYY10 is ten hours behind, which falls at 19:06 on the day before.
void
test_local_time_follows_zone ()
{
  // 2015-03-04 05:06:07 UTC, with microseconds that must not matter.
  GTimeVal instant = { 1425445567, 999999 };

  g_setenv ("TZ", "UTC0", TRUE);
  struct tm utc = get_time_based_on_zone (&instant);
  // struct tm counts years from 1900 and months from 0, so 115 and 2 mean March 2015.
  g_assert_cmpint (utc.tm_year, ==, 115);
  g_assert_cmpint (utc.tm_mon, ==, 2);
  g_assert_cmpint (utc.tm_mday, ==, 4);
  g_assert_cmpint (utc.tm_hour, ==, 5);
  g_assert_cmpint (utc.tm_min, ==, 6);
  g_assert_cmpint (utc.tm_sec, ==, 7);

  // No restart, no explicit tzset(): the next call sees the new zone.
  g_setenv ("TZ", "XXX-9", TRUE);
  struct tm east = get_time_based_on_zone (&instant);
  g_assert_cmpint (east.tm_mday, ==, 4);
  g_assert_cmpint (east.tm_hour, ==, 14);
  g_assert_cmpint (east.tm_min, ==, 6);

  g_setenv ("TZ", "YYY10", TRUE);
  struct tm west = get_time_based_on_zone (&instant);
  g_assert_cmpint (west.tm_mday, ==, 3);
  g_assert_cmpint (west.tm_hour, ==, 19);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/time/validity", test_validity);
  g_test_add_func ("/time/duration", test_duration);
  g_test_add_func ("/time/sum", test_sum);
  g_test_add_func ("/time/shift", test_shift);
  g_test_add_func ("/time/shift-invalid-warns-and-keeps-value", test_shift_invalid_warns);
  g_test_add_func ("/time/sum-stops-at-the-end-of-the-range", test_sum_at_the_edge);
  g_test_add_func ("/time/shift-stops-at-the-ends-of-the-range", test_shift_at_the_edge);
  g_test_add_func ("/time/text-only-up-to-year-9999", test_time_texts);
  g_test_add_func ("/time/text-as-glib-writes-it", test_time_text_as_glib_writes_it);
  g_test_add_func ("/time/microseconds-between-stop-at-64-bits", test_microseconds_between);
  // This test leaves TZ at YYY10 for the rest of the process, so a test registered after it would
  // start in that zone unless it sets its own.
  g_test_add_func ("/time/local-time-follows-zone-change", test_local_time_follows_zone);
  return g_test_run ();
}
