// SPDX-License-Identifier: LGPL-2.1-or-later
// The checks every recording event passes before the indexer writes a
// row: each bad key is refused with a problem that names the event, the
// recording and the key; good events come out with typed values.
#include <glib.h>

#include <cstring>
#include <map>
#include <string>

#include "ingest/recording_event.h"

using indexer::RECORDING_EVENT_MAX_TEXT;
using indexer::recording_event_parse;
using indexer::RecordingEvent;
using indexer::RecordingEventKind;

namespace {

using Keys = std::map<std::string, std::string>;

// Gives the full key set with which the named event passes, so a test that spoils one key knows
// that key alone caused the refusal. The sets are shared by all tests and returned by const
// reference; a caller that wants to change one copies it first.
const Keys &
valid_keys (const std::string &event_name)
{
  // The blanks and empties are deliberate. Source in CreateRecording and RecordingPath in
  // StartedRecording hold a single space, which has to be accepted and come out as an empty
  // string, and RecordingGroupId is present but empty, which is accepted while leaving it out is
  // not.
  static const std::map<std::string, Keys> events = {
    { "CreateRecording",
      { { "RecordingId", "REC1" },
        { "DiskID", "SD_DISK" },
        { "TriggerName", "Motion" },
        { "TriggerTrigger", "Door" },
        { "TriggerType", "Event" },
        { "Source", " " },
        { "StartTime", "2024-03-01T10:00:00Z" },
        { "RecordingPath", "20240301/10/REC1" },
        { "RecordingGroupId", "" } } },
    { "AddRecordingStream",
      { { "RecordingId", "REC1" },
        { "StreamIdentifier", "video" },
        { "StreamEncoding", "H264" },
        { "StreamProperties", "\"width\"=\"1920\"\n" } } },
    { "StartedRecording",
      { { "RecordingId", "REC1" },
        { "DiskID", "SD_DISK" },
        { "StartTime", "2024-03-01T10:00:00Z" },
        { "RecordingPath", " " } } },
    { "FinishedRecording",
      { { "RecordingId", "REC1" }, { "StopTime", "2024-03-01T12:00:00.500000Z" } } },
    { "NewRecordingBlock",
      { { "RecordingId", "REC1" },
        { "RecordingBlockId", "BLK1" },
        { "DiskID", "SD_DISK" },
        { "StartTime", "2024-03-01T10:00:00Z" },
        { "RecordingBlockPath", "20240301_10/BLK1" } } },
    { "FinishedRecordingBlock",
      { { "RecordingId", "REC1" },
        { "RecordingBlockId", "BLK1" },
        { "StopTime", "2024-03-01T10:01:00Z" },
        { "FileSize", "1048576" } } },
  };
  // at() throws for a name that is not in the table, so a test of an unknown event name has to
  // borrow the keys of a known one.
  return events.at (event_name);
}

// Marks a key to be left out. An empty string cannot serve for this, because a missing key and an
// empty one are separate cases with different problems.
constexpr const char *REMOVED = "\x01removed";

// Runs the real parser on a map instead of a live message. Event and problem are passed straight
// through, so the tests see exactly what the parser left in them.
bool
parse (const char *event_name, const Keys &keys, RecordingEvent *event, std::string *problem)
{
  return recording_event_parse (
      event_name,
      [&keys] (const gchar *key) -> const gchar * {
        // Absent keys give nullptr and empty ones give "", which is how the parser can tell "is
        // missing" from "is empty". The returned pointer belongs to the map's string and holds as
        // long as the map is not changed.
        auto found = keys.find (key);
        return found != keys.end () ? found->second.c_str () : nullptr;
      },
      event, problem);
}

// One valid event with a single key altered. The expected text is only the part of the problem
// that follows the common prefix.
struct BadCase {
  const char *event;
  const char *key;
  std::string value;  // REMOVED: the key is left out
  const char *expected;
};

void
test_bad_events_name_event_and_key ()
{
  // Many rows are one step away from a good value. 20240301/24/REC1 has an hour past 23, 2024031
  // is a digit short, REC2 and BLK2 have the right shape but name something else, and
  // 20240301_10/BLK is a mere prefix of the right path. The year 1960 is well-formed but lies
  // before the Unix epoch, the Source text is one character over the limit, and the twenty-digit
  // FileSize does not fit in 64 bits.
  const BadCase cases[] = {
    { "CreateRecording", "DiskID", REMOVED, "key 'DiskID' is missing" },
    { "CreateRecording", "DiskID", "", "key 'DiskID' is empty" },
    { "CreateRecording", "StartTime", "yesterday", "key 'StartTime' is not an ISO 8601 time" },
    { "CreateRecording", "StartTime", "1960-01-01T00:00:00Z",
      "key 'StartTime' is not an ISO 8601 time" },
    // A recording's path names its own directory of the layout, nothing else.
    { "CreateRecording", "RecordingPath", "../../etc",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "/var/lib",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "a//b",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "etc/cron.d/H4",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "20240301/10/REC2",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "20240301/24/REC1",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "20240301/10/REC1/20240301_10",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "RecordingPath", "2024031/10/REC1",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "StartedRecording", "RecordingPath", "20240301/10",
      "key 'RecordingPath' is not the recording's directory in the volume's layout" },
    { "CreateRecording", "TriggerName", "\xff\xfe", "key 'TriggerName' is not valid UTF-8" },
    { "CreateRecording", "Source", std::string (RECORDING_EVENT_MAX_TEXT + 1, 'x'),
      "key 'Source' is longer than the limit" },
    { "CreateRecording", "RecordingGroupId", REMOVED, "key 'RecordingGroupId' is missing" },
    { "AddRecordingStream", "StreamIdentifier", "", "key 'StreamIdentifier' is empty" },
    { "AddRecordingStream", "StreamProperties", REMOVED, "key 'StreamProperties' is missing" },
    { "StartedRecording", "StartTime", "", "key 'StartTime' is not an ISO 8601 time" },
    { "FinishedRecording", "StopTime", REMOVED, "key 'StopTime' is missing" },
    { "FinishedRecording", "StopTime", "2024-13-45T99:00:00Z",
      "key 'StopTime' is not an ISO 8601 time" },
    { "NewRecordingBlock", "RecordingBlockId", "",
      "key 'RecordingBlockId' is not a single path component" },
    { "NewRecordingBlock", "RecordingBlockId", "..",
      "key 'RecordingBlockId' is not a single path component" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "../20240301_10/BLK1",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10/BLK2",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "cron.d/BLK1",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10/BLK1/x",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10/BLK1/",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10//BLK1",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "NewRecordingBlock", "RecordingBlockPath", "20240301_10/BLK",
      "key 'RecordingBlockPath' is not the block's path in the volume's layout" },
    { "FinishedRecordingBlock", "FileSize", "-1", "key 'FileSize' is not a file size" },
    { "FinishedRecordingBlock", "FileSize", "12abc", "key 'FileSize' is not a file size" },
    { "FinishedRecordingBlock", "FileSize", "99999999999999999999",
      "key 'FileSize' is not a file size" },
    { "FinishedRecordingBlock", "RecordingBlockId", "a/b",
      "key 'RecordingBlockId' is not a single path component" },
  };
  for (const BadCase &c : cases) {
    // A copy, so that the change made for this case does not reach the shared table and the cases
    // after it.
    Keys keys = valid_keys (c.event);
    if (c.value == REMOVED)
      keys.erase (c.key);
    else
      keys[c.key] = c.value;
    RecordingEvent event;
    // Set beforehand to show that a refused event does not overwrite the caller's recording id,
    // even though REC1 itself was valid in each of these cases.
    event.recording_id = "untouched";
    std::string problem;
    g_test_message ("%s %s", c.event, c.expected);
    g_assert_false (parse (c.event, keys, &event, &problem));
    g_assert_cmpstr (event.recording_id.c_str (), ==, "untouched");
    // The prefix can name REC1 because no case here touches RecordingId. Prefix and reason are
    // checked apart, so the table need not repeat the event name in every row.
    g_assert_true (g_str_has_prefix (
        problem.c_str (),
        (std::string ("Ignored ") + c.event + " event of recording 'REC1': ").c_str ()));
    g_assert_nonnull (strstr (problem.c_str (), c.expected));
  }
}

// When the recording id itself is bad, the problem has no "of recording" part: the event name is
// followed directly by the key. FinishedRecording stands in for the other events here.
void
test_bad_recording_id_is_named ()
{
  // Empty, the two dot names, a slash inside and a slash in front: each would be no proper
  // directory name of its own below the volume.
  const char *ids[] = { "", ".", "..", "a/b", "/abs" };
  for (const char *id : ids) {
    Keys keys = valid_keys ("FinishedRecording");
    keys["RecordingId"] = id;
    RecordingEvent event;
    std::string problem;
    g_assert_false (parse ("FinishedRecording", keys, &event, &problem));
    g_assert_nonnull (strstr (
        problem.c_str (),
        "Ignored FinishedRecording event: key 'RecordingId' is not a single path component"));
  }
}

// One event object is reused for all the parses, so this also checks that values left by an
// earlier event do not show through where a later one is checked.
void
test_good_events_give_typed_values ()
{
  RecordingEvent e;
  std::string problem;
  g_assert_true (parse ("CreateRecording", valid_keys ("CreateRecording"), &e, &problem));
  g_assert_true (e.kind == RecordingEventKind::CREATE_RECORDING);
  g_assert_cmpstr (e.storage_id.c_str (), ==, "SD_DISK");
  g_assert_cmpstr (e.source.c_str (), ==, "");  // the producer's blank for "none"
  g_assert_cmpstr (e.base_path.c_str (), ==, "20240301/10/REC1");
  g_assert_cmpstr (e.trigger_trigger.c_str (), ==, "Door");
  // 1709287200 is 2024-03-01T10:00:00Z in seconds since the epoch; times are kept in microseconds.
  // The 64-bit constant keeps the product from overflowing where int or long has 32 bits.
  g_assert_cmpint (e.start_us, ==, G_GINT64_CONSTANT (1709287200) * G_USEC_PER_SEC);

  g_assert_true (parse ("StartedRecording", valid_keys ("StartedRecording"), &e, &problem));
  // The path is a single blank in this event, and e still held 20240301/10/REC1 from the
  // CreateRecording above, so the empty result shows that the old path was replaced.
  g_assert_cmpstr (e.base_path.c_str (), ==, "");

  g_assert_true (parse ("FinishedRecording", valid_keys ("FinishedRecording"), &e, &problem));
  // Two hours after the start, 7200 seconds more, and the fraction .500000 of the stop time adds
  // 500000 microseconds, so fractions are not cut off.
  g_assert_cmpint (e.stop_us, ==, G_GINT64_CONSTANT (1709294400) * G_USEC_PER_SEC + 500000);

  g_assert_true (parse ("NewRecordingBlock", valid_keys ("NewRecordingBlock"), &e, &problem));
  // The path 20240301_10/BLK1 comes out as its directory only; the last component is the block id,
  // which has a field of its own.
  g_assert_cmpstr (e.block_directory.c_str (), ==, "20240301_10");
  g_assert_cmpstr (e.block_id.c_str (), ==, "BLK1");

  g_assert_true (
      parse ("FinishedRecordingBlock", valid_keys ("FinishedRecordingBlock"), &e, &problem));
  g_assert_cmpint (e.file_size, ==, 1048576);

  g_assert_true (parse ("AddRecordingStream", valid_keys ("AddRecordingStream"), &e, &problem));
  // The StreamIdentifier key ends up in stream_kind.
  g_assert_cmpstr (e.stream_kind.c_str (), ==, "video");
}

// The keys are a valid FinishedRecording set, so the name is the only thing left to refuse. The
// problem has to quote that name.
void
test_unknown_event_name_is_refused ()
{
  RecordingEvent e;
  std::string problem;
  g_assert_false (parse ("DeletedRecording", valid_keys ("FinishedRecording"), &e, &problem));
  g_assert_nonnull (strstr (problem.c_str (), "unknown name 'DeletedRecording'"));
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-ingest/bad-events-name-event-and-key",
                   test_bad_events_name_event_and_key);
  g_test_add_func ("/indexer-ingest/bad-recording-id-is-named", test_bad_recording_id_is_named);
  g_test_add_func ("/indexer-ingest/good-events-give-typed-values",
                   test_good_events_give_typed_values);
  g_test_add_func ("/indexer-ingest/unknown-event-name-is-refused",
                   test_unknown_event_name_is_refused);
  return g_test_run ();
}
