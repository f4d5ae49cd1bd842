// SPDX-License-Identifier: LGPL-2.1-or-later
// Time texts read quickly must read exactly as GLib reads them: the same
// result and the same time, for the indexer's UTC form and for every text
// near it that GLib treats differently; and the microseconds the indexer
// takes from the texts other processes send.
#include "util/iso8601_utc.h"

#include <glib.h>

#include <optional>

#include "util/iso8601_microseconds.h"

namespace {

void
assert_reads_as_glib (const gchar *text)
{
  GTimeVal expected = { -7, -7 };
  GTimeVal got = { -7, -7 };
  gboolean expected_ok = g_time_val_from_iso8601 (text, &expected);
  gboolean got_ok = iso8601_utc_to_time_val (text, &got);
  g_test_message ("'%s': GLib %d %ld.%06ld", text, expected_ok, expected.tv_sec, expected.tv_usec);
  g_assert_cmpint (got_ok, ==, expected_ok);
  if (expected_ok) {
    g_assert_cmpint (got.tv_sec, ==, expected.tv_sec);
    g_assert_cmpint (got.tv_usec, ==, expected.tv_usec);
  }
}

void
test_texts_read_as_glib_reads_them ()
{
  const gchar *texts[] = {
    "2016-01-01T00:30:00Z",
    "2016-01-01T00:30:00.250000Z",
    "2020-09-13T12:26:40Z",
    "1970-01-01T00:00:00Z",
    "1969-12-31T23:59:59Z",
    "1900-01-01T00:00:00Z",
    "1899-12-31T23:59:59Z",  // before GLib's first year
    "2000-02-29T12:00:00Z",  // leap day of a century leap year
    "2100-03-01T00:00:00Z",
    "2016-02-30T00:00:00Z",  // carried over into March
    "2016-04-31T10:00:00Z",
    "2016-12-31T23:59:60Z",  // leap seconds
    "2016-12-31T23:59:61Z",
    "2016-12-31T23:59:62Z",
    "2016-00-10T00:00:00Z",
    "2016-13-10T00:00:00Z",
    "2016-01-00T00:00:00Z",
    "2016-01-32T00:00:00Z",
    "2016-01-01T24:00:00Z",
    "2016-01-01T23:60:00Z",
    "2016-01-01T00:00:00.5Z",  // short and long fractions
    "2016-01-01T00:00:00.123456789Z",
    "2016-01-01T00:00:00,25Z",
    "2016-01-01T00:00:00.Z",
    "2016-01-01T00:00:00.000001Z",
    "2016-01-01T00:00:00+01:00",  // other forms GLib reads itself
    "2016-01-01T00:00:00-0130",
    "2016-01-01T00:00:00",
    "20160101T003000Z",
    " 2016-01-01T00:30:00Z",
    "2016-01-01T00:30:00Z ",
    "2016-1-01T00:30:00Z",
    "2016-01-01T0:30:00Z",
    "2016-01-01 00:30:00Z",
    "2016-01-01T00:30:00z",
    "2016-01-01T00:30:00ZZ",
    "2016-01-01T00:30",
    "2016-01-01",
    "02016-01-01T00:30:00Z",
    "9999-12-31T23:59:59.999999Z",
    "",
    "Z",
    "not a time",
  };
  for (const gchar *text : texts)
    assert_reads_as_glib (text);
}

// Every form that GLib writes, for times spread over two centuries.
void
test_written_times_read_back ()
{
  GRand *rand = g_rand_new_with_seed (20160101);
  for (int i = 0; i < 20000; i++) {
    GTimeVal t = { static_cast<glong> (g_rand_double_range (rand, -2208988800.0, 4102444800.0)),
                   i % 3 == 0 ? 0 : g_rand_int_range (rand, 0, 1000000) };
    gchar *text = g_time_val_to_iso8601 (&t);
    GTimeVal got = { -7, -7 };
    g_assert_true (iso8601_utc_to_time_val (text, &got));
    g_assert_cmpint (got.tv_sec, ==, t.tv_sec);
    g_assert_cmpint (got.tv_usec, ==, t.tv_usec);
    g_free (text);
  }
  g_rand_free (rand);
}

// Times from other processes: on or after the Epoch, in any form GLib
// reads, and nothing else.
void
test_microseconds_from_the_epoch_on ()
{
  struct Case {
    const gchar *text;
    std::optional<gint64> expected;
  };
  const Case cases[] = {
    { "1970-01-01T00:00:00Z", 0 },
    { "1969-12-31T23:59:59.999999Z", std::nullopt },
    { "1970-01-01T00:00:00.000001Z", 1 },
    { "2016-01-01T00:00:00.9999999Z", G_GINT64_CONSTANT (1451606400999999) },
    { "2016-01-01T01:00:00+01:00", G_GINT64_CONSTANT (1451606400000000) },
    { "", std::nullopt },
    { nullptr, std::nullopt },
    { "yesterday", std::nullopt },
  };
  for (const Case &c : cases) {
    std::optional<gint64> got = iso8601_microseconds (c.text);
    g_assert_cmpint (got.has_value (), ==, c.expected.has_value ());
    if (c.expected)
      g_assert_cmpint (*got, ==, *c.expected);
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  // Texts without a zone are local time: a zone of its own shows them.
  g_setenv ("TZ", "Europe/Stockholm", TRUE);
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/iso8601-utc/texts-read-as-glib-reads-them",
                   test_texts_read_as_glib_reads_them);
  g_test_add_func ("/iso8601-utc/written-times-read-back", test_written_times_read_back);
  g_test_add_func ("/iso8601-utc/microseconds-from-the-epoch-on",
                   test_microseconds_from_the_epoch_on);
  return g_test_run ();
}
