// SPDX-License-Identifier: LGPL-2.1-or-later
// The library frame and the producer's recording and notification calls:
// start-up and tear-down as the stand-ins see them, calls outside that
// span, the recording rules, full paths, stop-callback bookkeeping and stop
// handlers that call back into the library.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr_control.h>

#include "api/api_private.h"
#include "cache/cache_private.h"
#include "indexer_double.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"

namespace {

const GTimeVal START = { 1451608200, 0 };  // 2016-01-01T00:30:00Z, block directory 20160101_00
// One minute after START and still inside hour 00, so a recording from START to STOP stays within
// one hour directory.
const GTimeVal STOP = { 1451608260, 0 };
// Upper bound in milliseconds for waiting on the storage side. Running out of time fails the
// assertion around the wait instead of hanging the test program.
constexpr guint WAIT_MS = 10000;

// Both globals are set in main after the subprocess check, so they stay null in the child
// processes of the two lifecycle tests. Code that runs in those children must not use them, nor
// the helpers volume_id and new_recording that depend on them.
IndexerDouble *indexer;
TestVolume *volume;

const gchar *
volume_id ()
{
  return test_volume_storage_id (volume);
}

RecordingEntryCache *
cache ()
{
  return rec_indexer_library_cache ();
}

// Creates a recording at START on the shared volume and fails the test if that is refused. The
// caller owns the returned reference and must unref it. Leaving out the group id makes a single
// recording, which the library also puts in its cache.
RecordingEntry *
new_recording (const gchar *recording_id, const gchar *group_id = nullptr)
{
  RecordingEntry *entry =
      rec_indexer_new_recording_with_group (group_id, recording_id, volume_id (), &START);
  g_assert_nonnull (entry);
  return entry;
}

// Every pattern matches a line of @log, in this order (other lines may
// stand between them).
void
assert_log_order (gchar **log, std::initializer_list<const gchar *> patterns)
{
  // The cursor moves only forward and steps past each match, so one log line cannot satisfy two
  // patterns. Three "unsubscribe *" patterns in a row therefore need three separate lines.
  gchar **line = log;
  for (const gchar *pattern : patterns) {
    while (*line != nullptr && !g_pattern_match_simple (pattern, *line))
      line++;
    if (*line == nullptr) {
      GCharPtr all (g_strjoinv ("\n", log));
      // g_error aborts the process, so the increment below is never reached with the cursor on the
      // terminating null.
      g_error ("'%s' not found in order in:\n%s", pattern, all.get ());
    }
    line++;
  }
}

// Looks for a match at any position, for lines whose place in the log does not matter.
bool
log_has (gchar **log, const gchar *pattern)
{
  for (gchar **line = log; *line != nullptr; line++)
    if (g_pattern_match_simple (pattern, *line))
      return true;
  return false;
}

// Does nothing, because it is handed only to a registration that is expected to be refused. The
// same goes for ignore_stop below.
void
ignore_storage (VolumeManager *, const gchar *, gboolean, gpointer)
{
}

void
ignore_stop (RecordingEntry *, const gchar *, gpointer)
{
}

// ---------------------------------------------------------------------

void
test_init_and_cleanup_order ()
{
  // The parent process has the library running from main on, so bringing it up and down here would
  // disturb the other tests. The parent branch reruns this same test path in a child with a limit
  // of 30 seconds and checks its exit. In the child g_test_subprocess() is true, so it skips this
  // branch and runs the body.
  if (!g_test_subprocess ()) {
    g_test_trap_subprocess (nullptr, 30 * G_USEC_PER_SEC, (GTestSubprocessFlags) 0);
    g_test_trap_assert_passed ();
    return;
  }
  // The logs are emptied before the start-up so that the first storage line, checked by index
  // below, comes from rec_indexer_init.
  storage_stand_in_clear_call_log ();
  event_stand_in_clear_call_log ();
  g_assert_true (rec_indexer_init ());
  g_assert_nonnull (rec_indexer_library_volume_manager ());
  g_assert_true (volume_manager () == rec_indexer_library_volume_manager ());
  g_assert_nonnull (rec_indexer_library_cache ());

  GStrvPtr storage_log (storage_stand_in_call_log ());
  g_assert_cmpstr (storage_log.get ()[0], ==, "init");
  GStrvPtr event_log (event_stand_in_call_log ());
  // The expected order is the event producer first, then the volume manager's consumer with its
  // one subscription, then the indexer's consumer with three. The teardown check further down
  // relies on the same counts of subscriptions.
  assert_log_order (event_log.get (),
                    { "producer_new LIB_INDEXER", "consumer_new Volume Manager Event Listener",
                      "subscribe * Category=Storage,EventName=StorageStatus",
                      "consumer_new Recording Indexer listener",
                      "subscribe * Category=RecordingIndexer,EventName=DeletedRecording",
                      "subscribe * Category=RecordingIndexer,EventName=DeletedRecordingBlock",
                      "subscribe * Category=RecordingIndexer,EventName=DeletedRecordingGroup" });

  // The process names itself with its id towards the storage manager.
  TestVolume *own = test_volume_new ("lifecycle-volume");
  // The setup line can be looked for only once the storage side has nothing left to do; reading
  // the log earlier could miss it.
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  // In a GLib pattern only * and ? are special, so the final dot stands for itself. The whole line
  // must match, with this process's own id in it.
  GCharPtr setup (g_strdup_printf ("setup lifecycle-volume %ld .", (long) getpid ()));
  storage_log.reset (storage_stand_in_call_log ());
  g_assert_true (log_has (storage_log.get (), setup.get ()));
  test_volume_free (own);

  // From here on the logs hold just what rec_indexer_cleanup causes, which lets the checks below
  // speak about its first and last actions.
  storage_stand_in_clear_call_log ();
  event_stand_in_clear_call_log ();
  g_assert_true (rec_indexer_cleanup ());
  g_assert_null (rec_indexer_library_volume_manager ());
  g_assert_null (rec_indexer_library_cache ());
  g_assert_null (volume_manager ());

  event_log.reset (event_stand_in_call_log ());
  // The producer goes first, then the consumers in the reverse of their creation. Three
  // unsubscribes come before the indexer listener is freed and one more before the volume
  // manager's listener is, so no consumer is freed ahead of its subscriptions.
  assert_log_order (event_log.get (),
                    { "producer_free LIB_INDEXER", "unsubscribe *", "unsubscribe *",
                      "unsubscribe *", "consumer_free Recording Indexer listener", "unsubscribe *",
                      "consumer_free Volume Manager Event Listener" });
  storage_log.reset (storage_stand_in_call_log ());
  guint n = g_strv_length (storage_log.get ());
  // Guards the index below: with an empty log the unsigned n - 1 would wrap around to a huge
  // value.
  g_assert_cmpuint (n, >, 0);
  g_assert_cmpstr (storage_log.get ()[n - 1], ==, "uninit");
}

// Before rec_indexer_init and after rec_indexer_cleanup, the calls that
// need the library's objects refuse; the rest keeps working.
void
assert_calls_refused ()
{
  // Built with the entry's own constructor, which works without the library's objects. The calls
  // below thus get a real entry, and their refusal is due to the missing library and not to a bad
  // argument.
  RecordingEntry *entry = recording_entry_new ("REC_OUTSIDE", "nowhere", &START);

  // Under g_test_init an unexpected critical message aborts the program. Each expectation must be
  // registered before the call that logs it, and the messages must then come in the order in which
  // they were registered.
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_volume_manager != NULL*");
  g_assert_null (rec_indexer_new_recording ("REC_OUTSIDE", "nowhere", &START));
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_volume_manager != NULL*");
  g_assert_cmpuint (rec_indexer_add_storage_full_callback (ignore_storage, nullptr), ==, 0);
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_volume_manager != NULL*");
  rec_indexer_remove_storage_callback (1);
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_cache != NULL*");
  g_assert_cmpuint (rec_indexer_add_recording_entry_stop_recording_callback (entry, ignore_stop,
                                                                             nullptr, nullptr),
                    ==, 0);
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_cache != NULL*");
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, 1);
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*library_cache != NULL*");
  g_assert_false (rec_indexer_set_recording_block_stop_time (entry, "BLOCK", &STOP));
  g_test_assert_expected_messages ();
  // The refused registration must leave the entry as it was. A count raised without a connected
  // handler would make the recording look as if someone still listened to it.
  g_assert_cmpint (entry->stop_callback_count, ==, 0);

  // These calls need no library object. They must answer quietly, since no message is expected any
  // more and a critical or warning here would end the test.
  g_assert_true (rec_indexer_valid_time (START));
  g_assert_false (rec_indexer_is_writable ("nowhere"));
  g_assert_null (rec_indexer_get_mount_path ("nowhere"));
  g_object_unref (entry);
}

void
test_calls_outside_lifetime ()
{
  if (!g_test_subprocess ()) {
    g_test_trap_subprocess (nullptr, 30 * G_USEC_PER_SEC, (GTestSubprocessFlags) 0);
    g_test_trap_assert_passed ();
    return;
  }
  // The same checks run twice, before the first start and after a complete start and stop. The
  // second run shows that cleanup brings the library back to the refusing state and leaves no
  // dangling object behind.
  assert_calls_refused ();
  g_assert_true (rec_indexer_init ());
  g_assert_true (rec_indexer_cleanup ());
  assert_calls_refused ();
}

// ---------------------------------------------------------------------

void
test_new_recording_rules ()
{
  // Not listed, hence not usable; the refusal says so.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Could not create recording 'REC_NOWHERE' on storage 'nowhere': "
                         "the storage is not usable*");
  g_assert_null (rec_indexer_new_recording ("REC_NOWHERE", "nowhere", &START));
  g_test_assert_expected_messages ();
  g_assert_false (cache_holds_recording (cache (), "REC_NOWHERE"));

  // An id that would leave its directory: refused by the entry, nothing cached.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, "*");
  g_assert_null (rec_indexer_new_recording ("../escape", volume_id (), &START));
  g_test_assert_expected_messages ();
  g_assert_false (cache_holds_recording (cache (), "../escape"));

  // A start time no metafile can hold: refused, the warning names the id.
  GTimeVal no_text = { G_MAXLONG / 2, 0 };
  // With a 64-bit glong this is about 4.6e18 seconds. It passes rec_indexer_valid_time, as it is
  // not negative and its microseconds are 0, but it lies far beyond LAST_SECOND_WITH_TEXT
  // (253402300799), so time_has_text() is false. The case thus covers valid times that cannot be
  // written, as opposed to invalid ones.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Refusing start time of recording 'REC_NO_TEXT'*");
  g_assert_null (rec_indexer_new_recording ("REC_NO_TEXT", volume_id (), &no_text));
  g_test_assert_expected_messages ();

  // A group member is not cached, a single recording is.
  RecordingEntry *member = new_recording ("REC_MEMBER", "GROUP_NEW");
  // Neither the recording id nor the group id may appear in the cache, so creating a member does
  // not create a group entry as a side effect.
  g_assert_false (cache_holds_recording (cache (), "REC_MEMBER"));
  g_assert_false (cache_holds_group (cache (), "GROUP_NEW"));
  RecordingEntry *single = new_recording ("REC_SINGLE");
  g_assert_true (cache_holds_recording (cache (), "REC_SINGLE"));
  // No setter has been called on this entry yet, so the metafile on disk must come from the
  // creation itself.
  GCharPtr metafile (rec_indexer_get_recording_metafile_filename (single));
  g_assert_true (g_file_test (metafile.get (), G_FILE_TEST_IS_REGULAR));

  // A derived id.
  RecordingEntry *derived = rec_indexer_new_recording (nullptr, volume_id (), &START);
  g_assert_nonnull (derived);
  // The prefix is START as local date and time. It reads 00:30:00 because main sets the zone to
  // UTC; in another zone the same seconds would give other digits. What follows the prefix is left
  // open.
  g_assert_true (g_str_has_prefix (derived->recording_id, "20160101_003000_"));
  g_assert_true (cache_holds_recording (cache (), derived->recording_id));

  GCharPtr fresh (rec_indexer_get_new_recording_id ());
  // This id takes no time argument, so there is no fixed prefix to compare with. Only the length
  // is checked: 8 digits of date, 6 of time, at least 4 more and two underscores make 20
  // characters.
  g_assert_cmpuint (strlen (fresh.get ()), >=, strlen ("20160101_003000_0000"));
  g_object_unref (derived);
  g_object_unref (single);
  g_object_unref (member);
}

void
test_setters_send_their_events ()
{
  RecordingEntry *entry = new_recording ("REC_EVENTS");
  EventRecorder *events =
      event_recorder_new ("Category", "Recording", "RecordingId", "REC_EVENTS", nullptr);

  g_assert_true (rec_indexer_add_source (entry, "camera 1"));
  g_assert_true (rec_indexer_add_trigger_data (entry, "motion", "window 1", "start"));
  g_assert_true (rec_indexer_add_video_stream_properties (entry, "h264", 1920, 1080, 30, 1));
  // A recording accepts one set of video properties. The second is refused although each value
  // except the last differs, and the refusal must not send an event. The audio properties below
  // follow the same rule.
  g_assert_false (rec_indexer_add_video_stream_properties (entry, "h265", 640, 480, 25, 1));
  g_assert_true (rec_indexer_add_audio_stream_properties (entry, "aac", 64000, 48000));
  g_assert_false (rec_indexer_add_audio_stream_properties (entry, "aac", 32000, 16000));
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &STOP));
  // Events are delivered asynchronously, so the recorder's count is reliable only after a flush.
  event_stand_in_flush ();

  static const gchar *expected[] = { "CreateRecording", "StartedRecording", "AddRecordingStream",
                                     "AddRecordingStream", "FinishedRecording" };
  // The exact count matters as much as the order. Two accepted streams give two AddRecordingStream
  // events; the two refused ones would raise the total to seven if they were announced as well.
  g_assert_cmpuint (event_recorder_count (events), ==, G_N_ELEMENTS (expected));
  for (guint i = 0; i < G_N_ELEMENTS (expected); i++)
    g_assert_cmpstr (event_recorder_get_value (events, i, "EventName"), ==, expected[i]);
  g_assert_cmpstr (event_recorder_get_value (events, 2, "StreamIdentifier"), ==, "video");
  g_assert_cmpstr (event_recorder_get_value (events, 3, "StreamIdentifier"), ==, "audio");

  GTimeVal start, stop;
  g_assert_true (rec_indexer_get_start_stop_times (entry, &start, &stop));
  g_assert_cmpint (stop.tv_sec, ==, STOP.tv_sec);
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*entry != NULL*");
  g_assert_false (rec_indexer_get_start_stop_times (nullptr, &start, &stop));
  // One of the two output pointers may be null, as the test of deleted recordings uses it, but a
  // call that asks for neither time is treated as a programming error.
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                         "*start_time != NULL || stop_time != NULL*");
  g_assert_false (rec_indexer_get_start_stop_times (entry, nullptr, nullptr));
  g_test_assert_expected_messages ();

  event_recorder_free (events);
  g_object_unref (entry);
}

void
test_deleted_recording_ignores_stop_times ()
{
  RecordingEntry *entry = new_recording ("REC_DELETED");
  GCharPtr block_id (rec_indexer_get_new_recording_block (entry, &START));
  g_assert_nonnull (block_id);
  event_stand_in_flush ();  // the new block's event is not one of those counted
  EventRecorder *events =
      event_recorder_new ("Category", "Recording", "RecordingId", "REC_DELETED", nullptr);
  recording_entry_set_deleted (entry);

  // On a deleted entry both setters report success and yet change nothing, so a caller that is
  // just finishing its recording sees no failure. The checks below show the missing effect: no
  // event, no metafile path, and a stop time that is still invalid.
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &STOP));
  g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block_id.get (), &STOP));
  g_assert_null (rec_indexer_get_recording_metafile_filename (entry));
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (events), ==, 0);
  GTimeVal stop;
  g_assert_true (rec_indexer_get_start_stop_times (entry, nullptr, &stop));
  g_assert_false (rec_indexer_valid_time (stop));

  event_recorder_free (events);
  g_object_unref (entry);
}

void
test_full_paths ()
{
  RecordingEntry *entry = new_recording ("REC_PATHS");
  GCharPtr block_id (rec_indexer_get_new_recording_block (entry, &START));
  const gchar *mount = test_volume_mount_path (volume);

  GCharPtr metafile (rec_indexer_get_recording_metafile_filename (entry));
  // The directory comes from the start time, date first and then hour. START at 00:30 on
  // 2016-01-01 gives 20160101/00, followed by the recording id.
  GCharPtr expected (g_strdup_printf ("%s/20160101/00/REC_PATHS/recording.xml", mount));
  g_assert_cmpstr (metafile.get (), ==, expected.get ());
  g_assert_true (g_file_test (metafile.get (), G_FILE_TEST_IS_REGULAR));

  GCharPtr block_file (rec_indexer_get_recording_block_filename (entry, block_id.get ()));
  // A block lies one level deeper than the recording's metafile, in a directory named from date
  // and hour together. For START that is 20160101_00 below REC_PATHS.
  expected.reset (
      g_strdup_printf ("%s/20160101/00/REC_PATHS/20160101_00/%s", mount, block_id.get ()));
  g_assert_cmpstr (block_file.get (), ==, expected.get ());
  // The library returns the block's name without an extension; the block's metafile is the same
  // path with .xml added.
  GCharPtr block_metafile (g_strconcat (block_file.get (), ".xml", nullptr));
  g_assert_true (g_file_test (block_metafile.get (), G_FILE_TEST_IS_REGULAR));

  // A block the entry does not hold.
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*block_entry*");
  g_assert_null (rec_indexer_get_recording_block_filename (entry, "NO_SUCH_BLOCK"));
  g_test_assert_expected_messages ();

  // A volume the volume manager does not list.
  g_assert_true (rec_indexer_add_storage (entry, "nowhere"));
  // The entry accepts the new storage id without checking it. The path is then null because no
  // mount path can be found for that id, and this is not reported as a critical message.
  g_assert_null (rec_indexer_get_recording_metafile_filename (entry));
  g_object_unref (entry);
}

void
test_group_step_of_block_stop_time ()
{
  // Two entries share one recording id here. The member is the one the producer writes to; the
  // second plays the cached entry of the whole group and gets a copy of the same block by hand.
  // Setting the block's stop time through the member must reach that copy too.
  RecordingEntry *member = new_recording ("REC_OF_GROUP", "GROUP_STEP");
  GCharPtr block_id (rec_indexer_get_new_recording_block (member, &START));
  RecordingEntry *group = recording_entry_new ("REC_OF_GROUP", volume_id (), &START);
  recording_entry_add_to_recording_group (group, "GROUP_STEP");
  {
    // The same value rec_indexer_set_invalid_time() writes. It marks the block as still being
    // recorded, so the valid stop time read back later can only come from the call under test.
    GTimeVal invalid = { -1, -1 };
    GCharPtr block_path (g_strdup_printf ("20160101_00/%s", block_id.get ()));
    // The _locked function expects its caller to hold the entry's lock. The inner scope ends right
    // after it, so the lock is free again before the entry goes into the cache.
    MutexLock lock (group->lock);
    recording_entry_new_block_full_locked (group, "REC_OF_GROUP", "20160101/00/REC_OF_GROUP",
                                           block_id.get (), nullptr, block_path.get (), &START,
                                           &invalid);
  }
  recording_entry_cache_insert (cache (), group);
  // The filter names the block and not the entry, so an event sent for the group's copy would be
  // counted as well. A count of exactly one therefore proves that the group step is silent.
  EventRecorder *events =
      event_recorder_new ("Category", "Recording", "EventName", "FinishedRecordingBlock",
                          "RecordingBlockId", block_id.get (), nullptr);

  g_assert_true (rec_indexer_set_recording_block_stop_time (member, block_id.get (), &STOP));

  GTimeVal start, stop;
  g_assert_true (recording_entry_get_recording_block_times (group, block_id.get (), &start, &stop));
  g_assert_cmpint (stop.tv_sec, ==, STOP.tv_sec);
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (events), ==, 1);  // the member's only
  // An unknown block is refused before the group step.
  g_assert_false (rec_indexer_set_recording_block_stop_time (member, "NO_SUCH_BLOCK", &STOP));

  event_recorder_free (events);
  // The entry was put into the cache by hand and has to be taken out by hand, or the group would
  // still be there for the tests that follow.
  recording_entry_cache_remove (cache (), group);
  g_object_unref (group);
  g_object_unref (member);
}

// Walks a group entry with an iterator, over and over, until told to stop:
// every step onto a block of the other member renames the entry.
struct GroupWalker {
  RecordingEntry *group;
  // Written by the test's own thread and read by both walkers, through the g_atomic_int functions,
  // since no lock covers it.
  gint stop;
};

gpointer
walk_group_until_stopped (gpointer data)
{
  auto *walker = static_cast<GroupWalker *> (data);
  while (!g_atomic_int_get (&walker->stop)) {
    RecordingEntryBlockIter *iter =
        rec_indexer_recording_block_iter_new_by_absolute_time (walker->group, &START);
    // A nonzero result from the iterator ends the walk, and the outer loop then starts a new one
    // at START. The flag is tested on each step too, so the threads can be joined without waiting
    // for a walk over the 200 blocks to finish.
    while (!g_atomic_int_get (&walker->stop)
           && !rec_indexer_recording_block_iter_next (walker->group, iter)) {
    }
    rec_indexer_recording_block_iter_free (walker->group, iter);
  }
  return nullptr;
}

// A block's full path joins the directory of that block's own member,
// also while other threads step iterators over the group and so rename
// it to the other member between any two of its locks.
void
test_group_block_filename_while_walking ()
{
  struct Member {
    const gchar *recording_id;
    const gchar *recording_path;
    const gchar *block_directory;
  } members[] = {
    { "MEMBER_1", "20160101/00/MEMBER_1", "20160101_00" },
    { "MEMBER_2", "20160101/01/MEMBER_2", "20160101_01" },
  };
  constexpr guint BLOCKS = 200;
  GObjectPtr<RecordingEntry> group (recording_entry_new ("GROUP_WALKED", volume_id (), &START));
  recording_entry_add_to_recording_group (group.get (), "GROUP_WALKED");
  std::vector<std::string> ids, expected;
  for (guint i = 0; i < BLOCKS; i++) {
    // Even blocks belong to MEMBER_1 and odd ones to MEMBER_2, so each step to the next block
    // crosses to the other member. This makes the walkers rename the entry as often as possible.
    const Member &m = members[i % 2];
    ids.push_back (std::string (m.recording_id) + "_B" + std::to_string (i));
    GCharPtr block_path (g_strdup_printf ("%s/%s", m.block_directory, ids[i].c_str ()));
    // Block i starts 10 * i seconds after START and lasts 10 seconds, so the blocks join without
    // gaps; block 3, for instance, runs from 30 to 40 seconds. The last one, block 199, ends 2000
    // seconds after START.
    GTimeVal start = { START.tv_sec + 10 * (glong) i, 0 };
    GTimeVal stop = { start.tv_sec + 10, 0 };
    {
      MutexLock lock (group->lock);
      recording_entry_new_block_full_locked (group.get (), m.recording_id, m.recording_path,
                                             ids[i].c_str (), nullptr, block_path.get (), &start,
                                             &stop);
    }
    expected.push_back (std::string (test_volume_mount_path (volume)) + "/" + m.recording_path + "/"
                        + block_path.get ());
  }
  // Nothing more in the indexer: each walk ends with the blocks in memory.
  indexer_double_reply (indexer, "GetRecordingGroupBlocksInformationAfterTime",
                        g_variant_new_parsed ("(@a(sssssssss) [],)"));

  // Lives on this stack frame and is shared by both threads, so they must be joined before the
  // function returns.
  GroupWalker walker = { group.get (), 0 };
  GThread *walkers[] = {
    g_thread_new ("walker-1", walk_group_until_stopped, &walker),
    g_thread_new ("walker-2", walk_group_until_stopped, &walker),
  };
  guint mismatches = 0;
  // With 200 blocks, 4000 rounds ask for each block's path 20 times while the walkers run.
  for (guint round = 0; round < 4000; round++) {
    guint i = round % BLOCKS;
    GCharPtr path (rec_indexer_get_recording_block_filename (group.get (), ids[i].c_str ()));
    // Mismatches are counted rather than asserted, so that the walkers are stopped and joined
    // before the test can fail. The increment is reached only on a mismatch, and just the first
    // one is printed.
    if (g_strcmp0 (path.get (), expected[i].c_str ()) != 0 && mismatches++ == 0)
      g_test_message ("block %s: got '%s', expected '%s'", ids[i].c_str (), path.get (),
                      expected[i].c_str ());
  }
  g_atomic_int_set (&walker.stop, 1);
  for (GThread *thread : walkers)
    g_thread_join (thread);
  // The canned reply is dropped after the joins, because a walker still running would otherwise
  // lose the answer that ends its walk.
  indexer_double_reset (indexer);
  g_assert_cmpuint (mismatches, ==, 0);
}

void
test_recording_remove ()
{
  GError *error = nullptr;
  // A null id is turned down locally with an error set. The call count of 0 below confirms that
  // the service was not asked.
  g_assert_false (rec_indexer_recording_remove (nullptr, &error));
  g_assert_error (error, RECORDING_ENTRY_CACHE_ERROR, 0);
  g_assert_cmpstr (g_quark_to_string (error->domain), ==, "RecordingEntryCacheError");
  g_assert_cmpstr (error->message, ==, "Failed to remove recording because recording_id is NULL.");
  g_clear_error (&error);
  g_assert_cmpuint (indexer_double_call_count (indexer, "RemoveRecording"), ==, 0);

  // The service refuses: its error comes back, the local drop stays.
  RecordingEntry *entry = new_recording ("REC_REMOVE_FAILS");
  indexer_double_reply_error (indexer, "RemoveRecording", "database is busy");
  g_assert_false (rec_indexer_recording_remove ("REC_REMOVE_FAILS", &error));
  g_assert_nonnull (error);
  // Searches for the service's words anywhere in the message, so text added around them on the way
  // does not matter.
  g_assert_nonnull (strstr (error->message, "database is busy"));
  g_clear_error (&error);
  g_assert_cmpuint (indexer_double_call_count (indexer, "RemoveRecording"), ==, 1);
  // Readable because the test still holds its own reference; the cache has already let go of the
  // entry. The recording counts as deleted in this process even though the service has refused to
  // remove it.
  g_assert_true (entry->deleted);
  g_assert_false (cache_holds_recording (cache (), "REC_REMOVE_FAILS"));
  g_assert_null (rec_indexer_get_recording_metafile_filename (entry));
  indexer_double_reset (indexer);
  g_object_unref (entry);
}

// ---------------------------------------------------------------------

// What storage handlers saw for one volume.
struct StorageLog {
  const gchar *storage_id;
  std::vector<std::pair<std::string, bool>> calls;
};

// The signals report on any volume, so calls for other volumes are dropped here. The gboolean is
// reduced to true or false, as any nonzero value means true.
void
record_storage (VolumeManager *, const gchar *storage_id, gboolean value, gpointer data)
{
  auto *log = static_cast<StorageLog *> (data);
  if (g_strcmp0 (storage_id, log->storage_id) == 0)
    log->calls.emplace_back (storage_id, value != FALSE);
}

// Compares the whole history and not just the latest call. Repeating the same list after a handler
// was removed thus proves that nothing further arrived.
void
assert_calls (const StorageLog &log, std::initializer_list<bool> values)
{
  g_assert_cmpuint (log.calls.size (), ==, values.size ());
  guint i = 0;
  for (bool value : values) {
    g_assert_cmpstr (log.calls[i].first.c_str (), ==, log.storage_id);
    g_assert_true (log.calls[i].second == value);
    i++;
  }
}

void
test_storage_callbacks ()
{
  TestVolume *full_volume = test_volume_new ("api-full-volume");
  const gchar *id = test_volume_storage_id (full_volume);
  StorageLog full = { id, {} }, writable = { id, {} }, database = { id, {} };
  gulong full_id = rec_indexer_add_storage_full_callback (record_storage, &full);
  gulong writable_id = rec_indexer_add_storage_writable_callback (record_storage, &writable);
  gulong database_id =
      rec_indexer_database_availability_change_callback (record_storage, &database);
  g_assert_cmpuint (full_id, !=, 0);

  // One change of state sends two signals with opposite values: full becomes true and writable
  // becomes false.
  test_volume_set_full (full_volume, TRUE);
  assert_calls (full, { true });
  assert_calls (writable, { false });
  test_send_indexer_status ("Active", id);
  event_stand_in_flush ();
  assert_calls (database, { true });

  // Usable, but not writable: no recording is made on it, and the refusal
  // says why.
  std::string refusal = std::string ("Could not create recording 'REC_ON_FULL' on storage '") + id
                        + "': * is not writable*";
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, refusal.c_str ());
  g_assert_null (rec_indexer_new_recording ("REC_ON_FULL", id, &START));
  g_test_assert_expected_messages ();
  g_assert_false (cache_holds_recording (cache (), "REC_ON_FULL"));

  // Either remove function disconnects either kind of id.
  rec_indexer_remove_database_callback (writable_id);
  rec_indexer_remove_storage_callback (database_id);
  rec_indexer_remove_storage_callback (full_id);
  // Both changes would have reached the three handlers if they were still connected. The unchanged
  // lists below show that each id was disconnected, also where the remove function of the other
  // kind was used.
  test_volume_set_full (full_volume, FALSE);
  test_send_indexer_status ("Paused", nullptr);
  event_stand_in_flush ();
  assert_calls (full, { true });
  assert_calls (writable, { false });
  assert_calls (database, { true });
  test_volume_free (full_volume);
}

// Counts the releases of one volume since the storage log was last cleared. It waits for the
// storage side to become idle first, so a release still under way is included and a result of 0
// can be relied on.
guint
release_count (const gchar *storage_id)
{
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  GStrvPtr log (storage_stand_in_call_log ());
  GCharPtr pattern (g_strdup_printf ("release %s *", storage_id));
  guint n = 0;
  for (gchar **line = log.get (); *line != nullptr; line++)
    if (g_pattern_match_simple (pattern.get (), *line))
      n++;
  return n;
}

struct StopCount {
  guint calls;
  std::string reason;
};

void
count_stop (RecordingEntry *, const gchar *reason, gpointer data)
{
  auto *count = static_cast<StopCount *> (data);
  count->calls++;
  count->reason = reason;
}

// The volume stays in use while any cached recording on it has a stop
// handler; it is released when the last one goes.
void
test_stop_callback_bookkeeping ()
{
  TestVolume *usage_volume = test_volume_new ("api-usage-volume");
  const gchar *id = test_volume_storage_id (usage_volume);
  RecordingEntry *first = rec_indexer_new_recording ("REC_USES_1", id, &START);
  RecordingEntry *second = rec_indexer_new_recording ("REC_USES_2", id, &START);
  RecordingEntry *unheld = rec_indexer_new_recording ("REC_UNHELD", id, &START);
  g_assert_true (first != nullptr && second != nullptr && unheld != nullptr);
  // From here on only the cache keeps this recording. It has no stop handler and no outside
  // holder, which makes it the one to be dropped when the volume is released.
  g_object_unref (unheld);

  StopCount stops_first = {}, stops_second = {};
  // Both handlers of the first recording count into the same record, so a single stop adds 2
  // there. The second recording has one handler, which brings the volume to three users in total.
  gulong first_a = rec_indexer_add_recording_entry_stop_recording_callback (first, count_stop,
                                                                            &stops_first, nullptr);
  gulong first_b = rec_indexer_add_recording_entry_stop_recording_callback (first, count_stop,
                                                                            &stops_first, nullptr);
  gulong second_a = rec_indexer_add_recording_entry_stop_recording_callback (
      second, count_stop, &stops_second, nullptr);
  g_assert_cmpint (first->stop_callback_count, ==, 2);
  storage_stand_in_clear_call_log ();

  // The volume goes while in use: the recordings are told, the volume waits.
  TestStorageStatus status = test_volume_status (usage_volume);
  // Only the availability changes in the volume's current status; the rest is sent as it was.
  status.available = "No";
  test_send_storage_status (&status);
  event_stand_in_flush ();
  g_assert_cmpuint (stops_first.calls, ==, 2);
  g_assert_cmpstr (stops_first.reason.c_str (), ==, "immediate");
  g_assert_cmpuint (stops_second.calls, ==, 1);
  g_assert_cmpuint (release_count (id), ==, 0);

  // The handlers go one at a time, and the release count stays 0, 0 and then becomes 1. Counting
  // handlers per recording is not enough: the first recording has none left after two removals
  // while the second still keeps the volume in use.
  rec_indexer_remove_recording_entry_stop_recording_callback (first, first_a);
  g_assert_cmpuint (release_count (id), ==, 0);
  rec_indexer_remove_recording_entry_stop_recording_callback (first, first_b);
  g_assert_cmpint (first->stop_callback_count, ==, 0);
  g_assert_cmpuint (release_count (id), ==, 0);  // the second still listens
  // The recording nobody holds stays in the cache as long as the volume waits for its last user;
  // it goes together with the release.
  g_assert_true (cache_holds_recording (cache (), "REC_UNHELD"));

  rec_indexer_remove_recording_entry_stop_recording_callback (second, second_a);
  g_assert_cmpuint (release_count (id), ==, 1);
  // Entries nobody holds on the vanished volume go at once; held ones stay.
  g_assert_false (cache_holds_recording (cache (), "REC_UNHELD"));
  g_assert_true (cache_holds_recording (cache (), "REC_USES_1"));
  g_assert_true (cache_holds_recording (cache (), "REC_USES_2"));

  recording_entry_cache_remove (cache (), first);
  recording_entry_cache_remove (cache (), second);
  g_object_unref (first);
  g_object_unref (second);
  test_volume_free (usage_volume);
}

struct ComebackOrder {
  const char *storage_id;
  bool back_before_last_user_leaves;
  // Expected number of releases: 0 if the volume is back before its last user leaves, as there is
  // then nothing to give up, and 1 if the user leaves while the volume is away.
  guint releases;
};

// A volume that goes while a recording uses it and comes back is a healthy
// volume again, whichever happens first: its return, or the last user's
// leaving (which releases it). New recordings are made on it and their
// metafiles written, with no further status event.
void
test_volume_back_stays_usable ()
{
  const ComebackOrder orders[] = {
    { "api-back-early", true, 0 },
    { "api-back-late", false, 1 },
  };
  for (const ComebackOrder &order : orders) {
    // This name hides the shared global volume, so each round works on a fresh volume of its own.
    TestVolume *volume = test_volume_new (order.storage_id);
    const gchar *id = test_volume_storage_id (volume);
    RecordingEntry *user = rec_indexer_new_recording ("REC_LEAVES", id, &START);
    g_assert_nonnull (user);
    StopCount stops = {};
    gulong handler =
        rec_indexer_add_recording_entry_stop_recording_callback (user, count_stop, &stops, nullptr);
    storage_stand_in_clear_call_log ();

    TestStorageStatus status = test_volume_status (volume);
    status.available = "No";
    test_send_storage_status (&status);
    event_stand_in_flush ();
    g_assert_cmpuint (stops.calls, ==, 1);
    status.available = "Yes";
    if (order.back_before_last_user_leaves) {
      test_send_storage_status (&status);
      event_stand_in_flush ();
    }
    // This removal happens in both orders. Only the event that brings the volume back moves, to
    // just before it or just after it.
    rec_indexer_remove_recording_entry_stop_recording_callback (user, handler);
    if (!order.back_before_last_user_leaves) {
      test_send_storage_status (&status);
      event_stand_in_flush ();
    }
    g_assert_cmpuint (release_count (id), ==, order.releases);

    // Asked directly after the two steps, with no other event in between, so a state left over
    // from the disappearance would show up here.
    g_assert_true (rec_indexer_is_writable (id));
    RecordingEntry *next = rec_indexer_new_recording ("REC_AFTER_RETURN", id, &START);
    g_assert_nonnull (next);
    GCharPtr metafile (g_strdup_printf ("%s/%s/recording.xml", test_volume_mount_path (volume),
                                        recording_entry_get_base_path (next)));
    g_assert_true (g_file_test (metafile.get (), G_FILE_TEST_IS_REGULAR));

    // Both rounds use the same two recording ids. The entries must leave the cache here so that
    // the second round does not meet those of the first.
    recording_entry_cache_remove (cache (), user);
    recording_entry_cache_remove (cache (), next);
    g_object_unref (user);
    g_object_unref (next);
    test_volume_free (volume);
  }
}

// ---------------------------------------------------------------------

struct Reentry {
  gulong handler_id;
  gchar *recording_id;
  RecordingEntry *alive;  // weak pointer to the entry
  // Noted inside the handler, because by the time the test can look the entry may rightly be gone.
  bool was_alive;
  // Tells a lookup that returned null from a handler that never got past the lookup; found alone
  // is null in both cases.
  bool looked_up;
  RecordingEntry *found;
  std::string reason;
  guint calls;
};

// Removes its own stop callback and looks the recording up: both take the
// cache lock on the emitting thread.
void
reentering_stop (RecordingEntry *entry, const gchar *reason, gpointer data)
{
  auto *r = static_cast<Reentry *> (data);
  r->calls++;
  r->reason = reason;
  // GObject sets the weak pointer to null when the entry is disposed of, so equality shows that
  // the entry still lives while its handler runs. The recording id is checked as a field that
  // would be gone after cleanup.
  r->was_alive = r->alive == entry && entry->recording_id != nullptr;
  // Disconnects the handler that is running at this moment, so the emission has to survive losing
  // it. Without the removal a cached entry would not come back to a stop callback count of 0.
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, r->handler_id);
  // The lookup hands over a reference, which the test gives back after the checks.
  r->found = rec_indexer_get_recording (r->recording_id, nullptr);
  r->looked_up = true;
}

enum StopPath { STORAGE_LOSS, DELETION_EVENT, REMOVAL, STOP_ALL };

struct ReentryCase {
  StopPath path;
  const gchar *recording_id;
  const gchar *reason;
  // Losing the storage and stopping all recordings leave the entry in the cache, while a deletion
  // takes it out. This decides whether the handler's lookup is to find the entry.
  bool stays_cached;
};

void
trigger_stop (const ReentryCase &c)
{
  switch (c.path) {
  case STORAGE_LOSS:
    // Filling the volume triggers the stop. It is emptied again at once because the later cases
    // create their recordings on this same volume.
    test_volume_set_full (volume, TRUE);
    test_volume_set_full (volume, FALSE);
    break;
  case DELETION_EVENT: {
    // Plays the indexer service announcing a deletion. Category and event name are fixed in the
    // declaration; the recording id is declared as a key without a value and filled in for the
    // event.
    EventProducer *producer = event_producer_new ("indexer");
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", "RecordingIndexer", 4);
    event_declaration_add_key_value (d, "EventName", "DeletedRecording", 4);
    event_declaration_add_key (d, "RecordingId", 4);
    Event *event = event_producer_prepare_event (producer, event_producer_declare (producer, d));
    event_declaration_free (d);
    event_set_value (event, "RecordingId", c.recording_id);
    event_producer_send_event_async (producer, event);
    event_free (event);
    // The event was sent asynchronously, so it is flushed before the producer is freed. It also
    // makes sure the handler has run before the caller checks its record.
    event_stand_in_flush ();
    event_producer_free (producer);
    break;
  }
  case REMOVAL:
    g_assert_true (recording_entry_cache_recording_remove (cache (), c.recording_id, nullptr));
    break;
  case STOP_ALL:
    recording_entry_cache_stop_all_recordings (cache ());
    break;
  }
}

void
test_stop_handlers_may_call_back ()
{
  static const ReentryCase cases[] = {
    { STORAGE_LOSS, "REC_REENTER_STORAGE", "immediate", true },
    { DELETION_EVENT, "REC_REENTER_DELETED", "immediate", false },
    { REMOVAL, "REC_REENTER_REMOVED", "immediate", false },
    { STOP_ALL, "REC_REENTER_ALL", "immediate", true },
  };
  indexer_double_reply (indexer, "RemoveRecording", nullptr);
  // A lookup that misses the cache asks the service. The error makes it end in null instead of
  // bringing a deleted recording back.
  indexer_double_reply_error (indexer, "GetRecordingInformation", "no such recording");

  for (const ReentryCase &c : cases) {
    g_test_message ("recording %s", c.recording_id);
    Reentry r = {};
    r.recording_id = g_strdup (c.recording_id);
    RecordingEntry *entry = new_recording (c.recording_id);
    r.alive = entry;
    // The address of r.alive is registered with the entry, so r must stay in place until the entry
    // is gone. The last assertion of the round ensures that.
    g_object_add_weak_pointer (G_OBJECT (entry), (gpointer *) &r.alive);
    r.handler_id = rec_indexer_add_recording_entry_stop_recording_callback (entry, reentering_stop,
                                                                            &r, nullptr);
    g_assert_cmpint (entry->stop_callback_count, ==, 1);
    // The plain entry pointer must not be used after this, as the stop may free the object;
    // r.alive takes its place.
    g_object_unref (entry);  // the cache holds it alone now

    trigger_stop (c);

    g_assert_cmpuint (r.calls, ==, 1);
    g_assert_cmpstr (r.reason.c_str (), ==, c.reason);
    g_assert_true (r.was_alive);
    g_assert_true (r.looked_up);
    g_assert_true (cache_holds_recording (cache (), c.recording_id) == c.stays_cached);
    if (c.stays_cached) {
      g_assert_true (r.found == r.alive);
      g_assert_cmpint (r.alive->stop_callback_count, ==, 0);
      // The reference from the lookup keeps the entry valid during the removal from the cache. It
      // is given back afterwards and should be the last one.
      recording_entry_cache_remove (cache (), r.found);
      g_object_unref (r.found);
    } else {
      g_assert_null (r.found);
    }
    g_assert_null (r.alive);  // released once the emission was over
    g_free (r.recording_id);
  }
  indexer_double_reset (indexer);
}

}  // namespace

int
main (int argc, char **argv)
{
  // Directory names and derived ids follow the local zone, and the tests expect START to fall into
  // hour 00. Child processes run main again and so get the same zone.
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);

  g_test_add_func ("/api/lifecycle/init-and-cleanup-order", test_init_and_cleanup_order);
  g_test_add_func ("/api/lifecycle/calls-outside-lifetime-refused", test_calls_outside_lifetime);
  g_test_add_func ("/api/recording/new-recording-rules", test_new_recording_rules);
  g_test_add_func ("/api/recording/setters-send-their-events", test_setters_send_their_events);
  g_test_add_func ("/api/recording/deleted-ignores-stop-times",
                   test_deleted_recording_ignores_stop_times);
  g_test_add_func ("/api/recording/full-paths", test_full_paths);
  g_test_add_func ("/api/recording/group-step-of-block-stop-time",
                   test_group_step_of_block_stop_time);
  g_test_add_func ("/api/recording/group-block-filename-while-walking",
                   test_group_block_filename_while_walking);
  g_test_add_func ("/api/recording/remove-null-and-refused", test_recording_remove);
  g_test_add_func ("/api/notification/storage-callbacks", test_storage_callbacks);
  g_test_add_func ("/api/notification/stop-callback-bookkeeping", test_stop_callback_bookkeeping);
  g_test_add_func ("/api/notification/volume-back-while-in-use-stays-usable",
                   test_volume_back_stays_usable);
  g_test_add_func ("/api/notification/stop-handlers-may-call-back",
                   test_stop_handlers_may_call_back);

  // Children of the lifecycle tests bring up the library themselves; the
  // double's name is owned by the parent.
  if (g_test_subprocess ())
    return g_test_run ();

  // The double is up before the library starts and is stopped after its cleanup, so the library
  // has it to talk to for its whole life. The shared volume is added last and removed first, while
  // the library is still running.
  indexer = indexer_double_start ();
  g_assert_true (rec_indexer_init ());
  volume = test_volume_new ("api-volume");

  int rc = g_test_run ();

  test_volume_free (volume);
  rec_indexer_cleanup ();
  indexer_double_stop (indexer);
  return rc;
}
