// SPDX-License-Identifier: LGPL-2.1-or-later
// The recording search of recindex-indexerd (com.velk.Indexer.Search1)
// on recordings the real library made in a producer process, the real
// service on the private bus: scopes and filters, events in both
// directions and with start states, paging, search lifetimes, and the
// recindex-search client's JSON.
#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assert_text.h"
#include "indexer_daemon.h"
#include "search_calls.h"
#include "search_fixture.h"
#include "volume_fixture.h"

namespace {

// Runs the recording search against a live service whose recordings come from a child process.
// Each test starts the daemon, has the child record the fixture, polls until the service reports
// all of it, and then compares replies with exact text built from the same base time. The child is
// the test itself run again, so each test function first checks which process it is in. The tables
// cover the replies for valid queries and the error name and message for refused ones.
constexpr guint WAIT_MS = 20000;
// Limits the child's whole run, in microseconds as the trap call expects; WAIT_MS applies
// separately, to the polling after the child has exited.
constexpr guint64 CHILD_TIMEOUT_US = 90 * G_USEC_PER_SEC;
constexpr const char *INVALID_ARGS = "com.velk.Indexer.Db.Error.InvalidArgs";
constexpr const char *NOT_FOUND = "com.velk.Indexer.Db.Error.NotFound";
constexpr const char *TOO_MANY = "com.velk.Indexer.Search1.Error.TooManySearches";

// The volume and the base time of one test, shared with its producer.
struct Recorded {
  // Owned: allocated by GLib in the constructor and freed in the destructor after the tree has
  // been removed.
  gchar *dir = nullptr;
  std::string mount;
  gint64 base_s = 0;

  // The base is cut down to a full hour by integer division: at 10:25 it becomes 02:00, so it lies
  // between eight and nine hours back.
  Recorded ()
  {
    dir = g_dir_make_tmp ("recindex-search-XXXXXX", nullptr);
    g_assert_nonnull (dir);
    mount = std::string (dir) + "/volume";
    g_assert_cmpint (g_mkdir (mount.c_str (), 0755), ==, 0);
    // Eight hours ago, on the hour: every fixture time is in the past.
    base_s = (g_get_real_time () / G_USEC_PER_SEC - 8 * 3600) / 3600 * 3600;
  }
  // Runs when the test function returns, by which time the test has stopped its daemon. A failed
  // assertion aborts the process instead, and the directory then stays behind.
  ~Recorded ()
  {
    test_remove_tree (dir);
    g_free (dir);
  }
  // Turns a fixture offset into the text expected in replies, so that expectations follow the base
  // time of this run.
  std::string at (gint64 offset_s) const { return iso_time (base_s + offset_s); }

  // The library records the fixture in a child process; then the test
  // waits until the service holds all of it.
  void produce ()
  {
    // Must be set before the child is spawned, which inherits the environment. TRUE replaces the
    // values an earlier test left in this process.
    g_setenv ("RECINDEX_SEARCH_MOUNT", mount.c_str (), TRUE);
    g_setenv ("RECINDEX_SEARCH_BASE", std::to_string (base_s).c_str (), TRUE);
    // A null path runs the current test again in the child, where play_producer takes over at the
    // top of the function.
    g_test_trap_subprocess (nullptr, CHILD_TIMEOUT_US,
                            (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT
                                                    | G_TEST_SUBPROCESS_INHERIT_STDERR));
    g_test_trap_assert_passed ();
    // The child's exit does not prove that the service has taken in everything, hence the polling
    // every 20 ms. The check after the loop asks once more, so a fixture completed just at the
    // deadline still passes.
    gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
    while (!holds_fixture () && g_get_monotonic_time () < deadline)
      g_usleep (20000);
    g_assert_true (holds_fixture ());
  }

  // True when each fixture recording has the expected status and track count, and a stopped one
  // also its final end time. REC_A, for example, needs "Stopped", an end at its stop offset and
  // two tracks.
  bool holds_fixture () const
  {
    for (const FixtureRecording &f : search_fixture ()) {
      // No information yet means not ready, not a failure, so the error is not asked for.
      GVariant *info = search_information (f.id, nullptr);
      if (info == nullptr)
        return false;
      // These point into info and are valid only until it is released; tracks is a reference of
      // its own and needs its own unref.
      const char *latest = nullptr, *status = nullptr;
      GVariant *tracks = nullptr;
      g_variant_get (info, "(&s(&s&s&s&s&s)&s&s&s@a(sssss)&s)", nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, &latest, nullptr, &tracks, &status);
      gsize n_tracks = g_variant_n_children (tracks);
      bool done = f.stop_s < 0 ? g_str_equal (status, "Recording")
                               : g_str_equal (status, "Stopped") && at (f.stop_s) == latest;
      done = done && n_tracks == (gsize) (f.video ? 1 : 0) + (f.audio ? 1 : 0);
      g_variant_unref (tracks);
      g_variant_unref (info);
      if (!done)
        return false;
    }
    return true;
  }
};

// In the trapped child: records and returns true.
bool
play_producer ()
{
  // Has to come before the test creates a directory or starts a daemon, otherwise the child would
  // repeat the parent's set-up instead of recording.
  if (!g_test_subprocess ())
    return false;
  role_search_producer (g_getenv ("RECINDEX_SEARCH_MOUNT"),
                        g_ascii_strtoll (g_getenv ("RECINDEX_SEARCH_BASE"), nullptr, 10));
  return true;
}

// Fails unless the call failed with @name and a message holding @text.
void
assert_refused (GVariant *reply, GError *error, const char *name, const char *text)
{
  // Takes over both reply and error. An unexpected reply is released first, and the missing error
  // then fails the test.
  if (reply != nullptr)
    g_variant_unref (reply);
  g_assert_nonnull (error);
  assert_text (search_error_name (error), name);
  if (g_strstr_len (error->message, -1, text) == nullptr)
    g_error ("'%s' does not say '%s'", error->message, text);
  g_error_free (error);
}

// Keeps the order of the list, so comparisons with the result also check the order of the
// recordings. An empty list gives an empty text.
std::string
joined (const std::vector<std::string> &v)
{
  std::string out;
  for (const std::string &s : v)
    out += (out.empty () ? "" : ",") + s;
  return out;
}

// ---------------------------------------------------------------------

void
test_summary_information_and_attributes ()
{
  if (play_producer ())
    return;
  Recorded rec;
  // The daemon must be up before produce, which asks it for the recordings.
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();

  GError *error = nullptr;
  GVariant *summary = search_call ("GetRecordingSummary", nullptr, &error);
  g_assert_no_error (error);
  // Borrowed from summary, so it may be released only after the last comparison.
  const char *from = nullptr, *until = nullptr;
  guint32 count = 0;
  g_variant_get (summary, "(&s&su)", &from, &until, &count);
  assert_text (from, rec.at (0));
  // REC_D still records: its data reaches until now.
  g_assert_cmpint (g_strcmp0 (until, rec.at (6000).c_str ()), >, 0);
  g_assert_cmpuint (count, ==, 4);
  g_variant_unref (summary);

  GVariant *info = search_information ("REC_A", &error);
  g_assert_no_error (error);
  gchar *text = g_variant_print (info, FALSE);
  // The times span the whole recording, from 0 to 4200, although REC_A has a gap in between; the
  // gap does not show here.
  std::string expected
      = "('REC_A', ('cam1', 'cam1', '', '', ''), '" + rec.at (0) + "', '" + rec.at (4200)
        + "', 'Motion, Door, Event', [('video', 'Video', 'H264, 1920x1080, 30:1 fps', '"
        + rec.at (0) + "', '" + rec.at (4200) + "'), ('audio', 'Audio', 'AAC, 64000 bit/s, "
        + "48000 Hz', '" + rec.at (0) + "', '" + rec.at (4200) + "')], 'Stopped')";
  assert_text (text, expected);
  g_free (text);
  g_variant_unref (info);

  // Attributes at a time REC_A holds; REC_C has no data then and is left out.
  const char *tokens[] = { "REC_A", "REC_C", nullptr };
  GVariant *attributes = search_call (
      "GetMediaAttributes", g_variant_new ("(^as@s)", tokens,
                                           g_variant_new_string (rec.at (100).c_str ())),
      &error);
  g_assert_no_error (error);
  text = g_variant_print (attributes, FALSE);
  // The reply is printed whole, and a tuple with one element prints with a trailing comma, hence
  // the ",)" at the end.
  expected = "([('REC_A', [('video', 'Video', 'H264, 1920x1080, 30:1 fps', {'Encoding': <'H264'>, "
             "'Width': <1920>, 'Height': <1080>, 'FrameRate': <30.0>}), ('audio', 'Audio', "
             "'AAC, 64000 bit/s, 48000 Hz', {'Encoding': <'AAC'>, 'Bitrate': <64000>, "
             "'SampleRate': <48000>})], '"
             + rec.at (0) + "', '" + rec.at (4200) + "')],)";
  assert_text (text, expected);
  g_free (text);
  g_variant_unref (attributes);

  struct Refusal {
    const char *method;
    GVariant *args;
    const char *error;
    const char *says;
  } refusals[] = {
    { "GetRecordingInformation", g_variant_new ("(s)", "NO_SUCH"), NOT_FOUND, "'NO_SUCH'" },
    { "GetRecordingInformation", g_variant_new ("(s)", ""), INVALID_ARGS, "recording_token" },
    { "GetMediaAttributes", g_variant_new ("(^ass)", tokens, "yesterday"), INVALID_ARGS,
      "'yesterday'" },
  };
  for (Refusal &r : refusals) {
    GVariant *reply = search_call (r.method, r.args, &error);
    assert_refused (reply, error, r.error, r.says);
    // assert_refused has freed the error; the next call needs a null pointer to write to.
    error = nullptr;
  }
  // Refused requests count here too: a caller's bad argument must not make the service log a
  // warning.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 0);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

void
test_scopes_and_filters ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();

  // Empty lists do not restrict, while filled ones narrow together: cam1 alone gives REC_A and
  // REC_C, and adding the recordings REC_B and REC_C leaves REC_C. Unknown tokens are skipped
  // without an error. The filter narrows further, so cam2 with an audio filter finds nothing, as
  // REC_B has only video.
  struct Case {
    std::vector<std::string> sources;
    std::vector<std::string> recordings;
    const char *filter;
    const char *expected;
  } cases[] = {
    { {}, {}, "", "REC_A,REC_B,REC_C,REC_D" },
    { { "cam1" }, {}, "", "REC_A,REC_C" },
    { { "cam1", "cam3" }, {}, "", "REC_A,REC_C,REC_D" },
    { {}, { "REC_B", "REC_D", "NO_SUCH" }, "", "REC_B,REC_D" },
    { { "cam1" }, { "REC_B", "REC_C" }, "", "REC_C" },
    { {}, {}, "boolean(//Track[TrackType = \"Video\"])", "REC_A,REC_B,REC_D" },
    { {}, {}, "boolean(//Track[TrackType = 'Audio'])", "REC_A,REC_C" },
    { {}, {}, "not(boolean(//Track[TrackType = \"Video\"]))", "REC_C" },
    { {}, {}, "boolean(//Source[SourceId = \"cam2\"])", "REC_B" },
    { {}, {}, "boolean(//Source[SourceId != \"cam1\"]) and //Track[TrackType=\"Video\"]",
      "REC_B,REC_D" },
    { {}, {}, "boolean(//RecordingInformation[contains(Content, \"Motion\")])", "REC_A,REC_D" },
    { {}, {}, "boolean(//RecordingInformation[RecordingStatus = \"Recording\"])", "REC_D" },
    { {}, {}, "boolean(//Source[SourceId = \"cam2\"]) or boolean(//Track[TrackType = \"Audio\" "
              "and contains(Description, \"AAC\")])",
      "REC_A,REC_B,REC_C" },
    { { "cam2" }, {}, "boolean(//Track[TrackType = \"Audio\"])", "" },
  };
  for (Case &c : cases) {
    std::string found = joined (search_recording_tokens (
        search_scope (c.sources, c.recordings, c.filter)));
    if (found != c.expected)
      g_error ("filter '%s' with sources %s and recordings %s found '%s', not '%s'", c.filter,
               joined (c.sources).c_str (), joined (c.recordings).c_str (), found.c_str (),
               c.expected);
  }

  // What the subset does not hold is refused, saying what and where.
  struct Bad {
    // Positions in the messages count from 1. The filter without its closing parenthesis has 36
    // characters, so its end is reported at 37; in the Camera filter, "boolean(//" takes 10, which
    // puts the name at 11.
    const char *filter;
    const char *says;
  } bad[] = {
    { "count(//Track) > 1", "not supported" },
    { "boolean(//Track[TrackType = \"Video\"]", "expected ')', found the end at position 37" },
    { "boolean(//Track[@type = \"Video\"])", "'@' is not supported at position 17" },
    { "boolean(//Camera[Id = \"1\"])", "expected an element: Track, Source or "
                                        "RecordingInformation, found 'Camera' at position 11" },
    { "boolean(//Track[SourceId = \"cam1\"])", "expected a field of Track" },
    { "boolean(//Track[TrackType = \"Video])", "the text literal is not closed at position 29" },
    { "boolean(//Track)", "expected '['" },
    { "//Track[TrackType = \"Video\"] xor //Source[Name = \"x\"]", "position 30" },
  };
  for (Bad &b : bad) {
    // Declared inside the loop so that each call starts with a null error.
    GError *error = nullptr;
    // The filter is checked when the search is opened: the refusal comes from this call, before
    // any results are fetched.
    GVariant *reply = search_call (
        "FindRecordings",
        g_variant_new ("(@(asass)iu)", search_scope ({}, {}, b.filter), -1, 10000u), &error);
    assert_refused (reply, error, INVALID_ARGS, b.says);
  }
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

}  // namespace

// The child enters here as well, so both processes must register the same test paths for the
// trapped test to be found.
int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-search/summary-information-attributes",
                   test_summary_information_and_attributes);
  g_test_add_func ("/indexer-search/scopes-and-filters", test_scopes_and_filters);
  return g_test_run ();
}
