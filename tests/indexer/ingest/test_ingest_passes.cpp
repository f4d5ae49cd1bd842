// SPDX-License-Identifier: LGPL-2.1-or-later
// The ingest in one process with the event stand-in: while one volume is
// in a long pass (its reconcile when it opens), the events of another
// volume are committed and its answers are not held up; the busy
// volume's own events wait for the pass and are then committed too; and
// an answer about one volume does not wait for the others' events.
#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include <eventlib.h>
#include <eventlib_control.h>

#include "ingest/ingest.h"
#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"

using indexer::Ingest;
using indexer::IngestSettings;

namespace {

constexpr gint64 WAIT_US = 20 * G_USEC_PER_SEC;
constexpr glong BASE = 1709287200;  // 2024-03-01T10:00:00Z

void
write_text (const std::string &path, const gchar *text, gsize length)
{
  g_assert_true (g_file_set_contents (path.c_str (), text, (gssize) length, nullptr));
}

// One recording whose blocks lie in @hours block directories: the walk
// hands over a slice after each.
void
write_tree (const std::string &mount, int hours)
{
  const std::string rec_id = "REC_B";
  const std::string rec_dir = mount + "/20240301/10/" + rec_id;
  g_assert_cmpint (g_mkdir_with_parents (rec_dir.c_str (), 0775), ==, 0);
  RecordingMetafileFields rf = {};
  rf.recording_id = rec_id.c_str ();
  rf.start_time = { BASE, 0 };
  rf.stop_time = { BASE + hours * 3600, 0 };
  gsize length = 0;
  GCharPtr rtext (recording_metafile_text (rf, &length));
  write_text (rec_dir + "/recording.xml", rtext.get (), length);
  for (int h = 0; h < hours; h++) {
    glong start = BASE + h * 3600;
    GDateTime *t = g_date_time_new_from_unix_utc (start);
    GCharPtr dir_name (g_date_time_format (t, "%Y%m%d_%H"));
    g_date_time_unref (t);
    const std::string dir = rec_dir + "/" + dir_name.get ();
    g_assert_cmpint (g_mkdir (dir.c_str (), 0775), ==, 0);
    const std::string id = std::string (dir_name.get ()) + "_BLK";
    BlockMetafileFields f = { id.c_str (), rec_id.c_str (), { start, 0 }, { start + 60, 0 } };
    GCharPtr text (block_metafile_text (f, &length));
    write_text (dir + "/" + id + ".xml", text.get (), length);
    write_text (dir + "/" + id + ".mkv", "x", 1);
  }
}

// "CreateRecording" as a producer sends it.
void
send_create_recording (EventProducer *producer, const char *recording_id, const char *disk_id)
{
  static const char *const keys[][2] = {
    { "TriggerName", "Motion" },
    { "TriggerTrigger", "Door" },
    { "TriggerType", "Event" },
    { "Source", " " },
    { "StartTime", "2024-03-01T10:00:00Z" },
    { "RecordingGroupId", "" },
  };
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "Recording", 4);
  event_declaration_add_key_value (d, "EventName", "CreateRecording", 4);
  for (const char *key : { "RecordingId", "DiskID", "RecordingPath" })
    event_declaration_add_key (d, key, 4);
  for (const auto &kv : keys)
    event_declaration_add_key (d, kv[0], 4);
  gint id = event_producer_declare (producer, d);
  event_declaration_free (d);
  Event *event = event_producer_prepare_event (producer, id);
  g_assert_nonnull (event);
  event_set_value (event, "RecordingId", recording_id);
  event_set_value (event, "DiskID", disk_id);
  std::string path = std::string ("20240301/10/") + recording_id;
  event_set_value (event, "RecordingPath", path.c_str ());
  for (const auto &kv : keys)
    event_set_value (event, kv[0], kv[1]);
  event_producer_send_event_async (producer, event);
  event_free (event);
}

// What the test and the busy volume's slices tell each other.
struct PassWatch {
  GMutex lock;
  GCond moved;
  int slices = 0;               // slices of the pass on "B" so far
  bool events_queued = false;   // the test's events are in the ingest queue
  bool a_answered = false;      // an answer about "A" came during the pass
  bool a_seen_in_pass = false;  // at the second slice: "A"'s recording committed
  bool b_seen_in_pass = false;  // ... and "B"'s, which must wait for the pass
  Ingest *ingest = nullptr;

  PassWatch ()
  {
    g_mutex_init (&lock);
    g_cond_init (&moved);
  }
  ~PassWatch ()
  {
    g_cond_clear (&moved);
    g_mutex_clear (&lock);
  }

  // Waits (under the lock) until @done, failing after a generous deadline.
  template <typename Done> void wait_locked (Done done, const char *what)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    while (!done ())
      if (!g_cond_wait_until (&moved, &lock, deadline))
        g_error ("gave up waiting for %s", what);
  }
};

bool
knows (Ingest &ingest, const char *volume, const char *recording_id)
{
  std::shared_ptr<indexer::Store> store = ingest.find (volume);
  indexer::Recording found;
  return store != nullptr && store->recording (recording_id, &found, nullptr);
}

// On the ingest thread, at each slice of a pass.
void
on_slice (PassWatch &watch, const std::string &volume_id)
{
  if (volume_id != "B")
    return;
  MutexLock lock (&watch.lock);
  watch.slices++;
  g_cond_broadcast (&watch.moved);
  if (watch.slices == 1) {
    // The pass holds still until the other volume's events have come.
    watch.wait_locked ([&] { return watch.events_queued; }, "the test's events");
  } else if (watch.slices == 2) {
    watch.a_seen_in_pass = knows (*watch.ingest, "A", "REC_A");
    watch.b_seen_in_pass = knows (*watch.ingest, "B", "REC_B2");
    // The pass goes on only once "A" was answered: an answer that waited
    // for this pass would never come.
    watch.wait_locked ([&] { return watch.a_answered; }, "an answer about A during B's pass");
  }
}

void
test_other_volume_served_during_pass ()
{
  GCharPtr state (g_dir_make_tmp ("ingest-passes-state-XXXXXX", nullptr));
  GCharPtr mount_a (g_dir_make_tmp ("ingest-passes-a-XXXXXX", nullptr));
  GCharPtr mount_b (g_dir_make_tmp ("ingest-passes-b-XXXXXX", nullptr));
  write_tree (mount_b.get (), 3);

  PassWatch watch;
  IngestSettings settings;
  settings.placement.state_directory = state.get ();
  settings.placement.all_in_state_directory = true;
  settings.on_slice = [&watch] (const std::string &id) { on_slice (watch, id); };
  {
    Ingest ingest (settings);
    watch.ingest = &ingest;
    ingest.start ();
    EventProducer *producer = event_producer_new ("recindex");

    TestStorageStatus a = test_storage_status ("A", mount_a.get ());
    test_send_storage_status (&a);
    event_stand_in_flush ();
    ingest.flush_pending ("A");
    g_assert_nonnull (ingest.find ("A").get ());

    TestStorageStatus b = test_storage_status ("B", mount_b.get ());
    test_send_storage_status (&b);
    event_stand_in_flush ();
    {
      MutexLock lock (&watch.lock);
      watch.wait_locked ([&] { return watch.slices >= 1; }, "B's reconcile");
    }
    // B is in its pass: events for both volumes arrive.
    send_create_recording (producer, "REC_A", "A");
    send_create_recording (producer, "REC_B2", "B");
    event_stand_in_flush ();
    {
      MutexLock lock (&watch.lock);
      watch.events_queued = true;
      g_cond_broadcast (&watch.moved);
      watch.wait_locked ([&] { return watch.slices >= 2; }, "B's second slice");
    }
    ingest.flush_pending ("A");
    g_assert_true (knows (ingest, "A", "REC_A"));
    {
      MutexLock lock (&watch.lock);
      watch.a_answered = true;
      g_cond_broadcast (&watch.moved);
    }
    // B's own event came during its pass: committed once the pass is over.
    ingest.flush_pending ("B");
    g_assert_true (knows (ingest, "B", "REC_B2"));
    g_assert_true (knows (ingest, "B", "REC_B"));  // from the reconcile
    g_assert_true (watch.a_seen_in_pass);
    g_assert_false (watch.b_seen_in_pass);

    event_producer_free (producer);
    ingest.stop ();
  }
  test_remove_tree (state.get ());
  test_remove_tree (mount_a.get ());
  test_remove_tree (mount_b.get ());
}

// An answer about one volume waits for that volume's queued events, not
// for the other volumes': with a batch delay no test outlasts, only the
// answers' flushes commit anything.
void
test_answer_waits_only_for_its_volume ()
{
  test_status_senders_restart ();  // the volumes of the test before are gone
  GCharPtr state (g_dir_make_tmp ("ingest-passes-state-XXXXXX", nullptr));
  GCharPtr mount_a (g_dir_make_tmp ("ingest-passes-a-XXXXXX", nullptr));
  GCharPtr mount_b (g_dir_make_tmp ("ingest-passes-b-XXXXXX", nullptr));
  IngestSettings settings;
  settings.placement.state_directory = state.get ();
  settings.placement.all_in_state_directory = true;
  settings.batch_delay_ms = 600000;
  settings.retention.check_interval_seconds = 3600;
  {
    Ingest ingest (settings);
    ingest.start ();
    EventProducer *producer = event_producer_new ("recindex");
    TestStorageStatus a = test_storage_status ("A", mount_a.get ());
    TestStorageStatus b = test_storage_status ("B", mount_b.get ());
    test_send_storage_status (&a);
    test_send_storage_status (&b);
    event_stand_in_flush ();
    ingest.flush_pending ("");
    g_assert_nonnull (ingest.find ("A").get ());
    g_assert_nonnull (ingest.find ("B").get ());

    send_create_recording (producer, "REC_B", "B");
    event_stand_in_flush ();
    ingest.flush_pending ("A");
    g_assert_false (knows (ingest, "B", "REC_B"));  // still queued
    ingest.flush_pending ("B");
    g_assert_true (knows (ingest, "B", "REC_B"));

    // A's own event is committed before its answer, whatever follows it.
    send_create_recording (producer, "REC_A", "A");
    send_create_recording (producer, "REC_B2", "B");
    event_stand_in_flush ();
    ingest.flush_pending ("A");
    g_assert_true (knows (ingest, "A", "REC_A"));

    event_producer_free (producer);
    ingest.stop ();
  }
  test_remove_tree (state.get ());
  test_remove_tree (mount_a.get ());
  test_remove_tree (mount_b.get ());
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/ingest/passes/other-volume-served-during-pass",
                   test_other_volume_served_during_pass);
  g_test_add_func ("/ingest/passes/answer-waits-only-for-its-volume",
                   test_answer_waits_only_for_its_volume);
  return g_test_run ();
}
