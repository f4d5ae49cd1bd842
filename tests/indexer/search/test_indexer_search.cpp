// SPDX-License-Identifier: LGPL-2.1-or-later
// The recording search of recindex-indexerd (com.velk.Indexer.Search1)
// on recordings the real library made in a producer process, the real
// service on the private bus: scopes and filters, events in both
// directions and with start states, paging, search lifetimes, and the
// recindex-search client's JSON.
#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assert_text.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"
#include "search_calls.h"
#include "search_fixture.h"
#include "volume_fixture.h"

namespace {

// Checks recording search end to end: most tests here start the indexer service, have a child
// process record a known fixture, then compare the service's replies with texts built from the
// same base time. Such a test begins with play_producer, because the child runs the same test
// function from its top and must leave after recording. In the parent, Recorded owns the temporary
// volume, and its produce passes the fixture's name, mount and base time through the environment
// and polls until the service reports the recordings. The calls and assertions follow, and
// stop_service comes last, while the volume still exists.
constexpr guint WAIT_MS = 20000;
// Given in microseconds, as g_test_trap_subprocess takes it, whereas WAIT_MS is in milliseconds.
constexpr guint64 CHILD_TIMEOUT_US = 90 * G_USEC_PER_SEC;
constexpr const char *INVALID_ARGS = "com.velk.Indexer.Db.Error.InvalidArgs";
constexpr const char *NOT_FOUND = "com.velk.Indexer.Db.Error.NotFound";
constexpr const char *TOO_MANY = "com.velk.Indexer.Search1.Error.TooManySearches";

// Parent and child both turn the fixture's name into its recordings here, so a name in the
// environment is enough to make them agree. A name other than "old" or "new" gives the search
// fixture.
const std::vector<FixtureRecording> &
fixture_named (const char *name)
{
  if (g_str_equal (name, "old"))
    return retention_fixture_old ();
  if (g_str_equal (name, "new"))
    return retention_fixture_new ();
  return search_fixture ();
}

// The volume and the base time of one test, shared with its producer.
struct Recorded {
  // Allocated by g_dir_make_tmp and owned here: the destructor removes the tree, then frees the
  // name.
  gchar *dir = nullptr;
  std::string mount;
  // Whole seconds, cut down to the hour by integer division. With a clock at 100000, (100000 -
  // 28800) / 3600 is 19, so the base is 68400. The base thus lies between eight and nine hours
  // back, and even the largest offset used below, 9800 seconds, is still in the past.
  gint64 base_s = 0;

  Recorded ()
  {
    dir = g_dir_make_tmp ("recindex-search-XXXXXX", nullptr);
    g_assert_nonnull (dir);
    // A subdirectory rather than the temporary directory itself, so that a test can put its
    // configuration file beside the volume and have both removed together.
    mount = std::string (dir) + "/volume";
    g_assert_cmpint (g_mkdir (mount.c_str (), 0755), ==, 0);
    // Eight hours ago, on the hour: every fixture time is in the past.
    base_s = (g_get_real_time () / G_USEC_PER_SEC - 8 * 3600) / 3600 * 3600;
  }
  ~Recorded ()
  {
    test_remove_tree (dir);
    g_free (dir);
  }
  std::string at (gint64 offset_s) const { return iso_time (base_s + offset_s); }

  // The library records the fixture in a child process; then the test
  // waits until the service holds all of it.
  void produce (const char *fixture = "search")
  {
    // The variables are set before the child starts because it inherits the environment as it is
    // then. They overwrite older values, since one test calls produce twice with different
    // fixtures.
    g_setenv ("RECINDEX_SEARCH_FIXTURE", fixture, TRUE);
    g_setenv ("RECINDEX_SEARCH_MOUNT", mount.c_str (), TRUE);
    g_setenv ("RECINDEX_SEARCH_BASE", std::to_string (base_s).c_str (), TRUE);
    // A null path reruns the test that is now running. The child enters that test function again,
    // and play_producer ends it there before a second Recorded or service is made.
    g_test_trap_subprocess (nullptr, CHILD_TIMEOUT_US,
                            (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT
                                                    | G_TEST_SUBPROCESS_INHERIT_STDERR));
    // A producer that failed or ran out of time stops the test here, before time is spent waiting
    // for recordings that will not come.
    g_test_trap_assert_passed ();
    const std::vector<FixtureRecording> &recordings = fixture_named (fixture);
    // The monotonic clock counts microseconds, so 20000 ms becomes 20000000, and a change of the
    // wall clock cannot shorten or stretch the wait.
    gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
    while (!holds (recordings) && g_get_monotonic_time () < deadline)
      g_usleep (20000);
    // Asks once more instead of keeping the loop's last answer, so recordings that arrived during
    // the final sleep still count.
    g_assert_true (holds (recordings));
  }

  // True once the service reports the expected status and number of tracks for each recording and,
  // for a stopped one, the expected end time. The first recording that falls short ends the check,
  // and produce tries again later.
  bool holds (const std::vector<FixtureRecording> &recordings) const
  {
    for (const FixtureRecording &f : recordings) {
      // No error is collected: while polling, a failed call only means that the recording is not
      // there yet.
      GVariant *info = search_information (f.id, nullptr);
      if (info == nullptr)
        return false;
      const char *latest = nullptr, *status = nullptr;
      GVariant *tracks = nullptr;
      // The seven leading nulls skip the token, the five source fields and the earliest time. The
      // &s strings point into info, so they are compared before info is released; the tracks come
      // with a reference of their own.
      g_variant_get (info, "(&s(&s&s&s&s&s)&s&s&s@a(sssss)&s)", nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, &latest, nullptr, &tracks, &status);
      gsize n_tracks = g_variant_n_children (tracks);
      // A recording that still runs has no fixed end to compare, so its status must do. For a
      // stopped one the latest time must also match, as text: REC_A counts only when its data
      // reaches base plus 4200 seconds.
      bool done = f.stop_s < 0 ? g_str_equal (status, "Recording")
                               : g_str_equal (status, "Stopped") && at (f.stop_s) == latest;
      // REC_A, with video and audio, needs two tracks and REC_C needs one; a recording whose
      // second track has not arrived yet is not done.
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
  // True only in the process started by g_test_trap_subprocess. The parent gets false and goes on
  // with the real test.
  if (!g_test_subprocess ())
    return false;
  // Everything the child knows comes from the variables produce has set. The "new" fixture skips
  // the wait for the volume's announcement: it is recorded second, on the volume where "old" was
  // already recorded.
  role_search_producer (g_getenv ("RECINDEX_SEARCH_MOUNT"),
                        g_ascii_strtoll (g_getenv ("RECINDEX_SEARCH_BASE"), nullptr, 10),
                        fixture_named (g_getenv ("RECINDEX_SEARCH_FIXTURE")),
                        !g_str_equal (g_getenv ("RECINDEX_SEARCH_FIXTURE"), "new"));
  return true;
}

// Fails unless the call failed with @name and a message holding @text.
void
assert_refused (GVariant *reply, GError *error, const char *name, const char *text)
{
  // Takes over both the reply and the error and frees them. A caller that uses the same error
  // variable again must first set it back to null, as GLib calls expect.
  if (reply != nullptr)
    g_variant_unref (reply);
  g_assert_nonnull (error);
  assert_text (search_error_name (error), name);
  // Looks for a part of the message, so a case names just the words that matter; on a mismatch the
  // whole message is printed.
  if (g_strstr_len (error->message, -1, text) == nullptr)
    g_error ("'%s' does not say '%s'", error->message, text);
  g_error_free (error);
}

// A call the service must refuse: the error it gives and what its
// message says.
struct Refusal {
  const char *method;
  // Built with g_variant_new directly in the list, so it starts out as a floating reference; each
  // entry serves a single call.
  GVariant *args;
  const char *error;
  const char *says;
};

// Makes the calls in the order listed, each with a fresh error pointer, and stops the test at the
// first one that is not refused as described.
void
assert_refusals (const std::vector<Refusal> &refusals)
{
  for (const Refusal &r : refusals) {
    GError *error = nullptr;
    GVariant *reply = search_call (r.method, r.args, &error);
    assert_refused (reply, error, r.error, r.says);
  }
}

// Stops the service, which must exit cleanly, and frees it.
void
stop_service (TestIndexerDaemon *daemon)
{
  // Called at the end of a test, before the Recorded goes out of scope, so that the service has
  // exited by the time its volume is deleted.
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// Joins with commas, so { "REC_A", "REC_C" } gives "REC_A,REC_C" and an empty list gives "". A
// whole result can then be compared, and printed, as one string.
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
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();

  GError *error = nullptr;
  GVariant *summary = search_call ("GetRecordingSummary", nullptr, &error);
  g_assert_no_error (error);
  const char *from = nullptr, *until = nullptr;
  guint32 count = 0;
  // Both times are borrowed from the summary, so they are checked before it is released.
  g_variant_get (summary, "(&s&su)", &from, &until, &count);
  assert_text (from, rec.at (0));
  // REC_D still records: its data reaches until now.
  g_assert_cmpint (g_strcmp0 (until, rec.at (6000).c_str ()), >, 0);
  g_assert_cmpuint (count, ==, 4);
  g_variant_unref (summary);

  GVariant *info = search_information ("REC_A", &error);
  g_assert_no_error (error);
  gchar *text = g_variant_print (info, FALSE);
  // The full printed reply is compared, which fixes the order of fields and tracks as well as
  // their values. The source shows cam1 twice, as its id and its name, and three empty fields
  // after them.
  std::string expected =
      "('REC_A', ('cam1', 'cam1', '', '', ''), '" + rec.at (0) + "', '" + rec.at (4200)
      + "', 'Motion, Door, Event', [('video', 'Video', 'H264, 1920x1080, 30:1 fps', '" + rec.at (0)
      + "', '" + rec.at (4200) + "'), ('audio', 'Audio', 'AAC, 64000 bit/s, " + "48000 Hz', '"
      + rec.at (0) + "', '" + rec.at (4200) + "')], 'Stopped')";
  assert_text (text, expected);
  g_free (text);
  g_variant_unref (info);

  // Attributes at a time REC_A holds; REC_C has no data then and is left out.
  const char *tokens[] = { "REC_A", "REC_C", nullptr };
  GVariant *attributes = search_call (
      "GetMediaAttributes",
      g_variant_new ("(^as@s)", tokens, g_variant_new_string (rec.at (100).c_str ())), &error);
  g_assert_no_error (error);
  text = g_variant_print (attributes, FALSE);
  // The time asked about, 100, lies in the first run of blocks, which ends at 1800, yet the times
  // returned are 0 and 4200: the span of the whole recording, gap included.
  expected = "([('REC_A', [('video', 'Video', 'H264, 1920x1080, 30:1 fps', {'Encoding': <'H264'>, "
             "'Width': <1920>, 'Height': <1080>, 'FrameRate': <30.0>}), ('audio', 'Audio', "
             "'AAC, 64000 bit/s, 48000 Hz', {'Encoding': <'AAC'>, 'Bitrate': <64000>, "
             "'SampleRate': <48000>})], '"
             + rec.at (0) + "', '" + rec.at (4200) + "')],)";
  assert_text (text, expected);
  g_free (text);
  g_variant_unref (attributes);

  // A well-formed token that matches nothing is NotFound, while an empty token or a time that
  // cannot be read is InvalidArgs. The messages must name the token, argument or value at fault.
  assert_refusals ({
      { "GetRecordingInformation", g_variant_new ("(s)", "NO_SUCH"), NOT_FOUND, "'NO_SUCH'" },
      { "GetRecordingInformation", g_variant_new ("(s)", ""), INVALID_ARGS, "recording_token" },
      { "GetMediaAttributes", g_variant_new ("(^ass)", tokens, "yesterday"), INVALID_ARGS,
        "'yesterday'" },
  });
  // The refused calls above count here too: bad input from a client must not make the service log
  // a warning.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 0);
  stop_service (daemon);
}

// Runs one recording search per scope and compares the tokens found, then checks that filters
// outside the supported subset are refused with a useful position.
void
test_scopes_and_filters ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();

  // An empty list sets no limit, and the conditions given must all hold: cam1 has REC_A and REC_C,
  // the list names REC_B and REC_C, so REC_C alone remains. An unknown token such as NO_SUCH is
  // passed over without an error. A path may also stand without boolean(), as in the case joined
  // by "and".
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
    { {},
      {},
      "boolean(//Source[SourceId != \"cam1\"]) and //Track[TrackType=\"Video\"]",
      "REC_B,REC_D" },
    { {}, {}, "boolean(//RecordingInformation[contains(Content, \"Motion\")])", "REC_A,REC_D" },
    { {}, {}, "boolean(//RecordingInformation[RecordingStatus = \"Recording\"])", "REC_D" },
    { {},
      {},
      "boolean(//Source[SourceId = \"cam2\"]) or boolean(//Track[TrackType = \"Audio\" "
      "and contains(Description, \"AAC\")])",
      "REC_A,REC_B,REC_C" },
    { { "cam2" }, {}, "boolean(//Track[TrackType = \"Audio\"])", "" },
  };
  for (Case &c : cases) {
    std::string found =
        joined (search_recording_tokens (search_scope (c.sources, c.recordings, c.filter)));
    // The message repeats the scope and filter, since a plain assertion in this loop would not
    // tell which case failed.
    if (found != c.expected)
      g_error ("filter '%s' with sources %s and recordings %s found '%s', not '%s'", c.filter,
               joined (c.sources).c_str (), joined (c.recordings).c_str (), found.c_str (),
               c.expected);
  }

  // What the subset does not hold is refused, saying what and where.
  struct Bad {
    const char *filter;
    // Positions count characters from one. The filter without its closing parenthesis is 36
    // characters long, so its end is reported at 37; an unclosed literal is reported where its
    // opening quote stands, at 29.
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
    GError *error = nullptr;
    // The refusal must come from FindRecordings itself, so a bad filter fails when the search is
    // opened and not when its results are fetched.
    GVariant *reply = search_call (
        "FindRecordings",
        g_variant_new ("(@(asass)iu)", search_scope ({}, {}, b.filter), -1, 10000u), &error);
    assert_refused (reply, error, INVALID_ARGS, b.says);
  }
  stop_service (daemon);
}

constexpr const char *RS = "tns1:RecordingHistory/Recording/State";
constexpr const char *TS = "tns1:RecordingHistory/Track/State";
constexpr const char *TRIGGER = "tnsvelk:RecordingHistory/Trigger";

// "TIME REC TRACK TOPIC DATA" as event_line writes it.
std::string
line (const Recorded &rec, gint64 offset_s, const char *recording, const char *track,
      const char *topic, const char *data, bool start = false)
{
  // Must match event_line character for character. The track is "-" for events of the recording
  // itself, and " start" marks an event that describes the state at the start point and not a
  // change.
  return rec.at (offset_s) + " " + recording + " " + track + " " + topic + " " + data
         + (start ? " start" : "");
}

// Compares the two lists as single texts with one event per line, so a missing, extra or misplaced
// event fails and both full lists are at hand.
void
assert_lines (const std::vector<EventLine> &got, const std::vector<std::string> &want)
{
  std::string g, w;
  for (const std::string &l : got)
    g += l + "\n";
  for (const std::string &l : want)
    w += l + "\n";
  assert_text (g, w);
}

// A scope of one recording, with no source limit and no filter. Each call builds a new scope, as a
// variant is made for one use.
GVariant *
only (const char *recording)
{
  return search_scope ({}, { recording }, "");
}

// Spells out REC_A's events once and derives the other expectations from that list: the backward
// walk is its reverse, and the topic search is its first and last line.
void
test_events_both_directions ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();
  // Both points lie outside REC_A, which runs from 0 to 4200, so its history must come back whole
  // in either direction.
  std::string before = rec.at (-100), after = rec.at (7000);

  // REC_A's history: started with its trigger, data on both tracks, the
  // gap from 1800 to 3000, data again, stopped.
  const char *present = "IsDataPresent=true", *absent = "IsDataPresent=false";
  // Events that share a time have a fixed order too: the recording starts before its trigger and
  // its data, and its data ends before it stops. Video comes before audio throughout.
  std::vector<std::string> history = {
    line (rec, 0, "REC_A", "-", RS, "IsRecording=true"),
    line (rec, 0, "REC_A", "-", TRIGGER,
          "TriggerName=Motion TriggerTrigger=Door TriggerType=Event"),
    line (rec, 0, "REC_A", "video", TS, present),
    line (rec, 0, "REC_A", "audio", TS, present),
    line (rec, 1800, "REC_A", "video", TS, absent),
    line (rec, 1800, "REC_A", "audio", TS, absent),
    line (rec, 3000, "REC_A", "video", TS, present),
    line (rec, 3000, "REC_A", "audio", TS, present),
    line (rec, 4200, "REC_A", "video", TS, absent),
    line (rec, 4200, "REC_A", "audio", TS, absent),
    line (rec, 4200, "REC_A", "-", RS, "IsRecording=false"),
  };
  assert_lines (search_events (before.c_str (), after.c_str (), only ("REC_A"), "", false, 1000),
                history);
  // An end before the start walks back: the same events, newest first.
  std::vector<std::string> reversed (history.rbegin (), history.rend ());
  // The start and end points have changed places; nothing else in the call asks for the backward
  // direction.
  assert_lines (search_events (after.c_str (), before.c_str (), only ("REC_A"), "", false, 1000),
                reversed);

  // Every recording: forward in time order, backward its exact reverse,
  // in pages of three as in one page.
  std::vector<EventLine> all =
      search_events (before.c_str (), "", search_scope ({}, {}, ""), "", false, 1000);
  // A time such as 2024-03-01T10:00:00Z takes 20 characters and sorts as text in time order. Only
  // that prefix is compared, so events of the same second may follow each other in whatever order.
  g_assert_true (std::is_sorted (all.begin (), all.end (), [] (const auto &a, const auto &b) {
    return a.substr (0, 20) < b.substr (0, 20);
  }));
  // REC_A has 11 events. REC_B and REC_C have five each: start, trigger, data, no data, stop.
  // REC_D has three, as it neither loses its data nor stops. Together they make 24.
  g_assert_cmpuint (all.size (), ==, 11 + 5 + 5 + 3);
  // With pages of three, the 24 events fill eight pages exactly, so the paging also has to end
  // properly after a last page that is full.
  std::vector<EventLine> back =
      search_events (after.c_str (), before.c_str (), search_scope ({}, {}, ""), "", false, 3);
  std::reverse (back.begin (), back.end ());
  assert_lines (back, all);
  assert_lines (search_events (before.c_str (), "", search_scope ({}, {}, ""), "", false, 3), all);

  // Offsets from the base time; an end below the start searches backward. Start states carry the
  // time asked about, not that of the last change: at 2000 the missing data is stamped 2000
  // although the gap began at 1800. They come first, in the order recording, video, audio, in both
  // directions. An event exactly at the end point is included, as those at 0 show.
  struct StartState {
    gint64 start, end;
    const char *recording;
    std::vector<std::string> want;
  } start_states[] = {
    // In REC_A's gap: recording, no data; then the changes after it.
    { 2000,
      7000,
      "REC_A",
      { line (rec, 2000, "REC_A", "-", RS, "IsRecording=true", true),
        line (rec, 2000, "REC_A", "video", TS, absent, true),
        line (rec, 2000, "REC_A", "audio", TS, absent, true),
        line (rec, 3000, "REC_A", "video", TS, present),
        line (rec, 3000, "REC_A", "audio", TS, present),
        line (rec, 4200, "REC_A", "video", TS, absent),
        line (rec, 4200, "REC_A", "audio", TS, absent),
        line (rec, 4200, "REC_A", "-", RS, "IsRecording=false") } },
    // Backward from inside the second run of blocks.
    { 3300,
      0,
      "REC_A",
      { line (rec, 3300, "REC_A", "-", RS, "IsRecording=true", true),
        line (rec, 3300, "REC_A", "video", TS, present, true),
        line (rec, 3300, "REC_A", "audio", TS, present, true),
        line (rec, 3000, "REC_A", "audio", TS, present),
        line (rec, 3000, "REC_A", "video", TS, present),
        line (rec, 1800, "REC_A", "audio", TS, absent),
        line (rec, 1800, "REC_A", "video", TS, absent),
        line (rec, 0, "REC_A", "audio", TS, present), line (rec, 0, "REC_A", "video", TS, present),
        line (rec, 0, "REC_A", "-", TRIGGER,
              "TriggerName=Motion TriggerTrigger=Door TriggerType=Event"),
        line (rec, 0, "REC_A", "-", RS, "IsRecording=true") } },
    // After REC_B stopped: neither recording nor data, and nothing after.
    { 2000,
      7000,
      "REC_B",
      { line (rec, 2000, "REC_B", "-", RS, "IsRecording=false", true),
        line (rec, 2000, "REC_B", "video", TS, absent, true) } },
    // REC_D's block has run for longer than the longest finished block.
    { 9700,
      9800,
      "REC_D",
      { line (rec, 9700, "REC_D", "-", RS, "IsRecording=true", true),
        line (rec, 9700, "REC_D", "video", TS, present, true) } },
  };
  for (StartState &c : start_states)
    assert_lines (search_events (rec.at (c.start).c_str (), rec.at (c.end).c_str (),
                                 only (c.recording), "", true, 1000),
                  c.want);

  // Only the recording state topic.
  std::vector<EventLine> states =
      search_events (before.c_str (), "", only ("REC_A"), RS, false, 1000);
  // The topic filter leaves the first and last events of the history, dropping the trigger and the
  // track changes between them.
  assert_lines (states, { history.front (), history.back () });
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 0);
  stop_service (daemon);
}

// Fills the volume in two steps so that retention deletes blocks under an open search. That search
// must still return the old history, while a new search must show the shortened one.
void
test_events_across_retention ()
{
  if (play_producer ())
    return;
  Recorded rec;
  // Room for sixteen 64 KiB blocks, half of it kept free: the twelfth
  // block makes the service delete the four oldest.
  std::string conf = std::string (rec.dir) + "/indexerd.conf";
  // Each block is reckoned at 65536 + 4096 = 69632 bytes, so the budget is 1114112 and half of it,
  // 557056, has room for eight blocks. Twelve blocks exceed that by four.
  std::string text = std::string ("[retention ") + SEARCH_STORAGE_ID + "]\nspace-budget-bytes="
                     + std::to_string (16 * (65536 + 4096)) + "\nmin-free-percent=50\n";
  g_assert_true (g_file_set_contents (conf.c_str (), text.c_str (), -1, nullptr));
  const char *args[] = { "--config", conf.c_str (), nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  rec.produce ("old");
  std::string before = rec.at (-100);
  std::vector<EventLine> whole =
      search_events (before.c_str (), "", only ("REC_OLD"), "", false, 1000);
  // Start, trigger, data at 0, none from 2400, data again at 3000, none from 4200, and the stop.
  g_assert_cmpuint (whole.size (), ==, 7);

  // A search in flight when the blocks go: it read one page before.
  std::string token;
  {
    GError *error = nullptr;
    GVariant *reply = search_call ("FindEvents",
                                   g_variant_new ("(ss@(asass)sbiu)", before.c_str (), "",
                                                  only ("REC_OLD"), "", FALSE, -1, 60000u),
                                   &error);
    g_assert_no_error (error);
    const char *t = nullptr;
    g_variant_get (reply, "(&s)", &t);
    // Copied into a string, because t points into the reply that is released next.
    token = t;
    g_variant_unref (reply);
  }
  std::vector<EventLine> in_flight;
  // Appends one page to in_flight, so that pages read before and after the deletion add up to a
  // single history. It asks for at least one event and does not wait.
  auto read_page = [&in_flight, &token] (int max_results) {
    GError *error = nullptr;
    GVariant *reply =
        search_call ("GetEventSearchResults",
                     g_variant_new ("(siiu)", token.c_str (), 1, max_results, 0u), &error);
    g_assert_no_error (error);
    // The reply's first child is the state, the second the results. Each child value fetched here
    // is a new reference and has to be released.
    GVariant *results = g_variant_get_child_value (reply, 1);
    for (gsize i = 0; i < g_variant_n_children (results); i++) {
      GVariant *e = g_variant_get_child_value (results, i);
      in_flight.push_back (event_line (e));
      g_variant_unref (e);
    }
    g_variant_unref (results);
    g_variant_unref (reply);
  };
  // Two of the seven events are read while all the blocks exist; the other five are left for after
  // the deletion.
  read_page (2);

  // Adds six blocks to the six already there, under the same base time, which brings the volume to
  // the twelve that start the deletion.
  rec.produce ("new");
  // The four blocks may go in one retention pass or in several.
  std::string deleted = std::string ("Volume '") + SEARCH_STORAGE_ID + "': deleted block '";
  // The text ends with an opening quote so that it matches whichever block is named. Waiting for
  // four such lines makes sure the deletion is over before the searches are compared.
  g_assert_true (test_indexer_daemon_wait_log (daemon, deleted.c_str (), 4, WAIT_MS));

  // The search in flight still sees the history whole, as it was.
  read_page (1000);
  assert_lines (in_flight, whole);
  // A new one sees it shorter: the first run of blocks is gone, the
  // recording now starts with its second run.
  const char *present = "IsDataPresent=true", *absent = "IsDataPresent=false";
  // With the blocks up to 2400 gone, the start and the trigger move to 3000, the time of the
  // oldest data left. The end of the recording does not change.
  assert_lines (search_events (before.c_str (), "", only ("REC_OLD"), "", false, 1000),
                { line (rec, 3000, "REC_OLD", "-", RS, "IsRecording=true"),
                  line (rec, 3000, "REC_OLD", "-", TRIGGER,
                        "TriggerName=Motion TriggerTrigger=Door TriggerType=Event"),
                  line (rec, 3000, "REC_OLD", "video", TS, present),
                  line (rec, 4200, "REC_OLD", "video", TS, absent),
                  line (rec, 4200, "REC_OLD", "-", RS, "IsRecording=false") });
  stop_service (daemon);
}

// Opens an event search over every recording from @start; its token.
std::string
find_events (const std::string &start, const char *end, int max_matches, guint keep_alive_ms)
{
  GError *error = nullptr;
  // An empty end leaves the search open-ended, and -1 for max_matches sets no limit. The search
  // then lives until it is ended, expires or loses its volume.
  GVariant *reply =
      search_call ("FindEvents",
                   g_variant_new ("(ss@(asass)sbiu)", start.c_str (), end,
                                  search_scope ({}, {}, ""), "", FALSE, max_matches, keep_alive_ms),
                   &error);
  g_assert_no_error (error);
  const char *token = nullptr;
  g_variant_get (reply, "(&s)", &token);
  std::string t = token;
  g_variant_unref (reply);
  return t;
}

// One page: its state, and its results' count in @count.
std::string
event_page (const std::string &token, int min_results, int max_results, guint wait_ms, gsize *count)
{
  GError *error = nullptr;
  GVariant *reply = search_call (
      "GetEventSearchResults",
      g_variant_new ("(siiu)", token.c_str (), min_results, max_results, wait_ms), &error);
  g_assert_no_error (error);
  // The state is borrowed from the reply and is copied before the reply goes; the results have
  // their own reference.
  const char *state = nullptr;
  GVariant *results = nullptr;
  g_variant_get (reply, "(&s@a(ssssa(ss)b))", &state, &results);
  *count = g_variant_n_children (results);
  std::string s = state;
  g_variant_unref (results);
  g_variant_unref (reply);
  return s;
}

// Reads one history in uneven pages and checks state and count after each, then checks the match
// limit, the point at which a search stopped, and the arguments the service must refuse.
void
test_paging_and_bad_input ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();
  std::string before = rec.at (-100);

  // A long wait returns as soon as the minimum is there (the call's own
  // time-out is shorter than the wait asked for).
  std::string token = find_events (before, "", -1, 60000);
  gsize count = 0;
  assert_text (event_page (token, 1, 2, 60000, &count), "Searching");
  g_assert_cmpuint (count, ==, 2);
  // The rest in one page: the 24 events less the two already given.
  assert_text (event_page (token, -1, 1000, 0, &count), "Completed");
  g_assert_cmpuint (count, ==, 22);
  // A completed search can be asked again: it answers with an empty page and the same state, not
  // with an error.
  assert_text (event_page (token, -1, -1, 0, &count), "Completed");
  g_assert_cmpuint (count, ==, 0);

  // At most max matches, then complete.
  token = find_events (before, "", 5, 10000);
  // The limit is five matches, so after a page of four the search is still running; the next page
  // brings the one left and completes it, although it had room for four.
  assert_text (event_page (token, 3, 4, 0, &count), "Searching");
  g_assert_cmpuint (count, ==, 4);
  assert_text (event_page (token, 1, 4, 0, &count), "Completed");
  g_assert_cmpuint (count, ==, 1);
  GError *error = nullptr;
  GVariant *end = search_call ("EndSearch", g_variant_new ("(s)", token.c_str ()), &error);
  g_assert_no_error (error);
  // Where the search stopped: the fifth event, REC_B's data at 600.
  const char *point = nullptr;
  // REC_A alone has events at 0, and there are four of them, which makes the fifth match the first
  // event at 600.
  g_variant_get (end, "(&s)", &point);
  assert_text (point, rec.at (600));
  g_variant_unref (end);

  // A live event search for the cases below, so that they fail on their arguments and not on a
  // missing search. A page size of 5000 is refused rather than cut to 1000, and a search of the
  // wrong kind is InvalidArgs where an unknown one is NotFound.
  token = find_events (before, "", -1, 10000);
  assert_refusals ({
      { "GetEventSearchResults", g_variant_new ("(siiu)", token.c_str (), 5, 4, 0u), INVALID_ARGS,
        "min_results 5 is more than max_results 4" },
      { "GetEventSearchResults", g_variant_new ("(siiu)", token.c_str (), -1, 5000, 0u),
        INVALID_ARGS, "max_results from 1 to 1000" },
      { "GetRecordingSearchResults", g_variant_new ("(siiu)", token.c_str (), -1, -1, 0u),
        INVALID_ARGS, "is an event search" },
      { "GetEventSearchResults", g_variant_new ("(siiu)", "search-unknown", -1, -1, 0u), NOT_FOUND,
        "no search 'search-unknown'" },
      { "FindEvents",
        g_variant_new ("(ss@(asass)sbiu)", "noon", "", search_scope ({}, {}, ""), "", FALSE, -1,
                       1000u),
        INVALID_ARGS, "start_point 'noon'" },
      { "FindEvents",
        g_variant_new ("(ss@(asass)sbiu)", before.c_str (), "2024-13-45", search_scope ({}, {}, ""),
                       "", FALSE, -1, 1000u),
        INVALID_ARGS, "end_point '2024-13-45'" },
      { "FindEvents",
        g_variant_new ("(ss@(asass)sbiu)", before.c_str (), "", search_scope ({}, {}, ""),
                       "tns1:VideoSource/Motion", FALSE, -1, 1000u),
        INVALID_ARGS, "topic 'tns1:VideoSource/Motion'" },
      { "FindEvents",
        g_variant_new ("(ss@(asass)sbiu)", before.c_str (), "", search_scope ({}, {}, ""), "",
                       FALSE, -1, 0u),
        INVALID_ARGS, "keep_alive_ms 0" },
  });
  stop_service (daemon);
}

void
test_search_lifetimes ()
{
  // No recordings needed: searches over no volume open and end alike.
  gchar *dir = g_dir_make_tmp ("recindex-search-XXXXXX", nullptr);
  std::string conf = std::string (dir) + "/indexerd.conf";
  // A limit of two lets the test reach the bound with a few calls and tell exactly which search
  // holds a place.
  g_assert_true (g_file_set_contents (conf.c_str (), "[Indexer]\nMaxSearches=2\n", -1, nullptr));
  const char *args[] = { "--config", conf.c_str (), nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  const std::string start = "2024-03-01T10:00:00Z";

  // Exactly at the bound, then one past it, however often asked.
  std::string first = find_events (start, "", -1, 60000);
  std::string second = find_events (start, "", -1, 60000);
  GError *error = nullptr;
  // Repeated so that a refused request which changed the number of open searches would show: the
  // message must say 2 every time.
  for (int attempt = 0; attempt < 20; attempt++) {
    GVariant *reply =
        search_call ("FindRecordings",
                     g_variant_new ("(@(asass)iu)", search_scope ({}, {}, ""), -1, 60000u), &error);
    assert_refused (reply, error, TOO_MANY, "2 searches are open");
    error = nullptr;
  }
  // Ending the first search leaves one place free, which the short-lived search below takes.
  GVariant *end = search_call ("EndSearch", g_variant_new ("(s)", first.c_str ()), &error);
  g_assert_no_error (error);
  g_variant_unref (end);
  // The service still knows why a search ended: an ended token gets NotFound with the reason, here
  // that its client ended it and further down that it expired.
  GVariant *reply = search_call ("GetSearchState", g_variant_new ("(s)", first.c_str ()), &error);
  assert_refused (reply, error, NOT_FOUND, "its client ended it");
  error = nullptr;

  // A search nobody asks about expires after its keep-alive (short here)
  // and frees its place.
  std::string idle = find_events (start, "", -1, 200);
  std::string ended = "Search '" + idle + "' ended: it expired";
  g_assert_true (test_indexer_daemon_wait_log (daemon, ended.c_str (), 1, WAIT_MS));
  reply = search_call ("GetEventSearchResults", g_variant_new ("(siiu)", idle.c_str (), -1, -1, 0u),
                       &error);
  assert_refused (reply, error, NOT_FOUND, "expired");
  error = nullptr;
  // Opens only if the expired search gave up its place, since the second one still holds the
  // other.
  std::string third = find_events (start, "", -1, 60000);

  // A search asked about in time stays (its keep-alive is renewed).
  gsize count = 0;
  // With no volume there is nothing to find, so the search is complete at once with no results.
  assert_text (event_page (second, -1, -1, 0, &count), "Completed");
  g_assert_cmpuint (count, ==, 0);
  stop_service (daemon);
  // The configuration lies in this directory, so it is removed after the service has stopped.
  test_remove_tree (dir);
  g_free (dir);
}

// Leaves a search half read, reports the card as unavailable, and expects the service to end the
// search and say why.
void
test_search_ends_when_its_volume_closes ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();
  // The keep-alive of 600000 ms is ten minutes, far beyond the 20 seconds waited below, so expiry
  // cannot be what ends this search.
  std::string token = find_events (rec.at (-100), "", -1, 600000);
  gsize count = 0;
  // Two of 24 events are read and the state is still "Searching", so the volume closes under
  // unfinished work.
  assert_text (event_page (token, 1, 2, 0, &count), "Searching");

  // The card goes: the search lets go of its index at once, however long
  // its keep-alive.
  TestStorageStatus gone = test_storage_status (SEARCH_STORAGE_ID, rec.mount.c_str ());
  gone.available = "No";
  test_send_storage_status (&gone);
  event_stand_in_flush ();
  std::string ended = "Search '" + token + "' ended: its volume '" + SEARCH_STORAGE_ID + "' closed";
  g_assert_true (test_indexer_daemon_wait_log (daemon, ended.c_str (), 1, WAIT_MS));
  GError *error = nullptr;
  GVariant *reply = search_call ("GetSearchState", g_variant_new ("(s)", token.c_str ()), &error);
  // Asking later gives the volume's closing as the reason, so a client can tell it from expiry or
  // its own EndSearch.
  assert_refused (reply, error, NOT_FOUND, "closed");
  stop_service (daemon);
}

// Runs recindex-search with @args; its exit status, its stdout in @out.
int
run_client (const std::vector<std::string> &args, std::string *out)
{
  // Holds pointers into args, which has to stay unchanged until the client has run. The closing
  // null ends the list for g_spawn_sync.
  std::vector<const char *> argv = { RECINDEX_SEARCH_PATH };
  for (const std::string &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  gchar *stdout_text = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  // The client inherits this process's environment and working directory. Its stdout is captured,
  // while its stderr goes to the test's own, where its messages can be read.
  g_assert_true (g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr, G_SPAWN_DEFAULT, nullptr,
                               nullptr, &stdout_text, nullptr, &wait_status, &error));
  g_assert_no_error (error);
  *out = stdout_text;
  g_free (stdout_text);
  // A client killed by a signal has no exit status; 128 stands in for it and matches none of the
  // statuses the tests expect.
  return WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) : 128;
}

// The client's JSON output, parsed; fails the test unless it parses.
JsonNode *
client_json (const std::vector<std::string> &args)
{
  std::string out;
  // The option is added to a copy, so callers list just the command and its own options. The list
  // must not be empty, as args[0] names the command in the failure message.
  std::vector<std::string> with_json = args;
  with_json.push_back ("--json");
  g_assert_cmpint (run_client (with_json, &out), ==, 0);
  JsonParser *parser = json_parser_new ();
  GError *error = nullptr;
  if (!json_parser_load_from_data (parser, out.c_str (), -1, &error))
    g_error ("recindex-search %s printed no JSON (%s): %s", args[0].c_str (), error->message,
             out.c_str ());
  // The parser owns its root node, so a copy is returned that outlives it; the caller releases the
  // copy with json_node_unref.
  JsonNode *root = json_node_copy (json_parser_get_root (parser));
  g_object_unref (parser);
  return root;
}

// Checks the client's JSON against values known from the fixture, then its exit statuses. Strings
// read from a JSON node belong to it, so each node is released after its last check.
void
test_client_json ()
{
  if (play_producer ())
    return;
  Recorded rec;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  rec.produce ();

  JsonNode *summary = client_json ({ "summary" });
  JsonObject *o = json_node_get_object (summary);
  assert_text (json_object_get_string_member (o, "data_from"), rec.at (0));
  g_assert_cmpint (json_object_get_int_member (o, "number_recordings"), ==, 4);
  json_node_unref (summary);

  // Pages of one: the client pages through to the end.
  JsonNode *listing = client_json ({ "recordings", "--source", "cam1", "--page-size", "1" });
  o = json_node_get_object (listing);
  assert_text (json_object_get_string_member (o, "state"), "Completed");
  JsonArray *recordings = json_object_get_array_member (o, "recordings");
  g_assert_cmpuint (json_array_get_length (recordings), ==, 2);
  std::vector<std::string> tokens;
  for (guint i = 0; i < 2; i++)
    tokens.emplace_back (
        json_object_get_string_member (json_array_get_object_element (recordings, i), "token"));
  // Sorted first, so the check depends on which recordings are listed and not on their order.
  std::sort (tokens.begin (), tokens.end ());
  assert_text (joined (tokens), "REC_A,REC_C");
  json_node_unref (listing);

  JsonNode *info = client_json ({ "info", "REC_C" });
  o = json_node_get_object (info);
  assert_text (json_object_get_string_member (o, "status"), "Stopped");
  assert_text (json_object_get_string_member (json_object_get_object_member (o, "source"), "id"),
               "cam1");
  JsonArray *tracks = json_object_get_array_member (o, "tracks");
  g_assert_cmpuint (json_array_get_length (tracks), ==, 1);
  assert_text (json_object_get_string_member (json_array_get_object_element (tracks, 0), "type"),
               "Audio");
  json_node_unref (info);

  // Backward over REC_A: its stop first, its start last.
  JsonNode *events = client_json ({ "events", "--from", rec.at (-100), "--to", rec.at (7000),
                                    "--backward", "--recording", "REC_A", "--page-size", "2" });
  JsonArray *list = json_object_get_array_member (json_node_get_object (events), "events");
  g_assert_cmpuint (json_array_get_length (list), ==, 11);
  JsonObject *newest = json_array_get_object_element (list, 0);
  assert_text (json_object_get_string_member (newest, "time"), rec.at (4200));
  // Event data values are strings in the JSON, so the text "false" is expected here, whereas
  // start_state below is a real boolean.
  assert_text (
      json_object_get_string_member (json_object_get_object_member (newest, "data"), "IsRecording"),
      "false");
  g_assert_false (json_object_get_boolean_member (newest, "start_state"));
  JsonObject *oldest = json_array_get_object_element (list, 10);
  assert_text (json_object_get_string_member (oldest, "topic"), RS);
  assert_text (json_object_get_string_member (oldest, "time"), rec.at (0));
  json_node_unref (events);

  // Exit statuses: the service refused; a usage error.
  std::string out;
  // Status 1 means that the service refused the request, as with an unknown token or an
  // unsupported filter. Status 2 is a command line the client rejects, here events without a start
  // time.
  g_assert_cmpint (run_client ({ "info", "NO_SUCH" }, &out), ==, 1);
  g_assert_cmpint (run_client ({ "events" }, &out), ==, 2);
  g_assert_cmpint (run_client ({ "recordings", "--filter", "count(//Track)" }, &out), ==, 1);
  stop_service (daemon);
}

}  // namespace

// Also the entry point of the producer child: GLib runs this program again for a single test path,
// so the tests that record must be registered there just as in the parent.
int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-search/summary-information-attributes",
                   test_summary_information_and_attributes);
  g_test_add_func ("/indexer-search/scopes-and-filters", test_scopes_and_filters);
  g_test_add_func ("/indexer-search/events-both-directions", test_events_both_directions);
  g_test_add_func ("/indexer-search/paging-and-bad-input", test_paging_and_bad_input);
  g_test_add_func ("/indexer-search/events-across-retention", test_events_across_retention);
  g_test_add_func ("/indexer-search/search-lifetimes", test_search_lifetimes);
  g_test_add_func ("/indexer-search/search-ends-when-its-volume-closes",
                   test_search_ends_when_its_volume_closes);
  g_test_add_func ("/indexer-search/client-json", test_client_json);
  return g_test_run ();
}
