// SPDX-License-Identifier: LGPL-2.1-or-later
// The event producer: the six declarations, preparing and sending, and the
// content of every recording and block event as it arrives on the bus.
#include <glib.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <eventlib_control.h>

#include "assert_text.h"
#include "event_capture.h"
#include "rec_indexer_events.h"
#include "recording/recording_entry_private.h"
#include "recording_block_entry.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"

namespace {

// START has a fraction and STOP, ten seconds later, has none, so both text forms are covered:
// "00:30:00.250000Z" with six digits and "00:30:10Z" without any.
const GTimeVal START = { 1451608200, 250000 };  // 2016-01-01T00:30:00.25Z
const GTimeVal STOP = { 1451608210, 0 };

// Joins the keys of the captured event at index in their order of arrival, so one comparison
// covers both the set of keys and their order.
std::string
keys_of (EventRecorder *recorder, guint index)
{
  GStrvPtr keys (event_recorder_get_keys (recorder, index));
  GCharPtr joined (g_strjoinv (",", keys.get ()));
  return joined.get ();
}

// One key line of the stand-in's description.
std::string
key_line (const std::string &key, const std::string &value = "", const std::string &tags = "",
          const std::string &key_nice = "", const std::string &value_nice = "",
          const std::string &ns = "")
{
  // The defaults are empty, so a caller names just what is declared. "DiskID" tagged
  // "onvif-source" becomes "DiskID value= type=4 tags=onvif-source key_nice= value_nice= ns=". The
  // type is fixed because each expected key has the same one.
  return key + " value=" + value + " type=4 tags=" + tags + " key_nice=" + key_nice
         + " value_nice=" + value_nice + " ns=" + ns + "\n";
}

// The five lines each declaration starts with. The name appears three times: as the value of
// EventName, and as both the value and the nice value of topic1.
std::string
common_keys (const std::string &name)
{
  return key_line ("Category", "Recording") + key_line ("EventName", name)
         + key_line ("RecordingId", "", "onvif-source", "Recording ID")
         + key_line ("topic0", "Recording", "", "", "", "tnsvelk")
         + key_line ("topic1", name, "", "", name, "tnsvelk");
}

// An entry with an id, a volume and a start time, but no group, source, trigger or stop time. The
// tests on absent values rely on that. The caller owns it.
RecordingEntry *
make_entry ()
{
  RecordingEntry *entry = recording_entry_new ("REC_1", "vol-a", &START);
  g_assert_nonnull (entry);
  return entry;
}

// Pins the order as well as the names: moving an entry of event_properties fails here even if no
// name is lost.
void
test_event_properties ()
{
  const gchar *expected[] = { "Category",           "EventName",
                              "RecordingId",        "DiskID",
                              "RecordingGroupId",   "StreamIdentifier",
                              "StreamEncoding",     "StreamProperties",
                              "StartTime",          "StopTime",
                              "RecordingPath",      "RecordingBlockId",
                              "RecordingBlockPath", "FileSize",
                              "TriggerName",        "TriggerTrigger",
                              "TriggerType",        "Source" };
  for (gsize i = 0; i < G_N_ELEMENTS (expected); i++)
    g_assert_cmpstr (event_properties[i], ==, expected[i]);
  // The array needs one slot more than its 18 names: the null at index 18 lets a reader walk it
  // without a count.
  g_assert_null (event_properties[G_N_ELEMENTS (expected)]);
}

// Builds the whole expected description and compares it in one go, so an added, missing or moved
// key fails, not just a changed one. A "--" line closes each declaration.
void
test_declarations ()
{
  std::string expected;
  expected +=
      common_keys ("CreateRecording") + key_line ("DiskID", "", "onvif-source")
      + key_line ("TriggerName", "", "onvif-data") + key_line ("TriggerTrigger", "", "onvif-data")
      + key_line ("TriggerType", "", "onvif-data") + key_line ("Source") + key_line ("StartTime")
      + key_line ("RecordingPath") + key_line ("RecordingGroupId") + "--\n";
  expected += common_keys ("AddRecordingStream") + key_line ("StreamIdentifier", "", "onvif-data")
              + key_line ("StreamEncoding", "", "onvif-data") + key_line ("StreamProperties")
              + "--\n";
  // Tags belong to the event, not to the key: StartTime is tagged onvif-data here but has no tag
  // in CreateRecording.
  expected += common_keys ("StartedRecording") + key_line ("StartTime", "", "onvif-data")
              + key_line ("RecordingPath") + key_line ("DiskID", "", "onvif-source") + "--\n";
  expected += common_keys ("FinishedRecording") + key_line ("StopTime", "", "onvif-data") + "--\n";
  expected += common_keys ("NewRecordingBlock") + key_line ("RecordingBlockId", "", "onvif-data")
              + key_line ("StartTime", "", "onvif-data") + key_line ("DiskID", "", "onvif-source")
              + key_line ("RecordingBlockPath") + "--\n";
  // RecordingBlockId changes its role between the two block events: it is data when a block is new
  // and source when it is finished.
  expected +=
      common_keys ("FinishedRecordingBlock") + key_line ("RecordingBlockId", "", "onvif-source")
      + key_line ("StopTime", "", "onvif-data") + key_line ("FileSize", "", "onvif-data") + "--\n";

  GCharPtr described (event_stand_in_describe_declarations ("LIB_INDEXER"));
  g_assert_cmpstr (described.get (), ==, expected.c_str ());
}

// The order of names is the order of the indices, so this test fixes which number means which
// event.
void
test_get_event_each_index ()
{
  const gchar *names[] = { "CreateRecording",   "AddRecordingStream", "StartedRecording",
                           "FinishedRecording", "NewRecordingBlock",  "FinishedRecordingBlock" };
  for (gint i = 0; i < 6; i++) {
    // The caller owns the prepared event. It is freed unsent, so this test puts nothing on the
    // bus.
    Event *event = rec_indexer_get_event (i);
    g_assert_nonnull (event);
    g_assert_cmpstr (event_get_value (event, "Category"), ==, "Recording");
    g_assert_cmpstr (event_get_value (event, "EventName"), ==, names[i]);
    event_free (event);
  }
}

// Each bad index needs its own child process, because the call is expected to end the process.
void
test_get_event_unknown_index ()
{
  // 6 is the first index past the valid range 0 to 5, -1 is just below it, and 100 is well
  // outside.
  const gint indices[] = { 6, -1, 100 };
  for (gint index : indices) {
    // The child runs this function from the top and so enters here with index 6 each time. It must
    // take the index meant for it from the environment, not from the loop variable.
    if (g_test_subprocess ()) {
      const gchar *arg = g_getenv ("REC_EVENT_INDEX");
      rec_indexer_get_event (atoi (arg));
      // Reached only if the call came back. The child then ends normally, and the parent's check
      // for a failed child reports it.
      return;
    }
    GCharPtr text (g_strdup_printf ("%d", index));
    // Set before the child starts, because the child gets a copy of the environment at that
    // moment.
    g_setenv ("REC_EVENT_INDEX", text.get (), TRUE);
    g_test_trap_subprocess (nullptr, 0, G_TEST_SUBPROCESS_INHERIT_STDIN);
    g_test_trap_assert_failed ();
    // The index is part of the pattern, so a child that died over another number or for another
    // reason does not pass.
    GCharPtr pattern (g_strdup_printf ("*Unknown event %d*", index));
    g_test_trap_assert_stderr (pattern.get ());
  }
}

// Sends seven events of six kinds: the video and the audio stream both go out as
// AddRecordingStream. The test that counts them relies on the seven.
void
send_every_event (RecordingEntry *entry, RecordingBlockEntry *block)
{
  recording_entry_send_event_create_recording (entry);
  recording_entry_send_event_add_recording_stream_video (entry);
  recording_entry_send_event_add_recording_stream_audio (entry);
  recording_entry_send_event_started_recording (entry);
  recording_entry_send_event_finished_recording (entry);
  recording_block_entry_send_event_new_recording_block (block);
  recording_block_entry_send_event_finished_recording_block (block);
}

// Adds a block to the entry and returns it from the entry's table. The lookup gives a borrowed
// pointer, so the caller must not unref it and must keep the entry alive while using it.
RecordingBlockEntry *
listed_block (RecordingEntry *entry, const gchar *block_id, const GTimeVal &start,
              const GTimeVal &stop)
{
  // Held over both steps: the _locked call expects the caller to hold the entry's lock, and the
  // table is read under the same lock.
  MutexLock lock (entry->lock);
  recording_entry_new_block_full_locked (entry, nullptr, nullptr, block_id, nullptr, nullptr,
                                         &start, &stop);
  return RECORDING_BLOCK_ENTRY (g_hash_table_lookup (entry->block_table, block_id));
}

// A failed preparation must cost just the event: no crash, nothing on the bus, and no lock left
// held on the way out.
void
test_prepare_fails_sends_nothing ()
{
  GObjectPtr<RecordingEntry> entry (make_entry ());
  RecordingBlockEntry *block = listed_block (entry.get (), "B1", START, STOP);
  event_stand_in_flush ();
  // Matches on the category, which the six kinds of event share, so one recorder sees whatever
  // send_every_event puts out.
  EventRecorder *recorder = event_recorder_new ("Category", "Recording", nullptr);

  event_stand_in_set_prepare_fails (TRUE);
  g_assert_null (rec_indexer_get_event (REC_INDEXER_EVENT_NEW_RECORDING_BLOCK));
  send_every_event (entry.get (), block);
  event_stand_in_set_prepare_fails (FALSE);
  // Flushed before counting: a zero read while events are still under way would prove nothing.
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, 0);

  // The entry and the block were left usable: their locks are free.
  send_every_event (entry.get (), block);
  // A lock left held by one of the failed sends would block the second round. Seven arrivals show
  // that each send got through.
  g_assert_true (event_recorder_wait (recorder, 7, 5000));
  event_recorder_free (recorder);
}

void
test_recording_events_with_absent_texts ()
{
  GObjectPtr<RecordingEntry> entry (make_entry ());
  // The recorders are made before the first send, so no event can pass unseen. Each listens for
  // one event name, so index 0 is the event meant.
  Recorder create ("CreateRecording");
  Recorder started ("StartedRecording");
  Recorder finished ("FinishedRecording");

  recording_entry_send_event_create_recording (entry.get ());
  recording_entry_send_event_started_recording (entry.get ());
  recording_entry_send_event_finished_recording (entry.get ());
  g_assert_true (event_recorder_wait (create.r, 1, 5000));
  g_assert_true (event_recorder_wait (started.r, 1, 5000));
  g_assert_true (event_recorder_wait (finished.r, 1, 5000));

  // The entry has a start time and therefore a base path. The next test covers an entry without
  // either.
  const gchar *base_path = recording_entry_get_base_path (entry.get ());
  g_assert_nonnull (base_path);
  // The keys travel in an order of their own: RecordingGroupId is declared last for
  // CreateRecording but arrives sixth.
  assert_text (keys_of (create.r, 0),
               "Category,EventName,topic0,topic1,RecordingId,RecordingGroupId,DiskID,"
               "Source,TriggerName,TriggerTrigger,TriggerType,RecordingPath,StartTime");
  g_assert_cmpstr (create.get ("RecordingId"), ==, "REC_1");
  g_assert_cmpstr (create.get ("RecordingGroupId"), ==, "");
  g_assert_cmpstr (create.get ("DiskID"), ==, "vol-a");
  // An absent source goes out as a single blank, while an absent group or trigger goes out as "".
  // The two must not be merged, as receivers can tell them apart.
  g_assert_cmpstr (create.get ("Source"), ==, " ");
  g_assert_cmpstr (create.get ("TriggerName"), ==, "");
  g_assert_cmpstr (create.get ("TriggerTrigger"), ==, "");
  g_assert_cmpstr (create.get ("TriggerType"), ==, "");
  g_assert_cmpstr (create.get ("RecordingPath"), ==, base_path);
  g_assert_cmpstr (create.get ("StartTime"), ==, "2016-01-01T00:30:00.250000Z");

  assert_text (keys_of (started.r, 0),
               "Category,EventName,topic0,topic1,RecordingId,DiskID,RecordingPath,"
               "StartTime");
  g_assert_cmpstr (started.get ("RecordingPath"), ==, base_path);
  g_assert_cmpstr (started.get ("StartTime"), ==, "2016-01-01T00:30:00.250000Z");

  // No stop time yet: an empty text, never a missing value.
  g_assert_cmpstr (finished.get ("RecordingId"), ==, "REC_1");
  g_assert_cmpstr (finished.get ("StopTime"), ==, "");
}

// The reverse of the test before: the group, source and trigger are set and must arrive unchanged,
// while the start time is the absent value.
void
test_recording_events_with_texts ()
{
  GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_2", "vol-a", nullptr));
  g_assert_nonnull (entry);
  recording_entry_add_to_recording_group (entry.get (), "GROUP_1");
  recording_entry_add_source (entry.get (), "camera 1");
  recording_entry_add_trigger_data (entry.get (), "motion", "window 2", "continuous");
  {
    // Without a start time there is no base path either.
    MutexLock lock (entry->lock);
    // Written straight into the structure, so the entry's lock is taken by hand. The braces
    // release it before the sends below.
    entry->stop_time = STOP;
  }
  Recorder create ("CreateRecording");
  Recorder started ("StartedRecording");
  Recorder finished ("FinishedRecording");

  recording_entry_send_event_create_recording (entry.get ());
  recording_entry_send_event_started_recording (entry.get ());
  recording_entry_send_event_finished_recording (entry.get ());
  g_assert_true (event_recorder_wait (create.r, 1, 5000));
  g_assert_true (event_recorder_wait (started.r, 1, 5000));
  g_assert_true (event_recorder_wait (finished.r, 1, 5000));

  g_assert_cmpstr (create.get ("RecordingGroupId"), ==, "GROUP_1");
  g_assert_cmpstr (create.get ("Source"), ==, "camera 1");
  g_assert_cmpstr (create.get ("TriggerName"), ==, "motion");
  g_assert_cmpstr (create.get ("TriggerTrigger"), ==, "window 2");
  g_assert_cmpstr (create.get ("TriggerType"), ==, "continuous");
  // Without a base path the key carries a single blank, as an absent source does, but the absent
  // start time right after it is "".
  g_assert_cmpstr (create.get ("RecordingPath"), ==, " ");
  g_assert_cmpstr (create.get ("StartTime"), ==, "");
  g_assert_cmpstr (started.get ("RecordingPath"), ==, " ");
  g_assert_cmpstr (finished.get ("StopTime"), ==, "2016-01-01T00:30:10Z");
}

void
test_stream_events ()
{
  GObjectPtr<RecordingEntry> entry (make_entry ());
  {
    // The stream fields are filled in directly, under the entry's lock. The encodings are copies
    // because the test leaves them to the entry and does not free them.
    MutexLock lock (entry->lock);
    entry->video_encoding = g_strdup ("h264");
    entry->width = 1920;
    entry->height = 1080;
    entry->framerate_num = 30;
    entry->framerate_den = 1;
    entry->audio_encoding = g_strdup ("aac");
    entry->bitrate = 64000;
    entry->samplerate = 48000;
  }
  // Both streams use the same event name, so one recorder collects them in the order sent: index 0
  // is the video, index 1 the audio.
  Recorder streams ("AddRecordingStream");
  recording_entry_send_event_add_recording_stream_video (entry.get ());
  recording_entry_send_event_add_recording_stream_audio (entry.get ());
  g_assert_true (event_recorder_wait (streams.r, 2, 5000));

  assert_text (keys_of (streams.r, 0),
               "Category,EventName,topic0,topic1,RecordingId,StreamIdentifier,"
               "StreamEncoding,StreamProperties");
  g_assert_cmpstr (streams.get ("RecordingId", 0), ==, "REC_1");
  g_assert_cmpstr (streams.get ("StreamIdentifier", 0), ==, "video");
  g_assert_cmpstr (streams.get ("StreamEncoding", 0), ==, "h264");
  // The exact layout counts. Each pair ends with a newline except the resolution, which is put
  // together from width and height and has a blank on both sides instead. The frame rate stays a
  // fraction: 30 and 1 give "30:1".
  g_assert_cmpstr (streams.get ("StreamProperties", 0), ==,
                   "\"width\"=\"1920\"\n\"height\"=\"1080\"\n\"framerate\"=\"30:1\"\n"
                   " \"resolution\"=\"1920x1080\" ");
  g_assert_cmpstr (streams.get ("StreamIdentifier", 1), ==, "audio");
  g_assert_cmpstr (streams.get ("StreamEncoding", 1), ==, "aac");
  g_assert_cmpstr (streams.get ("StreamProperties", 1), ==,
                   "\"bitrate\"=\"64000\"\n\"samplerate\"=\"48000\"\n");
}

// The normal case for a block: id, volume and both times are known, and just the size was never
// set.
void
test_block_events ()
{
  GObjectPtr<RecordingEntry> entry (make_entry ());
  RecordingBlockEntry *block = listed_block (entry.get (), "20160101_003000_0001", START, STOP);
  Recorder created ("NewRecordingBlock");
  Recorder finished ("FinishedRecordingBlock");

  recording_block_entry_send_event_new_recording_block (block);
  recording_block_entry_send_event_finished_recording_block (block);
  g_assert_true (event_recorder_wait (created.r, 1, 5000));
  g_assert_true (event_recorder_wait (finished.r, 1, 5000));

  assert_text (keys_of (created.r, 0),
               "Category,EventName,topic0,topic1,RecordingId,RecordingBlockId,DiskID,"
               "StartTime,RecordingBlockPath");
  g_assert_cmpstr (created.get ("RecordingId"), ==, "REC_1");
  g_assert_cmpstr (created.get ("RecordingBlockId"), ==, "20160101_003000_0001");
  g_assert_cmpstr (created.get ("DiskID"), ==, "vol-a");
  g_assert_cmpstr (created.get ("StartTime"), ==, "2016-01-01T00:30:00.250000Z");
  // The directory is the date and hour of the start, "20160101_00" for 00:30, followed by the
  // block id.
  g_assert_cmpstr (created.get ("RecordingBlockPath"), ==, "20160101_00/20160101_003000_0001");

  // Never measured: the size reads 0.
  assert_text (keys_of (finished.r, 0),
               "Category,EventName,topic0,topic1,RecordingId,RecordingBlockId,StopTime,"
               "FileSize");
  g_assert_cmpstr (finished.get ("RecordingBlockId"), ==, "20160101_003000_0001");
  g_assert_cmpstr (finished.get ("StopTime"), ==, "2016-01-01T00:30:10Z");
  g_assert_cmpstr (finished.get ("FileSize"), ==, "0");
}

// The opposite of the test before: no recording id, no valid times, and the largest size the field
// can hold.
void
test_block_event_without_recording_id ()
{
  GObjectPtr<RecordingEntry> entry (make_entry ());
  // Stands for a time that is not set: below, both times go out as "".
  GTimeVal invalid = { -1, -1 };
  RecordingBlockEntry *block = listed_block (entry.get (), "B_NO_ID", invalid, invalid);
  {
    // The block has a lock of its own, and its fields are changed under that one, not under the
    // entry's.
    MutexLock lock (block->lock);
    // Frees the id and sets the pointer to null in one step, so the senders see an absent id and
    // not a dangling one.
    g_clear_pointer (&block->recording_id, g_free);
    block->file_size = G_MAXUINT64;
  }
  Recorder created ("NewRecordingBlock");
  Recorder finished ("FinishedRecordingBlock");

  recording_block_entry_send_event_new_recording_block (block);
  recording_block_entry_send_event_finished_recording_block (block);
  g_assert_true (event_recorder_wait (created.r, 1, 5000));
  g_assert_true (event_recorder_wait (finished.r, 1, 5000));

  // The two block events treat a missing id differently: "NA" when the block is new, "" when it is
  // finished. Both forms are pinned.
  g_assert_cmpstr (created.get ("RecordingId"), ==, "NA");
  g_assert_cmpstr (created.get ("StartTime"), ==, "");
  // Without a start time the directory part is empty, but the slash stays.
  g_assert_cmpstr (created.get ("RecordingBlockPath"), ==, "/B_NO_ID");
  g_assert_cmpstr (finished.get ("RecordingId"), ==, "");
  g_assert_cmpstr (finished.get ("StopTime"), ==, "");
  // Printed as unsigned: the same bits read as a signed number would give "-1".
  g_assert_cmpstr (finished.get ("FileSize"), ==, "18446744073709551615");
}

// Valid times no text can express go out as "", like absent ones; GLib
// would give NULL, a five-digit year or a negative year for them.
void
test_times_without_text_are_empty ()
{
  // 253402300800 is the first second of the year 10000, one past the last time a four-digit year
  // can express. The other values lie much further out.
  const GTimeVal no_text[] = { { G_MAXLONG / 2, 0 },
                               { G_GINT64_CONSTANT (253402300800), 0 },
                               { G_GINT64_CONSTANT (67768036191676799), 999999 },
                               { G_MAXLONG, 999999 } };
  for (const GTimeVal &t : no_text) {
    g_test_message ("case: %ld s", t.tv_sec);
    // A new entry for each time, so nothing from the previous round can stand in for a value that
    // was not sent.
    GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_NO_TEXT", "vol-a", &t));
    {
      MutexLock lock (entry->lock);
      entry->stop_time = t;
    }
    // The block gets the same time as start and stop, so both block events are covered in one
    // round.
    RecordingBlockEntry *block = listed_block (entry.get (), "B_NO_TEXT", t, t);
    // The recorders are local to the round: waiting for one event means this round's event, not
    // one left from the last.
    Recorder create ("CreateRecording");
    Recorder started ("StartedRecording");
    Recorder finished ("FinishedRecording");
    Recorder block_created ("NewRecordingBlock");
    Recorder block_finished ("FinishedRecordingBlock");

    recording_entry_send_event_create_recording (entry.get ());
    recording_entry_send_event_started_recording (entry.get ());
    recording_entry_send_event_finished_recording (entry.get ());
    recording_block_entry_send_event_new_recording_block (block);
    recording_block_entry_send_event_finished_recording_block (block);
    // Waits for the five events before reading any of them, since the reads below take index 0 of
    // each recorder.
    for (Recorder *r : { &create, &started, &finished, &block_created, &block_finished })
      g_assert_true (event_recorder_wait (r->r, 1, 5000));

    g_assert_cmpstr (create.get ("StartTime"), ==, "");
    g_assert_cmpstr (started.get ("StartTime"), ==, "");
    g_assert_cmpstr (finished.get ("StopTime"), ==, "");
    g_assert_cmpstr (block_created.get ("StartTime"), ==, "");
    g_assert_cmpstr (block_finished.get ("StopTime"), ==, "");
    // Just the time is dropped: the event itself still goes out with its other values.
    g_assert_cmpstr (block_finished.get ("RecordingBlockId"), ==, "B_NO_TEXT");
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  // Set before any time is handled, so that a conversion to local time gives the same result on
  // each machine. The expected block directory contains an hour.
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);
  // Comes before the tests and also runs in the child processes of the unknown-index test, which
  // go through main as well.
  rec_indexer_start_event_server ();

  g_test_add_func ("/events/properties-in-order", test_event_properties);
  g_test_add_func ("/events/declarations-key-by-key", test_declarations);
  g_test_add_func ("/events/get-event-carries-fixed-values", test_get_event_each_index);
  g_test_add_func ("/events/get-event-unknown-index-is-fatal", test_get_event_unknown_index);
  g_test_add_func ("/events/prepare-fails-sends-nothing", test_prepare_fails_sends_nothing);
  g_test_add_func ("/events/recording-absent-texts", test_recording_events_with_absent_texts);
  g_test_add_func ("/events/recording-texts", test_recording_events_with_texts);
  g_test_add_func ("/events/stream-properties-texts", test_stream_events);
  g_test_add_func ("/events/block-values", test_block_events);
  g_test_add_func ("/events/block-absent-values", test_block_event_without_recording_id);
  g_test_add_func ("/events/times-without-text-are-empty", test_times_without_text_are_empty);

  // The result is kept so that the server can be stopped after the last test and before the
  // process ends.
  int rc = g_test_run ();
  rec_indexer_stop_event_server ();
  return rc;
}
