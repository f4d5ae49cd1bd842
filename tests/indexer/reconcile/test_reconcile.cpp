// SPDX-License-Identifier: LGPL-2.1-or-later
// Reconcile on trees the library made: the real producer records through
// the public API on a temporary volume, the real service opens it.
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "path_join.h"
#include "upkeep_harness.h"
#include "volume_fixture.h"

namespace {

void
assert_log_has (TestIndexerDaemon *daemon, const std::string &text)
{
  if (!test_indexer_daemon_wait_log (daemon, text.c_str (), 1, UPKEEP_WAIT_MS)) {
    gchar *log = test_indexer_daemon_log (daemon);
    g_test_message ("service log:\n%s", log);
    g_free (log);
    g_error ("the service's log lacks '%s'", text.c_str ());
  }
}

void
assert_blocks (const MadeRecording &m, gsize first, gsize count)
{
  std::vector<ServiceBlock> blocks = upkeep_service_blocks (m.id);
  g_assert_cmpuint (blocks.size (), ==, count);
  for (gsize i = 0; i < count; i++) {
    g_assert_cmpstr (blocks[i].id.c_str (), ==, m.blocks[first + i].c_str ());
    g_assert_cmpstr (blocks[i].state.c_str (), ==, "Complete");
  }
}

std::string
summary_part (const char *what, guint n)
{
  return std::string (", ") + std::to_string (n) + " " + what;
}

// Events missed: the service was not running while the producer
// recorded. The rows come from the metafiles.
void
test_service_down_during_recording ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  upkeep_run_producer ({ 2, 3, false, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_cmpuint (made.size (), ==, 2);

  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  assert_log_has (daemon, "reconciled with its files: 8 added, 0 removed");
  for (const MadeRecording &m : made)
    assert_blocks (m, 0, 3);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

gint64
count_rows (const std::string &db_path, const char *query)
{
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open_v2 (db_path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr), ==,
                   SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  g_assert_cmpint (sqlite3_prepare_v2 (db, query, -1, &s, nullptr), ==, SQLITE_OK);
  g_assert_cmpint (sqlite3_step (s), ==, SQLITE_ROW);
  const gint64 n = sqlite3_column_int64 (s, 0);
  sqlite3_finalize (s);
  sqlite3_close (db);
  return n;
}

// Sets a file's times @age_s seconds back.
void
age_file (const std::string &path, gint64 age_s)
{
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time (nullptr) - age_s;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  g_assert_cmpint (utimensat (AT_FDCWD, path.c_str (), times, 0), ==, 0);
}

// The producer died inside a block and the service restarts without
// hearing from it. A block whose files changed lately may still have its
// producer (reconcile cannot tell a killed one from one that is writing):
// it stays running, with no repaired mark. Once nothing has written its
// files for longer than the longest block (an hour here), it is finished
// from its media file and marked repaired.
void
test_producer_killed_mid_block (gconstpointer data)
{
  const bool files_old = GPOINTER_TO_INT (data) != 0;
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 1, 2, true, true }, true);
  MadeRecording m = made_load (shared.path).front ();
  g_assert_cmpuint (m.blocks.size (), ==, 3);
  std::vector<ServiceBlock> before = upkeep_service_blocks (m.id);
  g_assert_cmpuint (before.size (), ==, 3);
  g_assert_cmpstr (before[2].state.c_str (), ==, "Recording");
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  if (files_old) {
    age_file (m.block_stems[2] + ".mkv", 2 * 3600);
    age_file (m.block_stems[2] + ".xml", 2 * 3600);
  }

  TestIndexerDaemon *again = test_indexer_daemon_restart (daemon);
  upkeep_announce (again, shared, 2);
  if (!files_old) {
    assert_log_has (again, summary_part ("repaired", 0));
    std::vector<ServiceBlock> after = upkeep_service_blocks (m.id);
    g_assert_cmpuint (after.size (), ==, 3);
    g_assert_cmpstr (after[2].state.c_str (), ==, "Recording");
    g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
    const std::string db = path_join (
        path_join (test_indexer_daemon_state_dir (again), UPKEEP_STORAGE_ID), "index.db");
    g_assert_cmpint (count_rows (db, "SELECT COUNT(*) FROM blocks WHERE repaired = 1"), ==, 0);
    test_indexer_daemon_free (again);
    test_indexer_daemon_free (daemon);
    return;
  }
  assert_log_has (again, "block '" + m.blocks[2] + "' of recording '" + m.id
                             + "' was left running; finished from its files and marked repaired");
  assert_log_has (again, summary_part ("repaired", 1));
  assert_blocks (m, 0, 3);
  std::vector<ServiceBlock> after = upkeep_service_blocks (m.id);
  g_assert_cmpstr (after[2].stop.c_str (), !=, "");
  // The size is what its files take on disk (8 KiB of media and a metafile).
  g_assert_cmpint (g_ascii_strtoll (after[2].size.c_str (), nullptr, 10), >=, 8192);
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

// Files deleted by hand while the service was down: their rows go, the
// rest stays, and no other file is touched.
void
test_files_deleted_by_hand ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 3, 3, true, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);

  upkeep_remove_block_files (made[0].block_stems[0]);
  test_remove_tree (path_join (shared.volume, made[2].path).c_str ());

  TestIndexerDaemon *again = test_indexer_daemon_restart (daemon);
  upkeep_announce (again, shared, 2);
  assert_log_has (again, "reconciled with its files: 0 added, 5 removed, 0 repaired");
  assert_blocks (made[0], 1, 2);
  assert_blocks (made[1], 0, 3);
  g_assert_false (upkeep_service_knows (made[2].id));
  for (gsize i = 1; i < made[0].block_stems.size (); i++)
    g_assert_true (
        g_file_test ((made[0].block_stems[i] + ".mkv").c_str (), G_FILE_TEST_IS_REGULAR));
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

// A truncated metafile is reported with its path and skipped; a recording
// directory that is a symbolic link to a tree outside the volume is
// reported and never followed.
void
test_corrupt_metafile_and_symlink ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  upkeep_run_producer ({ 2, 2, false, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  const std::string corrupt = made[0].block_stems[1] + ".xml";
  g_assert_true (g_file_set_contents (corrupt.c_str (), "<recordingblock><id>", -1, nullptr));
  const std::string outside = path_join (shared.path, "outside");
  const std::string linked = path_join (shared.volume, made[1].path);
  g_assert_cmpint (g_rename (linked.c_str (), outside.c_str ()), ==, 0);
  g_assert_cmpint (symlink (outside.c_str (), linked.c_str ()), ==, 0);

  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  assert_log_has (daemon, "reconcile skipped a metafile: " + made[0].path);
  assert_log_has (daemon, "reconcile skipped '" + made[1].path + "' (symbolic link, not followed)");
  assert_log_has (daemon, "2 added, 0 removed, 0 repaired, 0 completed, 2 unreadable");
  assert_blocks (made[0], 0, 1);
  g_assert_false (upkeep_service_knows (made[1].id));
  g_assert_true (g_file_test (corrupt.c_str (), G_FILE_TEST_IS_REGULAR));
  g_assert_true (
      g_file_test (path_join (outside, "recording.xml").c_str (), G_FILE_TEST_IS_REGULAR));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// The card's tree is not where the service looks (mounted late, or at the
// wrong place): removing every row would wipe the index, so nothing goes.
void
test_half_of_rows_guard ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 2, 2, true, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);

  // The volume's identity stays (it is the right card); its recordings'
  // day directories are gone from where the service looks. Recordings
  // made across midnight sit under two days: every one of them moves.
  const std::string away = path_join (shared.path, "away");
  g_assert_cmpint (g_mkdir (away.c_str (), 0700), ==, 0);
  std::set<std::string> days;
  for (const MadeRecording &m : made)
    days.insert (m.path.substr (0, m.path.find ('/')));
  for (const std::string &day : days)
    g_assert_cmpint (
        g_rename (path_join (shared.volume, day).c_str (), path_join (away, day).c_str ()), ==, 0);

  TestIndexerDaemon *again = test_indexer_daemon_restart (daemon);
  upkeep_announce (again, shared, 2);
  assert_log_has (again, "reconcile would remove 6 of its 6 rows");
  assert_log_has (again, "nothing removed: is the card mounted at the right place?");
  for (const MadeRecording &m : made)
    assert_blocks (m, 0, 2);
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

void
sql (const std::string &db_path, const std::string &text)
{
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open (db_path.c_str (), &db), ==, SQLITE_OK);
  char *message = nullptr;
  if (sqlite3_exec (db, text.c_str (), nullptr, nullptr, &message) != SQLITE_OK)
    g_error ("%s: %s", text.c_str (), message);
  sqlite3_close (db);
}

// "--rebuild VOLUME_ID": the rows are made again from the metafiles, so
// a row no file backs goes and wrong values are replaced by the files'.
void
test_rebuild_from_the_files ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  upkeep_run_producer ({ 2, 2, true, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);

  const std::string state = test_indexer_daemon_state_dir (daemon);
  const std::string db = path_join (path_join (state, UPKEEP_STORAGE_ID), "index.db");
  sql (db, "UPDATE blocks SET file_size = 1;"
           "INSERT INTO blocks (recording_ref, id, hour_dir, start_us, stop_us, "
           "file_size, complete) SELECT recording_ref, 'GHOST', hour_dir, start_us, "
           "stop_us, 5, 1 FROM blocks LIMIT 1;");

  const char *args[] = { "--state-dir", state.c_str (), "--rebuild", UPKEEP_STORAGE_ID, nullptr };
  TestIndexerDaemon *again = test_indexer_daemon_start (args);
  upkeep_announce (again, shared, 1);
  assert_log_has (again, "rebuilt from its files: 7 rows before, 6 now");
  for (const MadeRecording &m : made) {
    assert_blocks (m, 0, 2);
    for (const ServiceBlock &b : upkeep_service_blocks (m.id))
      g_assert_cmpint (g_ascii_strtoll (b.size.c_str (), nullptr, 10), >=, 8192);
  }
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

std::string
parent_of (const std::string &path)
{
  return path.substr (0, path.rfind ('/'));
}

void
make_file (const std::string &path)
{
  g_assert_true (g_file_set_contents (path.c_str (), "<Recording", -1, nullptr));
}

bool
is_regular (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0 && S_ISREG (st.st_mode);
}

// What a killed write leaves: the temporary files of a recording
// metafile and of a block metafile, in their own directories.
std::vector<std::string>
plant_stale_temporaries (const SharedVolume &shared, const std::vector<MadeRecording> &made)
{
  std::vector<std::string> planted = { path_join (path_join (shared.volume, made[0].path),
                                                  "recording.temp"),
                                       made[0].block_stems[0] + ".temp" };
  for (const std::string &p : planted)
    make_file (p);
  return planted;
}

// The killed writes' temporary files go, each counted; whatever else has
// such a name (off the layout's directories, not the writer's name for
// the directory, a link, a directory) stays as it was.
void
test_stale_temporary_files ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  upkeep_run_producer ({ 2, 2, false, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  std::vector<std::string> stale = plant_stale_temporaries (shared, made);

  const std::string recording = path_join (shared.volume, made[0].path);
  const std::string outside_target = path_join (shared.path, "target.temp");
  make_file (outside_target);
  enum class Kind { FILE, DIRECTORY, LINK };
  struct Kept {
    const char *what;
    std::string path;
    Kind kind;
  } kept[] = {
    { "at the mount root", path_join (shared.volume, "stray.temp"), Kind::FILE },
    { "in an hour directory", path_join (parent_of (recording), "recording.temp"), Kind::FILE },
    { "in a recording directory, not its metafile's", path_join (recording, "notes.temp"),
      Kind::FILE },
    { "in a directory outside the layout",
      path_join (path_join (recording, "other"), "recording.temp"), Kind::FILE },
    { "a link in a block directory", made[0].block_stems[1] + ".temp", Kind::LINK },
    { "a directory in a recording directory",
      path_join (path_join (shared.volume, made[1].path), "recording.temp"), Kind::DIRECTORY },
    { "a directory in a block directory", made[1].block_stems[0] + ".temp", Kind::DIRECTORY },
  };
  g_assert_cmpint (g_mkdir (path_join (recording, "other").c_str (), 0755), ==, 0);
  for (const Kept &k : kept) {
    if (k.kind == Kind::FILE)
      make_file (k.path);
    else if (k.kind == Kind::DIRECTORY)
      g_assert_cmpint (g_mkdir (k.path.c_str (), 0755), ==, 0);
    else
      g_assert_cmpint (symlink (outside_target.c_str (), k.path.c_str ()), ==, 0);
  }

  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  assert_log_has (daemon, summary_part ("stale temporary files removed", 2));
  for (const std::string &p : stale)
    g_assert_false (g_file_test (p.c_str (), G_FILE_TEST_EXISTS));
  for (const Kept &k : kept) {
    g_test_message ("kept: %s", k.what);
    struct stat st;
    g_assert_cmpint (lstat (k.path.c_str (), &st), ==, 0);
    if (k.kind == Kind::FILE)
      g_assert_true (S_ISREG (st.st_mode));
    else if (k.kind == Kind::DIRECTORY)
      g_assert_true (S_ISDIR (st.st_mode));
    else
      g_assert_true (S_ISLNK (st.st_mode));
  }
  g_assert_true (is_regular (outside_target));
  // The metafiles and media beside them are the layout's own.
  for (const MadeRecording &m : made)
    for (const std::string &stem : m.block_stems) {
      g_assert_true (is_regular (stem + ".xml"));
      g_assert_true (is_regular (stem + ".mkv"));
    }
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// While a writer holds the volume's lock its temporary file may be one
// being written: the reconcile leaves them and says so, and the next one
// removes them.
void
test_stale_temporary_files_while_locked ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  upkeep_run_producer ({ 1, 1, false, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  std::vector<std::string> stale = plant_stale_temporaries (shared, made);

  int lock = open (shared.volume.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_assert_cmpint (lock, >=, 0);
  g_assert_cmpint (flock (lock, LOCK_EX | LOCK_NB), ==, 0);
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  upkeep_announce (daemon, shared, 1);
  assert_log_has (daemon, "2 stale temporary files left at '" + shared.volume
                              + "' (its file lock is held by a writer)");
  assert_log_has (daemon, summary_part ("stale temporary files removed", 0));
  for (const std::string &p : stale)
    g_assert_true (is_regular (p));
  close (lock);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);

  TestIndexerDaemon *again = test_indexer_daemon_restart (daemon);
  upkeep_announce (again, shared, 2);
  assert_log_has (again, summary_part ("stale temporary files removed", 2));
  for (const std::string &p : stale)
    g_assert_false (g_file_test (p.c_str (), G_FILE_TEST_EXISTS));
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/reconcile/service-down-during-recording", test_service_down_during_recording);
  g_test_add_data_func ("/reconcile/producer-killed-mid-block/files-fresh-left-running",
                        GINT_TO_POINTER (0), test_producer_killed_mid_block);
  g_test_add_data_func ("/reconcile/producer-killed-mid-block/files-old-repaired",
                        GINT_TO_POINTER (1), test_producer_killed_mid_block);
  g_test_add_func ("/reconcile/files-deleted-by-hand", test_files_deleted_by_hand);
  g_test_add_func ("/reconcile/corrupt-metafile-and-symlink", test_corrupt_metafile_and_symlink);
  g_test_add_func ("/reconcile/half-of-rows-guard", test_half_of_rows_guard);
  g_test_add_func ("/reconcile/rebuild-from-the-files", test_rebuild_from_the_files);
  g_test_add_func ("/reconcile/stale-temporary-files", test_stale_temporary_files);
  g_test_add_func ("/reconcile/stale-temporary-files-while-locked",
                   test_stale_temporary_files_while_locked);
  return g_test_run ();
}
