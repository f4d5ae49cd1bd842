// SPDX-License-Identifier: LGPL-2.1-or-later
#include "upkeep_producer.h"

#include <signal.h>

#include "entry_recording_id.h"
#include "eventlib_control.h"
#include "path_join.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "service_calls.h"
#include "storagemgr_control.h"
#include "volume_fixture.h"

namespace {

// Plays the process that records on the shared volume: it makes recordings and blocks through the
// library, writes a media file for each block and saves a list of what it made. The parent's plan
// arrives through environment variables, written by producer_plan_export and read by
// role_upkeep_producer. Both roles begin with start_on_volume and lay out 60-second blocks on a
// timeline reaching back from now. They save to made.ini, which made_load reads back.
// role_retention_producer also keeps in step with the service block by block and waits for its
// deletions to show in the library.
constexpr guint WAIT_MS = 20000;
constexpr gint64 BLOCK_S = 60;

std::string
made_path (const char *shared_dir)
{
  return path_join (shared_dir, "made.ini");
}

GTimeVal
at (gint64 seconds, glong microseconds = 0)
{
  GTimeVal t = { (glong) seconds, microseconds };
  return t;
}

// Starts a block at @start (and @microseconds) and writes its media;
// returns the block id.
std::string
start_block (RecordingEntry *entry, gint64 start, MadeRecording *made, glong microseconds = 0)
{
  GTimeVal t = at (start, microseconds);
  gchar *block_id = rec_indexer_get_new_recording_block (entry, &t);
  g_assert_nonnull (block_id);
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
  g_assert_nonnull (stem);
  std::string media = std::string (stem) + ".mkv";
  std::string data (8192, '\x1a');
  g_assert_true (
      g_file_set_contents (media.c_str (), data.data (), (gssize) data.size (), nullptr));
  // Both lists grow together, so the same index in blocks and block_stems means the same block.
  // save and made_load rely on this.
  made->blocks.emplace_back (block_id);
  made->block_stems.emplace_back (stem);
  std::string id (block_id);
  g_free (stem);
  g_free (block_id);
  return id;
}

// Writes one key file group per recording, named by its id, and a group "made" that lists the ids
// in order. The pointer lists borrow from the strings in the caller's vector, which must stay
// unchanged until they are written.
void
save (const char *shared_dir, const std::vector<MadeRecording> &made)
{
  GKeyFile *file = g_key_file_new ();
  std::vector<const gchar *> ids;
  for (const MadeRecording &m : made) {
    ids.push_back (m.id.c_str ());
    g_key_file_set_string (file, m.id.c_str (), "path", m.path.c_str ());
    std::vector<const gchar *> blocks, stems;
    for (gsize i = 0; i < m.blocks.size (); i++) {
      blocks.push_back (m.blocks[i].c_str ());
      stems.push_back (m.block_stems[i].c_str ());
    }
    g_key_file_set_string_list (file, m.id.c_str (), "blocks", blocks.data (), blocks.size ());
    g_key_file_set_string_list (file, m.id.c_str (), "stems", stems.data (), stems.size ());
  }
  g_key_file_set_string_list (file, "made", "recordings", ids.data (), ids.size ());
  g_assert_true (g_key_file_save_to_file (file, made_path (shared_dir).c_str (), nullptr));
  g_key_file_free (file);
}

// An unset variable gives the fallback, while one that is set but holds no number gives 0.
int
env_int (const char *name, int fallback)
{
  const char *v = g_getenv (name);
  return v != nullptr ? (int) g_ascii_strtoll (v, nullptr, 10) : fallback;
}

// Starts the library and tells this process's volume manager the volume
// is mounted, before the producer records on it; returns its mount point.
std::string
start_on_volume (const char *shared_dir)
{
  g_assert_true (rec_indexer_init ());
  std::string mount = upkeep_volume_path (shared_dir);
  TestStorageStatus status = test_storage_status (UPKEEP_STORAGE_ID, mount.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  // Neither role creates a recording before this wait succeeds; a timeout ends the child here.
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  return mount;
}

}  // namespace

std::string
upkeep_volume_path (const char *shared_dir)
{
  return path_join (shared_dir, "volume");
}

// The names must match those role_upkeep_producer reads, so a new plan field needs a line in both.
// The child inherits the variables, so this has to run before it is started.
void
producer_plan_export (const ProducerPlan &plan)
{
  g_setenv ("UPKEEP_RECORDINGS", std::to_string (plan.recordings).c_str (), TRUE);
  g_setenv ("UPKEEP_BLOCKS", std::to_string (plan.blocks).c_str (), TRUE);
  g_setenv ("UPKEEP_WAIT", plan.wait_for_service ? "1" : "0", TRUE);
  g_setenv ("UPKEEP_DIE", plan.die_mid_block ? "1" : "0", TRUE);
  g_setenv ("UPKEEP_DAYS_AGO", std::to_string (plan.days_ago).c_str (), TRUE);
}

void
role_upkeep_producer (const char *shared_dir)
{
  ProducerPlan plan;
  plan.recordings = env_int ("UPKEEP_RECORDINGS", 1);
  plan.blocks = env_int ("UPKEEP_BLOCKS", 3);
  plan.wait_for_service = env_int ("UPKEEP_WAIT", 0) != 0;
  plan.die_mid_block = env_int ("UPKEEP_DIE", 0) != 0;
  plan.days_ago = env_int ("UPKEEP_DAYS_AGO", 0);

  std::string mount = start_on_volume (shared_dir);

  GTimeVal now;
  // The timeline is placed so that the stopped blocks end 60 seconds before now. With one
  // recording of 3 blocks, start is now - 240, the blocks fill now - 240 to now - 60, and a block
  // left running starts at now - 60. Each day in days_ago moves all of this back by 86400 seconds.
  g_get_current_time (&now);
  // Recent times: a block left running is finished at its media file's
  // modification time, which is now.
  gint64 start =
      now.tv_sec - BLOCK_S * (plan.recordings * plan.blocks + 1) - (gint64) plan.days_ago * 86400;
  std::vector<MadeRecording> made;
  for (int r = 0; r < plan.recordings; r++) {
    GTimeVal t = at (start);
    RecordingEntry *entry = rec_indexer_new_recording (nullptr, UPKEEP_STORAGE_ID, &t);
    g_assert_nonnull (entry);
    g_assert_true (rec_indexer_add_trigger_data (entry, "Motion", "Door & <hall>", "Event"));
    MadeRecording m;
    m.id = recording_id_of (entry);
    for (int b = 0; b < plan.blocks; b++) {
      std::string id = start_block (entry, start, &m);
      GTimeVal stop = at (start + BLOCK_S);
      g_assert_true (rec_indexer_set_recording_block_stop_time (entry, id.c_str (), &stop));
      // start is not reset between recordings, so the next one begins in the second where the
      // previous one stopped.
      start += BLOCK_S;
    }
    // Two dirname steps take the file name and the directory holding it off the stem, leaving the
    // recording's directory. Skipping the mount point and its slash makes that relative: with
    // mount /tmp/x/volume, the stem /tmp/x/volume/rec/hour/b1 gives "rec". There must be at least
    // one block, since front needs an element.
    gchar *first = g_path_get_dirname (m.block_stems.front ().c_str ());
    gchar *recording_dir = g_path_get_dirname (first);
    m.path = recording_dir + mount.size () + 1;
    g_free (recording_dir);
    g_free (first);
    if (plan.die_mid_block && r == plan.recordings - 1) {
      start_block (entry, start, &m);
      made.push_back (m);
      // The list has to be written before the kill, as nothing after it runs in this process.
      save (shared_dir, made);
      // The running block counts too: after a plan of 3 blocks the service has to list 4.
      event_stand_in_flush ();
      if (plan.wait_for_service)
        g_assert_cmpint (service_block_count (m.id.c_str (), UPKEEP_STORAGE_ID), ==,
                         plan.blocks + 1);
      // SIGKILL cannot be caught, so neither the stop times nor rec_indexer_cleanup follow, and
      // the last block and its recording are left unfinished.
      raise (SIGKILL);
    }
    // The loop left start at the end of the last block, so the recording stops exactly with it.
    GTimeVal stop = at (start);
    g_assert_true (rec_indexer_set_recording_stop_time (entry, &stop));
    made.push_back (m);
    g_object_unref (entry);
  }
  save (shared_dir, made);
  event_stand_in_flush ();
  if (plan.wait_for_service)
    for (const MadeRecording &m : made)
      g_assert_true (service_wait_recording_stopped (m.id.c_str (), UPKEEP_STORAGE_ID, WAIT_MS));
  g_assert_true (rec_indexer_cleanup ());
}

namespace {

// Carries the stop reason from the callback to the waiter. The lock guards reason, and an empty
// reason means that no stop has been seen. The callback holds a plain pointer to this object, so
// it must outlive the handler's registration.
struct StopSeen {
  GMutex lock;
  GCond cond;
  std::string reason;
  StopSeen ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~StopSeen ()
  {
    g_cond_clear (&cond);
    g_mutex_clear (&lock);
  }
};

void
on_stop (RecordingEntry *, const gchar *reason, gpointer data)
{
  auto *seen = static_cast<StopSeen *> (data);
  g_mutex_lock (&seen->lock);
  seen->reason = reason;
  g_cond_broadcast (&seen->cond);
  g_mutex_unlock (&seen->lock);
}

bool
wait_stop (StopSeen &seen, std::string *reason)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  g_mutex_lock (&seen.lock);
  // The reason is tested before the first wait, so a stop that came earlier is not missed, and
  // again after each wake-up, which may be spurious. The deadline is an absolute time, so repeated
  // wake-ups do not lengthen the wait.
  while (seen.reason.empty () && g_cond_wait_until (&seen.cond, &seen.lock, deadline))
    ;
  *reason = seen.reason;
  g_mutex_unlock (&seen.lock);
  return !reason->empty ();
}

GTimeVal
start_time_of (RecordingEntry *entry)
{
  GTimeVal start, stop;
  g_assert_true (rec_indexer_get_start_stop_times (entry, &start, &stop));
  return start;
}

gint64
start_of (RecordingEntry *entry)
{
  return start_time_of (entry).tv_sec;
}

// The deletion event reaches this process on the event library's thread.
bool
wait_start_after (RecordingEntry *entry, gint64 original)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  // Only whole seconds are compared, so a change of microseconds alone does not end the wait.
  while (start_of (entry) <= original) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10000);
  }
  return true;
}

void
finish_block (RecordingEntry *entry, const std::string &id, gint64 stop_s)
{
  GTimeVal stop = at (stop_s);
  g_assert_true (rec_indexer_set_recording_block_stop_time (entry, id.c_str (), &stop));
  event_stand_in_flush ();
  // The service has committed the stop (and checks the space before it
  // takes in anything newer) before the next block starts: no pass sees a
  // block of this test running, whose rate over the hour between timer
  // checks would come to more than the whole budget. A method call alone
  // is no such wait: it can be answered before the stop's event arrives.
  g_assert_true (service_wait_block_complete (recording_id_of (entry).c_str (), UPKEEP_STORAGE_ID,
                                              id.c_str (), WAIT_MS));
}

// path stays empty here, because set_path derives it from the stem of the first block, which does
// not exist yet.
MadeRecording
recording_made (RecordingEntry *entry)
{
  MadeRecording m;
  m.id = recording_id_of (entry);
  return m;
}

void
set_path (MadeRecording &m, const std::string &mount)
{
  gchar *first = g_path_get_dirname (m.block_stems.front ().c_str ());
  gchar *recording_dir = g_path_get_dirname (first);
  m.path = recording_dir + mount.size () + 1;
  g_free (recording_dir);
  g_free (first);
}

}  // namespace

void
role_retention_producer (const char *shared_dir)
{
  const int blocks = env_int ("UPKEEP_BLOCKS", 10);
  std::string mount = start_on_volume (shared_dir);

  GTimeVal now;
  g_get_current_time (&now);
  // Leaves room for A's two blocks, B's blocks and one more, with two minutes to spare. With 10
  // blocks, t starts at now - 900; A ends at now - 780, B's loop at now - 180 and the last block
  // at now - 120, so no recorded time lies in the future.
  gint64 t = now.tv_sec - BLOCK_S * (blocks + 5);
  std::vector<MadeRecording> made;

  GTimeVal a_start = at (t);
  RecordingEntry *a = rec_indexer_new_recording (nullptr, UPKEEP_STORAGE_ID, &a_start);
  g_assert_nonnull (a);
  // The trigger completes what the library announces of a new recording.
  g_assert_true (rec_indexer_add_trigger_data (a, "Motion", "Door", "Event"));
  MadeRecording ma = recording_made (a);
  // The times are only written into the records: a block is started at t and stopped at t + 60
  // without a minute passing. start_block runs first, as an argument of finish_block.
  for (int i = 0; i < 2; i++, t += BLOCK_S)
    finish_block (a, start_block (a, t, &ma), t + BLOCK_S);
  GTimeVal a_stop = at (t);
  g_assert_true (rec_indexer_set_recording_stop_time (a, &a_stop));
  set_path (ma, mount);
  StopSeen a_stopped;
  // The handler is in place before B's first block, because A may be deleted at any point while B
  // grows.
  gulong a_handler =
      rec_indexer_add_recording_entry_stop_recording_callback (a, on_stop, &a_stopped, nullptr);

  GTimeVal b_start = at (t);
  RecordingEntry *b = rec_indexer_new_recording (nullptr, UPKEEP_STORAGE_ID, &b_start);
  g_assert_nonnull (b);
  g_assert_true (rec_indexer_add_trigger_data (b, "Motion", "Hall", "Event"));
  MadeRecording mb = recording_made (b);
  // B's blocks start half a second into their second: the new start time
  // the deletion sends must keep it, or no block holds the cached start.
  constexpr glong B_BLOCK_US = 500000;
  // Each of these blocks starts at t + 0.5 s and stops at t + 60 s, so t itself stays on whole
  // seconds and B's blocks remain 60 seconds apart.
  for (int i = 0; i < blocks; i++, t += BLOCK_S)
    finish_block (b, start_block (b, t, &mb, B_BLOCK_US), t + BLOCK_S);
  set_path (mb, mount);

  // The service deleted all of A: the library stopped it.
  std::string reason;
  // The deletion may already have happened during the loop above; the reason is kept in a_stopped,
  // so the wait then returns at once.
  g_assert_true (wait_stop (a_stopped, &reason));
  g_assert_cmpstr (reason.c_str (), ==, "immediate");
  // And B's first blocks: its cached start moved to its first block left.
  g_assert_true (wait_start_after (b, b_start.tv_sec));
  const GTimeVal b_new_start = start_time_of (b);
  // The start may move only by whole blocks: if B's first three are deleted it moves by 180
  // seconds, and 180 % 60 is 0. The microseconds change from the 0 that B was created with to the
  // 500000 of its blocks.
  g_assert_cmpint ((b_new_start.tv_sec - b_start.tv_sec) % BLOCK_S, ==, 0);
  g_assert_cmpint (b_new_start.tv_usec, ==, B_BLOCK_US);

  // B goes on recording.
  std::string last = start_block (b, t, &mb);
  finish_block (b, last, t + BLOCK_S);
  GTimeVal b_stop = at (t + BLOCK_S);
  g_assert_true (rec_indexer_set_recording_stop_time (b, &b_stop));
  event_stand_in_flush ();
  g_assert_true (service_wait_recording_stopped (mb.id.c_str (), UPKEEP_STORAGE_ID, WAIT_MS));
  // A goes first, so made_load returns it at index 0 and B at index 1. Both list every block that
  // was made, including those the service has since deleted.
  made.push_back (ma);
  made.push_back (mb);
  save (shared_dir, made);
  // The handler has to go before this function returns, since it points at a_stopped on the stack,
  // and before the reference to A is given up.
  rec_indexer_remove_recording_entry_stop_recording_callback (a, a_handler);
  g_object_unref (b);
  g_object_unref (a);
  g_assert_true (rec_indexer_cleanup ());
}

// Returns the recordings in the order they were saved. A file that cannot be loaded fails the
// test, while a missing path only gives an empty text.
std::vector<MadeRecording>
made_load (const char *shared_dir)
{
  GKeyFile *file = g_key_file_new ();
  g_assert_true (
      g_key_file_load_from_file (file, made_path (shared_dir).c_str (), G_KEY_FILE_NONE, nullptr));
  std::vector<MadeRecording> made;
  gchar **ids = g_key_file_get_string_list (file, "made", "recordings", nullptr, nullptr);
  for (gchar **id = ids; id != nullptr && *id != nullptr; id++) {
    MadeRecording m;
    m.id = *id;
    gchar *path = g_key_file_get_string (file, *id, "path", nullptr);
    m.path = path != nullptr ? path : "";
    g_free (path);
    gchar **blocks = g_key_file_get_string_list (file, *id, "blocks", nullptr, nullptr);
    gchar **stems = g_key_file_get_string_list (file, *id, "stems", nullptr, nullptr);
    // Only blocks is tested for its end and stems advances with it, so both lists must be equally
    // long; save writes them from one index.
    for (gchar **b = blocks, **s = stems; b != nullptr && *b != nullptr; b++, s++) {
      m.blocks.emplace_back (*b);
      m.block_stems.emplace_back (*s);
    }
    g_strfreev (stems);
    g_strfreev (blocks);
    made.push_back (std::move (m));
  }
  g_strfreev (ids);
  g_key_file_free (file);
  return made;
}
