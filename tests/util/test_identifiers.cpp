// SPDX-License-Identifier: LGPL-2.1-or-later
// Identifiers made with the real random generator and the real network
// interface (which may or may not have an "eth0").
#include "rec_indexer_identifiers.h"

#include <glib.h>

#include <string.h>

#include <vector>

namespace {

// "YYYYMMDD_HHMMSS_" is 16 characters, then the number.
constexpr gsize NUMBER_OFFSET = 16;

bool
is_upper_hex (const gchar *text, gsize length)
{
  for (gsize i = 0; i < length; i++) {
    if (!g_ascii_isdigit (text[i]) && !(text[i] >= 'A' && text[i] <= 'F'))
      return false;
  }
  return true;
}

guint
number_of (const gchar *id)
{
  g_assert_cmpuint (strlen (id), >=, NUMBER_OFFSET + 4);
  g_assert_true (is_upper_hex (id + NUMBER_OFFSET, 4));
  gchar digits[5] = {};
  memcpy (digits, id + NUMBER_OFFSET, 4);
  guint number = (guint) g_ascii_strtoull (digits, nullptr, 16);
  g_assert_cmpuint (number, !=, 0x0000);
  g_assert_cmpuint (number, !=, 0xFFFF);
  return number;
}

// A recording id is the block form, or that plus "_" and 12 hex digits.
void
assert_recording_form (const gchar *id)
{
  gsize length = strlen (id);
  g_assert_true (length == 20 || length == 33);
  if (length == 33) {
    g_assert_cmpint (id[20], ==, '_');
    g_assert_true (is_upper_hex (id + 21, 12));
  }
}

void
test_text_is_local_time ()
{
  struct {
    const gchar *tz;
    glong seconds;
    glong microseconds;
    const gchar *prefix;
  } cases[] = {
    { "UTC0", 1425445567, 0, "20150304_050607_" },
    // Only the seconds count.
    { "UTC0", 1425445567, 999999, "20150304_050607_" },
    { "UTC0", 1425445567, -7, "20150304_050607_" },
    // The same instant in another zone.
    { "XXX-9", 1425445567, 0, "20150304_140607_" },
    { "YYY10", 1425445567, 0, "20150303_190607_" },
    { "UTC0", 1420167845, 0, "20150102_030405_" },
    // Crosses into a new year only in local time.
    { "XXX-9", 1420056000, 0, "20150101_050000_" },
    { "UTC0", 1420056000, 0, "20141231_200000_" },
  };
  for (const auto &c : cases) {
    g_setenv ("TZ", c.tz, TRUE);
    GTimeVal t = { c.seconds, c.microseconds };
    gchar *block = utils_create_block_id (&t);
    gchar *recording = utils_create_recording_id (&t);
    g_assert_true (g_str_has_prefix (block, c.prefix));
    g_assert_cmpuint (strlen (block), ==, 20);
    number_of (block);
    g_assert_true (g_str_has_prefix (recording, c.prefix));
    assert_recording_form (recording);
    number_of (recording);
    g_free (block);
    g_free (recording);
  }
}

void
test_year_is_space_padded ()
{
  if (sizeof (glong) < 8) {
    g_test_skip ("year 999 is not reachable with a 32-bit tv_sec");
    return;
  }
  g_setenv ("TZ", "UTC0", TRUE);
  GTimeVal t = { (glong) -30627460800LL, 0 };  // 0999-06-15 12:00:00
  gchar *id = utils_create_block_id (&t);
  g_assert_true (g_str_has_prefix (id, " 9990615_120000_"));
  g_assert_cmpuint (strlen (id), ==, 20);
  g_free (id);
}

#if GLIB_SIZEOF_LONG == 8
// The last second localtime_r() can express: tm_year is G_MAXINT, so the
// calendar year no longer fits an int.
void
test_last_expressible_year ()
{
  g_setenv ("TZ", "UTC0", TRUE);
  GTimeVal t = { G_GINT64_CONSTANT (67768036191676799), 0 };
  gchar *block = utils_create_block_id (&t);
  gchar *recording = utils_create_recording_id (&t);
  g_assert_true (g_str_has_prefix (block, "21474855471231_235959_"));
  g_assert_cmpuint (strlen (block), ==, 26);
  g_assert_true (g_str_has_prefix (recording, "21474855471231_235959_"));
  g_free (block);
  g_free (recording);
}
#endif

// With a ring of ten, no number repeats among any eleven consecutive
// identifiers, whichever kind they are. Without the ring a repeat would be
// expected about every 6500 identifiers, so this many would show one.
void
test_numbers_unrepeated_in_any_eleven ()
{
  constexpr guint COUNT = 60000;
  g_setenv ("TZ", "UTC0", TRUE);
  GTimeVal t = { 1425445567, 0 };
  std::vector<guint> numbers;
  numbers.reserve (COUNT);
  for (guint i = 0; i < COUNT; i++) {
    bool recording = (i % 3) == 1;
    gchar *id = recording ? utils_create_recording_id (&t) : utils_create_block_id (&t);
    if (recording)
      assert_recording_form (id);
    else
      g_assert_cmpuint (strlen (id), ==, 20);
    numbers.push_back (number_of (id));
    g_free (id);
  }
  for (gsize i = 0; i < numbers.size (); i++) {
    for (gsize j = i + 1; j < numbers.size () && j <= i + 10; j++)
      g_assert_cmpuint (numbers[i], !=, numbers[j]);
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/identifiers/text-is-local-time-of-seconds", test_text_is_local_time);
  g_test_add_func ("/identifiers/year-is-space-padded", test_year_is_space_padded);
#if GLIB_SIZEOF_LONG == 8
  g_test_add_func ("/identifiers/last-expressible-year", test_last_expressible_year);
#endif
  g_test_add_func ("/identifiers/numbers-unrepeated-in-any-eleven",
                   test_numbers_unrepeated_in_any_eleven);
  return g_test_run ();
}
