// SPDX-License-Identifier: LGPL-2.1-or-later
// Time-range conversions of recording groups and the estimated-size query,
// against the indexer double: what is refused before any request, what is
// sent, and how answers and failures come back.
#include <glib.h>

#include <initializer_list>

#include "gdbus_msg.h"
#include "indexer_double.h"
#include "iterator_support.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"

namespace {

constexpr const char *TO_UTC = "GetRecordingGroupUTCFromRelativeTime";
constexpr const char *FROM_UTC = "GetRecordingGroupRelativeTimeFromUTC";
constexpr const char *SIZE = "GetRecordingEstimatedSizeByRange";
constexpr const char *STORAGE = "disk1";

// Set through the pointer main hands over, and used by the fixture and the tests, so nothing may
// touch it before the run begins.
IndexerDouble *indexer;

// Used for offsets into a recording, while at() gives absolute times counted from BASE.
GTimeVal
span (glong seconds, glong usec = 0)
{
  return GTimeVal{ seconds, usec };
}

// Marks an absent end. One absent end leaves a conversion range open on that side; with both
// absent the range is refused with code 1.
constexpr GTimeVal NONE = { -1, -1 };

// The caller frees the text. The time is taken by value so that results of at() can be passed
// directly, although GLib wants a pointer.
gchar *
text_of (GTimeVal t)
{
  return g_time_val_to_iso8601 (&t);
}

void
assert_time (const GTimeVal &t, glong sec, glong usec)
{
  g_assert_cmpint (t.tv_sec, ==, sec);
  g_assert_cmpint (t.tv_usec, ==, usec);
}

// Looks at the first recorded call of the method, so the double must have been reset since any
// earlier request. Printing without type annotations keeps 64-bit numbers plain, as in 15, 500000.
void
assert_sent (const char *method, const gchar *expected)
{
  g_autoptr (GVariant) args = indexer_double_call_args (indexer, method, 0);
  g_assert_nonnull (args);
  g_autofree gchar *printed = g_variant_print (args, FALSE);
  g_assert_cmpstr (printed, ==, expected);
}

// GLib allocates one for each test and passes it to the set-up, the test and the tear-down in
// turn.
struct Fixture {
  RecordingEntry *entry;
};

// A group starting at BASE from which a block of 10 s was removed.
void
fixture_set_up (Fixture *f, gconstpointer)
{
  indexer_double_reset (indexer);
  GTimeVal start = at (0);
  f->entry = recording_entry_new ("rec1", STORAGE, &start);
  g_assert_true (recording_entry_add_to_recording_group (f->entry, "group1"));
  GTimeVal block_start = at (0), block_stop = at (10);
  // The block is added through a _locked function, so the lock is taken here, and it is released
  // again before the removal.
  g_mutex_lock (f->entry->lock);
  recording_entry_new_block_full_locked (f->entry, "rec1", nullptr, "gone", STORAGE, nullptr,
                                         &block_start, &block_stop);
  g_mutex_unlock (f->entry->lock);
  g_assert_true (recording_entry_remove_block (f->entry, "gone"));
  // The expected numbers in the conversion tests rest on these 10 s, so a wrong set-up fails here
  // and not later in a confusing way.
  assert_time (f->entry->removed_duration, 10, 0);
}

void
fixture_tear_down (Fixture *f, gconstpointer)
{
  g_object_unref (f->entry);
}

// Relative times are corrected by the removed duration before they are
// sent; times within the removed data and bad ranges are refused unsent.
void
test_to_utc (Fixture *f, gconstpointer)
{
  g_autofree gchar *answer_from = text_of (at (100));
  // The removed 10 s are subtracted from both ends: 10 s to 25.5 s is sent as 0 s to 15 s and
  // 500000 microseconds. An offset of 9.999999 s still lies in the removed data, while exactly 10
  // s is the first one accepted. An absent end is sent as -1, -1 without any subtraction.
  struct {
    const char *name;
    GTimeVal from, to;
    gint code;         // 0: success
    const char *sent;  // the arguments after the group and storage ids
  } cases[] = {
    { "within removed data", span (9, 999999), span (20), 3, nullptr },
    { "from the end of the removed data", span (10), span (25, 500000), 0, "0, 0, 15, 500000" },
    { "open end", span (20), NONE, 0, "10, 0, -1, -1" },
    { "equal ends", span (15), span (15), 0, "5, 0, 5, 0" },
    { "out of order", span (30), span (20), 2, nullptr },
    { "no valid end", NONE, NONE, 1, nullptr },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    // The refused rows get a usable answer too, so a request sent by mistake would succeed and
    // show up in the call count.
    indexer_double_reply (indexer, TO_UTC, g_variant_new ("(ss)", answer_from, ""));
    // The outputs start with values that no answer here produces, which shows whether a call has
    // written to them.
    GTimeVal from = span (1, 1), to = span (2, 2);
    // Declared inside the loop so that each row starts with a null error and frees its own.
    g_autoptr (GError) error = nullptr;
    gboolean ok = rec_indexer_recording_entry_convert_range_to_utc (f->entry, c.from, c.to, &from,
                                                                    &to, &error);
    if (c.code != 0) {
      g_assert_false (ok);
      g_assert_error (error, RECORDING_ENTRY_ERROR, c.code);
      g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
      assert_time (from, 1, 1);
      assert_time (to, 2, 2);
      continue;
    }
    g_assert_no_error (error);
    g_assert_true (ok);
    g_autofree gchar *expected = g_strdup_printf ("('group1', 'disk1', %s)", c.sent);
    assert_sent (TO_UTC, expected);
    // This comes from the reply alone, so it is the same for each accepted row whatever range was
    // asked for.
    assert_time (from, BASE + 100, 0);
    assert_time (to, -1, -1);
  }
}

// The indexer's relative times come back with the removed duration added;
// an answer that is no valid time comes back as it was.
void
test_from_utc (Fixture *f, gconstpointer)
{
  // The stop time gives the upper bound for the checks below. Both bounds are inclusive: 300 s is
  // accepted and one microsecond more is refused, just as the start itself is accepted and one
  // microsecond less is not.
  g_mutex_lock (f->entry->lock);
  f->entry->stop_time = at (300);
  g_mutex_unlock (f->entry->lock);
  g_autofree gchar *t0 = text_of (at (0));
  g_autofree gchar *t100 = text_of (at (100));
  g_autofree gchar *t300 = text_of (at (300));
  struct {
    const char *name;
    GTimeVal from, to;
    gint code;
    const char *message;
    // Read only when code is 0, so the refused rows leave them null.
    const gchar *sent_from, *sent_to;
  } cases[] = {
    { "inside the recording", at (100), at (300), 0, nullptr, t100, t300 },
    { "to on the start, open from", NONE, at (0), 0, nullptr, "", t0 },
    { "from on the stop", at (300), NONE, 0, nullptr, t300, "" },
    { "to before the start", NONE, at (-1, 999999), 2, "To time is before recording start time.",
      nullptr, nullptr },
    { "from after the stop", at (300, 1), NONE, 2, "From time is after recording stop time.",
      nullptr, nullptr },
    { "out of order", at (200), at (100), 2, "To time is before from time", nullptr, nullptr },
    { "no valid end", NONE, NONE, 1, "Invalid time value", nullptr, nullptr },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    // The reply holds seconds as 64-bit and microseconds as 32-bit numbers, for each end in turn.
    // The 64-bit constants are needed because g_variant_new takes variable arguments and reads
    // them by the width in the format.
    indexer_double_reply (
        indexer, FROM_UTC,
        g_variant_new ("(xixi)", G_GINT64_CONSTANT (5), 0, G_GINT64_CONSTANT (-1), -1));
    GTimeVal from = span (1, 1), to = span (2, 2);
    g_autoptr (GError) error = nullptr;
    gboolean ok = rec_indexer_recording_entry_convert_range_from_utc (f->entry, c.from, c.to, &from,
                                                                      &to, &error);
    if (c.code != 0) {
      g_assert_false (ok);
      g_assert_error (error, RECORDING_ENTRY_ERROR, c.code);
      g_assert_cmpstr (error->message, ==, c.message);
      g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
      // The preset 1, 1 and 2, 2 are gone although the range was refused before any request.
      assert_time (from, -1, -1);
      assert_time (to, -1, -1);
      continue;
    }
    g_assert_no_error (error);
    g_assert_true (ok);
    g_autofree gchar *expected =
        g_strdup_printf ("('group1', 'disk1', '%s', '%s')", c.sent_from, c.sent_to);
    assert_sent (FROM_UTC, expected);
    // The indexer's 5 s plus the removed 10 s. The second time, -1 and -1, gets nothing added.
    assert_time (from, 15, 0);
    assert_time (to, -1, -1);
  }
}

// Failed requests are logged and reported with the reply's error text;
// replies of the wrong shape are reported as unreadable.
void
test_indexer_failures (Fixture *f, gconstpointer)
{
  // Both texts are glob patterns, which leaves room for whatever surrounds the indexer's own error
  // text. A null log means that no log expectation is set for the row.
  struct {
    const char *name;
    bool to_utc;
    bool failed;
    const char *log;
    const char *message;
  } cases[] = {
    { "to UTC, failed", true, true, "Could not get UTC time from DBus for group1. *no group*",
      "*no group*" },
    { "from UTC, failed", false, true,
      "Could not get relative time from DBus for group1. *no group*", "*no group*" },
    { "to UTC, unreadable", true, false, nullptr,
      "Failed to parse response from GetRecordingGroupUTCFromRelativeTime" },
    { "from UTC, unreadable", false, false, nullptr,
      "Failed to parse response from GetRecordingGroupRelativeTimeFromUTC" },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    const char *method = c.to_utc ? TO_UTC : FROM_UTC;
    // Three strings fit neither the pair of strings nor the four numbers that the two conversions
    // read, so one reply is wrong for both.
    if (c.failed)
      indexer_double_reply_error (indexer, method, "no group");
    else
      indexer_double_reply (indexer, method, g_variant_new ("(sss)", "", "", ""));
    if (c.log != nullptr)
      g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, c.log);
    GTimeVal from = span (1, 1), to = span (2, 2);
    g_autoptr (GError) error = nullptr;
    // Both ranges lie after the removed 10 s and in the right order, so they pass the checks made
    // beforehand and reach the indexer. The call count of 1 below confirms it.
    gboolean ok = c.to_utc ? recording_entry_convert_range_to_utc (f->entry, span (20), span (30),
                                                                   &from, &to, &error)
                           : recording_entry_convert_range_from_utc (f->entry, at (20), at (30),
                                                                     &from, &to, &error);
    g_test_assert_expected_messages ();
    g_assert_false (ok);
    // A failed request and an unreadable reply share this code, and only the message tells them
    // apart.
    g_assert_error (error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_INDEXER);
    g_assert_true (g_pattern_match_simple (c.message, error->message));
    g_assert_cmpuint (indexer_double_call_count (indexer, method), ==, 1);
    // Only the conversion from UTC clears its outputs on failure.
    assert_time (from, c.to_utc ? 1 : -1, c.to_utc ? 1 : -1);
    assert_time (to, c.to_utc ? 2 : -1, c.to_utc ? 2 : -1);
  }
}

// An entry that is not a group names no group to ask about.
void
test_not_a_group (Fixture *, gconstpointer)
{
  GTimeVal start = at (0);
  // Unlike the fixture's entry, this one is never added to a recording group.
  g_autoptr (RecordingEntry) single = recording_entry_new ("rec2", STORAGE, &start);
  // Left unset because this test checks only the errors and never reads the outputs.
  GTimeVal from, to;
  g_autoptr (GError) to_error = nullptr;
  g_autoptr (GError) from_error = nullptr;
  g_assert_false (
      recording_entry_convert_range_to_utc (single, span (0), span (5), &from, &to, &to_error));
  g_assert_false (
      recording_entry_convert_range_from_utc (single, at (0), at (5), &from, &to, &from_error));
  // The loop only borrows the pointers; the two automatic variables above still own and free the
  // errors.
  for (GError *e : { to_error, from_error }) {
    g_assert_error (e, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_NOT_GROUP);
    g_assert_cmpstr (e->message, ==, "Recording entry is not a recording group");
  }
  // The set-up has reset the double, so this covers both refused calls.
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
  // The NULL error convention holds too.
  g_assert_false (
      recording_entry_convert_range_to_utc (single, span (0), span (5), &from, &to, nullptr));
}

void
test_error_domain (Fixture *, gconstpointer)
{
  g_assert_cmpstr (g_quark_to_string (RECORDING_ENTRY_ERROR), ==, "RecordingEntry error");
}

void
test_estimated_size (Fixture *, gconstpointer)
{
  GTimeVal start = at (0), stop = at (60);
  gint64 size = 0;
  // The size needs more than 32 bits, so a truncation on the way would change it.
  indexer_double_reply (indexer, SIZE, g_variant_new ("(x)", G_GINT64_CONSTANT (123456789012)));
  g_assert_true (
      rec_indexer_get_recording_estimated_size_by_range (STORAGE, "rec1", &start, &stop, &size));
  g_assert_cmpint (size, ==, G_GINT64_CONSTANT (123456789012));
  g_autofree gchar *t0 = text_of (start);
  g_autofree gchar *t60 = text_of (stop);
  g_autofree gchar *expected = g_strdup_printf ("('disk1', 'rec1', '%s', '%s')", t0, t60);
  assert_sent (SIZE, expected);

  struct {
    const char *name;
    bool failed;
    // A failed request is logged as information, but a reply without a size as a warning.
    GLogLevelFlags level;
    const char *log;
  } failures[] = {
    { "request failed", true, G_LOG_LEVEL_INFO,
      "Could not get recording estimated size due to DBus failure! Recordingid: rec1, "
      "storage id: disk1 Error: *disk gone*" },
    { "no size in the reply", false, G_LOG_LEVEL_WARNING,
      "Could not get size for recording 'rec1' - *" },
  };
  for (const auto &c : failures) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    if (c.failed)
      indexer_double_reply_error (indexer, SIZE, "disk gone");
    else
      indexer_double_reply (indexer, SIZE, g_variant_new ("(s)", "many"));
    // Set to 0 so that the -1 checked afterwards must have been written by the call.
    size = 0;
    // This has to come before the call: under the GLib test framework an unexpected warning ends
    // the program. The assertion after the call then fails if the message never came.
    g_test_expect_message (nullptr, c.level, c.log);
    g_assert_false (
        rec_indexer_get_recording_estimated_size_by_range (STORAGE, "rec1", &start, &stop, &size));
    g_test_assert_expected_messages ();
    g_assert_cmpint (size, ==, -1);
  }

  // A range with an end that is invalid or has no text is refused
  // without a request (GLib would give NULL or a five-digit year).
  struct {
    const char *name;
    // The last two rows have their ends in the right order, so it is the times themselves that are
    // refused. 253402300800 is the first second of the year 10000, one past the last that fits a
    // four-digit year.
    GTimeVal start, stop;
  } refused[] = {
    { "invalid stop", start, NONE },
    { "start without text", { G_MAXLONG / 2, 0 }, stop },
    { "stop in year 10000", start, { G_GINT64_CONSTANT (253402300800), 0 } },
    { "both at the end of the range", { G_MAXLONG, 0 }, { G_MAXLONG, 999999 } },
  };
  for (const auto &c : refused) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    // Had a request been sent, the size would come back as 1, so both the -1 and the count of 0
    // show that it was not.
    indexer_double_reply (indexer, SIZE, g_variant_new ("(x)", G_GINT64_CONSTANT (1)));
    size = 0;
    // The same warning text as for a reply without a size, so callers see one kind of failure for
    // both.
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                           "Could not get size for recording 'rec1' - *");
    g_assert_false (rec_indexer_get_recording_estimated_size_by_range (STORAGE, "rec1", &c.start,
                                                                       &c.stop, &size));
    g_test_assert_expected_messages ();
    g_assert_cmpint (size, ==, -1);
    g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
  }
}

// Wraps each test in the same set-up and tear-down. The null is the test data, which arrives as
// the unused last parameter.
void
add (const char *path, void (*fn) (Fixture *, gconstpointer))
{
  g_test_add (path, Fixture, nullptr, fixture_set_up, fn, fixture_tear_down);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);

  add ("/conversion/to-utc", test_to_utc);
  add ("/conversion/from-utc", test_from_utc);
  add ("/conversion/indexer-failures", test_indexer_failures);
  add ("/conversion/not-a-group", test_not_a_group);
  add ("/conversion/error-domain", test_error_domain);
  add ("/query/estimated-size", test_estimated_size);

  // The tests must be registered by now, because this call runs them and its result becomes the
  // exit code.
  return run_with_indexer_double (&indexer);
}
