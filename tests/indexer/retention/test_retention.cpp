// SPDX-License-Identifier: LGPL-2.1-or-later
// Retention on a volume the library fills: a small space budget, the real
// producer in a process of its own hearing the deletion events.
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "path_join.h"
#include "private_mounts.h"
#include "service_calls.h"
#include "upkeep_harness.h"

namespace {

// What one block takes on the test volume: its media (8 KiB) and its
// metafile, each rounded up to the file system's allocation unit.
constexpr guint64 BLOCK_BYTES_ROUGHLY = 12288;

// No timer check within the test: every pass follows a finished block,
// and the producer starts the next one only once the service has it.
std::string
write_config (const SharedVolume &shared, guint64 budget, const char *free_percent)
{
  std::string path = path_join (shared.path, "indexerd.conf");
  std::string text = "[retention]\nspace-budget-bytes=" + std::to_string (budget)
                     + "\nmin-free-percent=" + free_percent + "\ncheck-interval-seconds=3600\n";
  g_assert_true (g_file_set_contents (path.c_str (), text.c_str (), -1, nullptr));
  return path;
}

bool
files_there (const std::string &stem)
{
  return g_file_test ((stem + ".mkv").c_str (), G_FILE_TEST_EXISTS)
         || g_file_test ((stem + ".xml").c_str (), G_FILE_TEST_EXISTS);
}

void
show_log (TestIndexerDaemon *daemon)
{
  gchar *log = test_indexer_daemon_log (daemon);
  g_test_message ("service log:\n%s", log);
  g_free (log);
}

// Oldest first, files and rows together: recording A (stopped) goes
// whole and its producer's "stop_recording" fires; B, still recording,
// loses its oldest blocks only, hears "DeletedRecordingBlock" with its
// new start time, and goes on recording.
void
test_small_budget_deletes_oldest_first ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  std::string config = write_config (shared, 10 * BLOCK_BYTES_ROUGHLY, "50");
  const char *args[] = { "--config", config.c_str (), nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  upkeep_announce (daemon, shared, 1);
  const bool passed = upkeep_run_retention_producer (10);
  show_log (daemon);
  g_assert_true (passed);
  std::vector<MadeRecording> made = made_load (shared.path);
  const MadeRecording &a = made[0], &b = made[1];

  g_assert_false (upkeep_service_knows (a.id));
  g_assert_false (g_file_test (path_join (shared.volume, a.path).c_str (), G_FILE_TEST_EXISTS));
  g_assert_cmpuint (
      test_indexer_daemon_log_count (daemon, ("deleted recording '" + a.id + "'").c_str ()), ==, 1);

  std::vector<ServiceBlock> left = upkeep_service_blocks (b.id);
  g_assert_cmpuint (left.size (), >, 0);
  const gsize gone = b.blocks.size () - left.size ();
  g_assert_cmpuint (gone, >, 0);
  for (gsize i = 0; i < b.blocks.size (); i++) {
    if (i < gone) {
      g_assert_false (files_there (b.block_stems[i]));
    } else {
      g_assert_cmpstr (left[i - gone].id.c_str (), ==, b.blocks[i].c_str ());
      g_assert_true (g_file_test ((b.block_stems[i] + ".mkv").c_str (), G_FILE_TEST_IS_REGULAR));
    }
  }
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "retention would delete"), ==, 0);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// The age limit: complete blocks older than max-age-days go, oldest
// first, with their recording once it has none left; a newer recording
// stays whole. While the old recording alone was on the volume, deleting
// its blocks would have removed more than half of the rows: that pass
// refused and said so. (The old recording is made before the service
// starts and indexed from its files at once, so no pass ever sees it
// half made.)
void
test_age_limit ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  upkeep_run_producer ({ 1, 2, false, false, 3 }, false);
  MadeRecording old = made_load (shared.path).front ();
  std::string path = path_join (shared.path, "indexerd.conf");
  g_assert_true (g_file_set_contents (
      path.c_str (), "[retention]\nmax-age-days=2\ncheck-interval-seconds=1\n", -1, nullptr));
  const char *args[] = { "--config", path.c_str (), nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  upkeep_announce (daemon, shared, 1);
  g_assert_true (test_indexer_daemon_wait_log (daemon, "retention would delete 2 of its 3 rows", 1,
                                               UPKEEP_WAIT_MS));
  g_assert_cmpuint (upkeep_service_blocks (old.id).size (), ==, 2);

  upkeep_run_producer ({ 1, 3, true, false, 0 }, false);
  MadeRecording fresh = made_load (shared.path).front ();
  g_assert_true (test_indexer_daemon_wait_log (
      daemon, ("deleted recording '" + old.id + "'").c_str (), 1, UPKEEP_WAIT_MS));
  show_log (daemon);
  g_assert_false (upkeep_service_knows (old.id));
  for (const std::string &stem : old.block_stems)
    g_assert_false (files_there (stem));
  g_assert_false (g_file_test (path_join (shared.volume, old.path).c_str (), G_FILE_TEST_EXISTS));
  g_assert_cmpuint (upkeep_service_blocks (fresh.id).size (), ==, 3);
  for (const std::string &stem : fresh.block_stems)
    g_assert_true (files_there (stem));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

void
sql (const std::string &db_path, const std::string &text)
{
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open (db_path.c_str (), &db), ==, SQLITE_OK);
  char *message = nullptr;
  int rc = sqlite3_exec (db, text.c_str (), nullptr, nullptr, &message);
  if (rc != SQLITE_OK)
    g_error ("%s: %s", text.c_str (), message);
  sqlite3_close (db);
}

gint64
sql_count (const std::string &db_path, const char *text)
{
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open (db_path.c_str (), &db), ==, SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  g_assert_cmpint (sqlite3_prepare_v2 (db, text, -1, &s, nullptr), ==, SQLITE_OK);
  g_assert_cmpint (sqlite3_step (s), ==, SQLITE_ROW);
  gint64 n = sqlite3_column_int64 (s, 0);
  sqlite3_finalize (s);
  sqlite3_close (db);
  return n;
}

// A recording of three blocks made with the service running; the
// service stopped as if it had died between the intent of deleting the
// first block and its unlink: the row is in the pending deletions, the
// files are still there.
struct LeftPending {
  TestIndexerDaemon *daemon;
  MadeRecording made;
  std::string db;
};

LeftPending
leave_first_block_pending (const SharedVolume &shared)
{
  LeftPending p;
  p.daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (p.daemon, shared, 1);
  upkeep_run_producer ({ 1, 3, true, false }, false);
  p.made = made_load (shared.path).front ();
  g_assert_cmpint (test_indexer_daemon_stop (p.daemon), ==, 0);
  p.db = path_join (path_join (test_indexer_daemon_state_dir (p.daemon), UPKEEP_STORAGE_ID),
                    "index.db");
  const std::string &first = p.made.blocks[0];
  sql (p.db, "INSERT INTO pending_deletions (recording_id, block_id, base_path, hour_dir) "
             "SELECT r.id, b.id, r.base_path, b.hour_dir FROM blocks b "
             "JOIN recordings r ON r.ref = b.recording_ref WHERE b.id = '"
                 + first
                 + "';"
                   "DELETE FROM blocks WHERE id = '"
                 + first + "';");
  g_assert_true (files_there (p.made.block_stems[0]));
  return p;
}

// The next start finishes the deletion before anything else (reconcile
// would take the files for a block the index lacks).
void
test_pending_deletion_finished_at_start ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  LeftPending p = leave_first_block_pending (shared);
  const MadeRecording &m = p.made;

  TestIndexerDaemon *again = test_indexer_daemon_restart (p.daemon);
  upkeep_announce (again, shared, 2);
  g_assert_true (test_indexer_daemon_wait_log (again, "finishing 1 deletions left pending", 1,
                                               UPKEEP_WAIT_MS));
  g_assert_false (files_there (m.block_stems[0]));
  std::vector<ServiceBlock> left = upkeep_service_blocks (m.id);
  g_assert_cmpuint (left.size (), ==, 2);
  g_assert_cmpstr (left[0].id.c_str (), ==, m.blocks[1].c_str ());
  g_assert_true (test_indexer_daemon_wait_log (again, "reconciled with its files: 0 added", 1,
                                               UPKEEP_WAIT_MS));
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  g_assert_cmpint (sql_count (p.db, "SELECT COUNT(*) FROM pending_deletions"), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (p.daemon);
}

// The same, with the block's directory turned into a link to a place
// outside the volume: the start that finishes the pending deletion
// deletes nothing behind the link, says so once and drops the row; the
// start after it has nothing left to finish or to say.
void
test_pending_deletion_behind_link_reported_once ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  LeftPending p = leave_first_block_pending (shared);
  const MadeRecording &m = p.made;
  const std::string &stem = m.block_stems[0];
  const std::string block_dir = stem.substr (0, stem.rfind ('/'));
  const std::string away = path_join (shared.path, "away");
  g_assert_cmpint (g_rename (block_dir.c_str (), away.c_str ()), ==, 0);
  g_assert_cmpint (symlink (away.c_str (), block_dir.c_str ()), ==, 0);
  const std::string first_away = path_join (away, stem.substr (stem.rfind ('/') + 1));
  const std::string not_deleted =
      "block '" + m.blocks[0] + "' of recording '" + m.id + "' not deleted";

  // The service's log goes on in the same file across restarts.
  TestIndexerDaemon *second = test_indexer_daemon_restart (p.daemon);
  upkeep_announce (second, shared, 2);
  g_assert_true (
      test_indexer_daemon_wait_log (second, "reconciled with its files", 2, UPKEEP_WAIT_MS));
  show_log (second);
  g_assert_cmpuint (test_indexer_daemon_log_count (second, not_deleted.c_str ()), ==, 1);
  g_assert_cmpuint (test_indexer_daemon_log_count (second, "deleted block"), ==, 0);
  g_assert_true (files_there (first_away));
  g_assert_cmpint (test_indexer_daemon_stop (second), ==, 0);
  g_assert_cmpint (sql_count (p.db, "SELECT COUNT(*) FROM pending_deletions"), ==, 0);

  TestIndexerDaemon *third = test_indexer_daemon_restart (second);
  upkeep_announce (third, shared, 3);
  g_assert_true (
      test_indexer_daemon_wait_log (third, "reconciled with its files", 3, UPKEEP_WAIT_MS));
  g_assert_cmpuint (test_indexer_daemon_log_count (third, "left pending"), ==, 1);
  g_assert_cmpuint (test_indexer_daemon_log_count (third, "not deleted"), ==, 1);
  g_assert_true (files_there (first_away));
  g_assert_cmpint (test_indexer_daemon_stop (third), ==, 0);
  test_indexer_daemon_free (third);
  test_indexer_daemon_free (second);
  test_indexer_daemon_free (p.daemon);
}

// "RemoveRecording" takes the files with the rows, the directory too.
void
test_remove_recording_removes_files ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 2, 2, true, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  GError *error = nullptr;
  GVariant *reply =
      service_call ("RemoveRecording", g_variant_new ("(s)", made[0].id.c_str ()), &error);
  g_assert_no_error (error);
  g_variant_unref (reply);
  g_assert_false (upkeep_service_knows (made[0].id));
  g_assert_false (
      g_file_test (path_join (shared.volume, made[0].path).c_str (), G_FILE_TEST_EXISTS));
  g_assert_true (
      g_file_test (path_join (shared.volume, made[1].path).c_str (), G_FILE_TEST_IS_DIR));
  g_assert_true (upkeep_service_knows (made[1].id));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// Writes a file of another program's until the file system has not one
// byte left.
void
fill_to_the_last_byte (const std::string &path)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  g_assert_cmpint (fd, >=, 0);
  const std::string chunk (65536, 'f');
  for (gsize size : { (gsize) 65536, (gsize) 4096, (gsize) 512, (gsize) 1 })
    while (write (fd, chunk.data (), size) == (ssize_t) size) {
    }
  close (fd);
  struct statvfs st;
  g_assert_cmpint (statvfs (path.c_str (), &st), ==, 0);
  g_assert_cmpuint (st.f_bfree, ==, 0);
}

// The files of the recordings the producer made and the blocks the
// service lists are the same.
void
assert_index_matches_files (const std::vector<MadeRecording> &made)
{
  for (const MadeRecording &m : made) {
    std::vector<std::string> on_volume;
    for (gsize i = 0; i < m.blocks.size (); i++)
      if (files_there (m.block_stems[i]))
        on_volume.push_back (m.blocks[i]);
    std::vector<std::string> listed;
    for (const ServiceBlock &b : upkeep_service_blocks (m.id))
      listed.push_back (b.id);
    g_assert_true (listed == on_volume);
  }
}

// A card filled to its last byte by a writer the service does not know,
// with the service's database on it: retention still deletes (it gives
// up its space reserve for its own commit and takes it back after), the
// oldest blocks go, the index matches the files and recording goes on.
void
test_full_card_to_the_last_byte ()
{
  if (upkeep_play_role ())
    return;
  if (!test_private_mounts ("a real full file system (tmpfs)"))
    return;
  SharedVolume shared;
  g_assert_cmpint (mount ("tmpfs", shared.volume.c_str (), "tmpfs", 0, "size=16m"), ==, 0);
  // 1 % of 16 MiB: 14 of the 32 blocks make the room (fewer than half of
  // the 34 rows), enough for a new recording and the index's own growth.
  TestIndexerDaemon *daemon = test_indexer_daemon_start_databases_on_volumes_with (
      "[retention]\nmin-free-percent=1\ncheck-interval-seconds=1\n");
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 2, 16, true, false, 0 }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_true (g_file_test (path_join (shared.volume, ".recindex/reserve").c_str (),
                              G_FILE_TEST_IS_REGULAR));

  fill_to_the_last_byte (path_join (shared.volume, "someone-elses.bin"));
  const bool deleted =
      test_indexer_daemon_wait_log (daemon, "retention deleted", 1, UPKEEP_WAIT_MS);
  show_log (daemon);
  g_assert_true (deleted);
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "disk is full"), ==, 0);
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "space reserve is given up"), ==, 1);
  g_assert_false (files_there (made[0].block_stems[0]));
  assert_index_matches_files (made);
  g_assert_true (g_file_test (path_join (shared.volume, ".recindex/reserve").c_str (),
                              G_FILE_TEST_IS_REGULAR));

  // Recording goes on in the room retention made.
  upkeep_run_producer ({ 1, 2, true, false, 0 }, false);
  MadeRecording fresh = made_load (shared.path).front ();
  g_assert_cmpuint (upkeep_service_blocks (fresh.id).size (), ==, 2);
  assert_index_matches_files (made);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
  g_assert_cmpint (umount2 (shared.volume.c_str (), MNT_DETACH), ==, 0);
}

// Unusable retention settings stop the service at start (status 2) with
// the group and key named; the example configuration is accepted.
void
test_settings_checked_at_start ()
{
  struct Case {
    const char *text;
    const char *output;
  } cases[] = {
    { "[retention]\nmin-free-percent=100\n",
      "[retention] min-free-percent: must be at least 0 and below 100" },
    { "[retention]\nmin-free-percent=-1\n", "[retention] min-free-percent" },
    { "[retention]\nmax-age-days=-3\n", "[retention] max-age-days: must not be negative" },
    { "[retention]\ncheck-interval-seconds=0\n",
      "[retention] check-interval-seconds: must be at least 1" },
    { "[retention SD_X]\nmin-free-percent=250\n", "[retention SD_X] min-free-percent" },
    { "[retention]\nspace-budget-bytes=lots\n", "space-budget-bytes" },
  };
  gchar *dir = g_dir_make_tmp ("recindex-retention-conf-XXXXXX", nullptr);
  std::string path = path_join (dir, "bad.conf");
  for (const Case &c : cases) {
    g_assert_true (g_file_set_contents (path.c_str (), c.text, -1, nullptr));
    const char *args[] = { "--config", path.c_str (), nullptr };
    gchar *output = nullptr;
    int status = test_indexer_daemon_run (args, &output);
    g_test_message ("%s: %d %s", c.text, status, output);
    g_assert_cmpint (status, ==, 2);
    g_assert_nonnull (strstr (output, c.output));
    g_free (output);
  }
  // The example configuration is read whole: a bad value added in the
  // group read last is the first complaint.
  gchar *example = nullptr;
  g_assert_true (g_file_get_contents (EXAMPLE_CONFIG, &example, nullptr, nullptr));
  std::string text = std::string (example) + "\n[retention SD_LAST]\nmax-age-days=-1\n";
  g_free (example);
  g_assert_true (g_file_set_contents (path.c_str (), text.c_str (), -1, nullptr));
  const char *args[] = { "--config", path.c_str (), nullptr };
  gchar *output = nullptr;
  g_assert_cmpint (test_indexer_daemon_run (args, &output), ==, 2);
  g_assert_nonnull (strstr (output, "[retention SD_LAST] max-age-days: must not be negative"));
  g_free (output);
  g_unlink (path.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

}  // namespace

int
main (int argc, char **argv)
{
  test_private_mount_namespace ();
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/retention/small-budget-deletes-oldest-first",
                   test_small_budget_deletes_oldest_first);
  g_test_add_func ("/retention/pending-deletion-finished-at-start",
                   test_pending_deletion_finished_at_start);
  g_test_add_func ("/retention/pending-deletion-behind-link-reported-once",
                   test_pending_deletion_behind_link_reported_once);
  g_test_add_func ("/retention/remove-recording-removes-files",
                   test_remove_recording_removes_files);
  g_test_add_func ("/retention/settings-checked-at-start", test_settings_checked_at_start);
  g_test_add_func ("/retention/age-limit", test_age_limit);
  g_test_add_func ("/retention/full-card-to-the-last-byte", test_full_card_to_the_last_byte);
  return g_test_run ();
}
