// Time values: validity, differences, sums, shifts and local time.
#include "rec_indexer_time.h"

#include <glib.h>

#include <stdlib.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

void
assert_time (GTimeVal got, glong sec, glong usec)
{
  g_assert_cmpint (got.tv_sec, ==, sec);
  g_assert_cmpint (got.tv_usec, ==, usec);
}

void
test_validity ()
{
  struct {
    GTimeVal time;
    gboolean valid;
  } cases[] = {
    { { 0, 0 }, TRUE },
    { { 0, 999999 }, TRUE },
    { { 1425445567, 123456 }, TRUE },
    { { 0, 1000000 }, FALSE },
    { { 5, -1 }, FALSE },
    { { -1, 0 }, FALSE },
    { { -1, -1 }, FALSE },
  };
  for (const auto &c : cases)
    g_assert_cmpint (rec_indexer_valid_time (c.time), ==, c.valid);

  GTimeVal t = { 7, 7 };
  rec_indexer_set_invalid_time (&t);
  assert_time (t, -1, -1);
  g_assert_false (rec_indexer_valid_time (t));
  rec_indexer_set_time_zero (&t);
  assert_time (t, 0, 0);
  g_assert_true (rec_indexer_valid_time (t));
}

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
    GTimeVal d = { 42, 42 };
    g_assert_cmpint (rec_indexer_compute_duration (c.end, c.start, &d), ==, c.ok);
    assert_time (d, c.expected.tv_sec, c.expected.tv_usec);
  }
}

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
    GTimeVal sum = c.sum;
    g_assert_cmpint (rec_indexer_sum_time_val (c.addend, &sum), ==, c.ok);
    assert_time (sum, c.expected.tv_sec, c.expected.tv_usec);
  }
}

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

void
test_shift_invalid_warns ()
{
  GTimeVal invalid[] = { { -1, -1 }, { 3, 1000000 } };
  for (GTimeVal t : invalid) {
    GTimeVal before = t;
    g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                           "rec_indexer_time_val_add: assertion "
                           "'rec_indexer_valid_time(*timeval)' failed");
    rec_indexer_time_val_add (&t, 1000000);
    g_test_assert_expected_messages ();
    assert_time (t, before.tv_sec, before.tv_usec);
  }
}

void
test_local_time_follows_zone ()
{
  // 2015-03-04 05:06:07 UTC, with microseconds that must not matter.
  GTimeVal instant = { 1425445567, 999999 };

  g_setenv ("TZ", "UTC0", TRUE);
  struct tm utc = get_time_based_on_zone (&instant);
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
  g_test_add_func ("/time/local-time-follows-zone-change", test_local_time_follows_zone);
  return g_test_run ();
}

G_GNUC_END_IGNORE_DEPRECATIONS
