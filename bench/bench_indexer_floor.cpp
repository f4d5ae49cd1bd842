// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer store against what SQLite itself can do, in one process,
// and what its ingest costs as the history grows.
//
// - Two-hour windows of one recording of one-minute blocks (10 000,
//   100 000 and 1 000 000 blocks; 10 000 000 with --large): the service
//   side of "by range" (the store's query and the reply's records
//   serialised) and the store's query alone, against a floor written
//   directly on libsqlite3: a WITHOUT ROWID table keyed by (recording,
//   start, id) holding the same rows, asked the same window with one
//   prepared statement whose rows are read into the same records. The
//   same windows, alternating store and floor, in every repetition, and
//   the median windows compared. The largest history's service side
//   against the smallest's (flat in size): the two stores asked in
//   alternation.
// - Database bytes per block: both files (WAL checkpointed) over the
//   blocks they hold.
// - Ingest with history: the ingest thread's work for a burst of blocks
//   (new and finished, committed in batches, each batch followed by the
//   retention check the service runs after it) into an empty index and
//   into one holding 1 000 000 blocks (10 000 000 with --large),
//   alternating, as committed events per second.
//
// Run: build/bench/bench-indexer-floor [--large]
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "retention/retention.h"
#include "service/block_records.h"
#include "store/store.h"
#include "store_fixture.h"
#include "util/glib_ptr.h"

using indexer::Retention;
using indexer::RetentionConfig;

namespace {

using bench_goal::Direction;
using bench_goal::GoalLine;
using Clock = std::chrono::steady_clock;

using indexer_test::SEC;
using indexer_test::T0;
constexpr gint64 LONGEST_US = 3600 * SEC;
constexpr gint64 WINDOW_US = 2 * 3600 * SEC;
constexpr int WINDOWS = 400;
constexpr const char *VOLUME = "SD_FLOOR";
constexpr const char *RECORDING = "20200913_122640_1A2B_0A1B2C3D4E5F";

double
seconds_since (Clock::time_point begin)
{
  return std::chrono::duration<double> (Clock::now () - begin).count ();
}

std::string
hour_dir (gint64 start_us)
{
  GDateTime *t = g_date_time_new_from_unix_utc (start_us / SEC);
  GCharPtr text (g_date_time_format (t, "%Y%m%d_%H"));
  g_date_time_unref (t);
  return text.get ();
}

// Block @i of the recording: one minute from T0 + i minutes, its id as
// the library names blocks (date and time of its start, a suffix).
indexer::Block
nth_block (const std::string &recording, gint64 i, bool complete = true)
{
  indexer::Block b;
  b.recording_id = recording;
  b.start_us = T0 + i * 60 * SEC;
  b.hour_dir = hour_dir (b.start_us);
  b.id = b.hour_dir + "_" + std::to_string (i % 60 * 100) + "_1A2B";
  b.volume_id = VOLUME;
  if (complete) {
    b.stop_us = b.start_us + 60 * SEC;
    // Small sizes: even 10 000 000 of them must fit the disk the bench
    // runs on, as a volume's blocks fit the volume (the retention check
    // trusts its running totals only then).
    b.file_size = 100 + i % 100;
    b.complete = true;
  }
  return b;
}

std::unique_ptr<indexer::Store>
open_store (const std::string &path)
{
  indexer::StoreOptions options;
  options.longest_block_us = LONGEST_US;
  indexer::OpenReport report;
  GError *error = nullptr;
  std::unique_ptr<indexer::Store> store =
      indexer::Store::open (path, VOLUME, options, &report, &error);
  if (store == nullptr)
    g_error ("cannot open %s: %s", path.c_str (), error->message);
  return store;
}

void
fill_store (indexer::Store &store, const std::string &recording, gint64 blocks)
{
  const gint64 chunk = 50000;
  for (gint64 first = 0; first < blocks; first += chunk) {
    indexer::Store::Batch batch (store);
    if (first == 0
        && !batch.add_recording (indexer_test::recording (recording, VOLUME, T0), nullptr))
      g_error ("recording not written");
    for (gint64 i = first; i < MIN (first + chunk, blocks); i++)
      if (!batch.add_block (nth_block (recording, i), nullptr))
        g_error ("block %" G_GINT64_FORMAT " not written", i);
    if (!batch.commit (nullptr))
      g_error ("fill not committed");
  }
}

// ------------------------------------------------------------ the floor

class Floor {
public:
  explicit Floor (const std::string &path)
  {
    g_assert (sqlite3_open (path.c_str (), &db_) == SQLITE_OK);
    exec ("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
          "CREATE TABLE blocks (recording_id TEXT NOT NULL, start_us INTEGER NOT NULL, "
          "id TEXT NOT NULL, volume_id TEXT NOT NULL, hour_dir TEXT NOT NULL, stop_us INTEGER, "
          "file_size INTEGER NOT NULL, complete INTEGER NOT NULL, "
          "PRIMARY KEY (recording_id, start_us, id)) WITHOUT ROWID");
    g_assert (
        sqlite3_prepare_v2 (db_,
                            "SELECT recording_id, id, volume_id, hour_dir, start_us, stop_us, "
                            "file_size, complete FROM blocks WHERE recording_id = ?1 "
                            "AND start_us > ?2 AND start_us < ?3 "
                            "AND (stop_us IS NULL OR stop_us > ?4) ORDER BY start_us",
                            -1, &window_, nullptr)
        == SQLITE_OK);
  }
  ~Floor ()
  {
    sqlite3_finalize (window_);
    sqlite3_close (db_);
  }

  void fill (const std::string &recording, gint64 blocks)
  {
    sqlite3_stmt *insert = nullptr;
    g_assert (sqlite3_prepare_v2 (db_, "INSERT INTO blocks VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                  -1, &insert, nullptr)
              == SQLITE_OK);
    exec ("BEGIN");
    for (gint64 i = 0; i < blocks; i++) {
      indexer::Block b = nth_block (recording, i);
      sqlite3_bind_text (insert, 1, b.recording_id.c_str (), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64 (insert, 2, b.start_us);
      sqlite3_bind_text (insert, 3, b.id.c_str (), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text (insert, 4, b.volume_id.c_str (), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text (insert, 5, b.hour_dir.c_str (), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64 (insert, 6, *b.stop_us);
      sqlite3_bind_int64 (insert, 7, b.file_size);
      sqlite3_bind_int64 (insert, 8, 1);
      g_assert (sqlite3_step (insert) == SQLITE_DONE);
      sqlite3_reset (insert);
    }
    exec ("COMMIT");
    sqlite3_finalize (insert);
  }

  // The same bound as the store's (no block lasts longer than the
  // longest), the rows read into the same records.
  gsize window (const std::string &recording, gint64 from_us, gint64 to_us,
                std::vector<indexer::Block> *out)
  {
    out->clear ();
    sqlite3_bind_text (window_, 1, recording.c_str (), -1, SQLITE_STATIC);
    sqlite3_bind_int64 (window_, 2, from_us - LONGEST_US);
    sqlite3_bind_int64 (window_, 3, to_us);
    sqlite3_bind_int64 (window_, 4, from_us);
    while (sqlite3_step (window_) == SQLITE_ROW) {
      indexer::Block b;
      b.recording_id = text (0);
      b.id = text (1);
      b.volume_id = text (2);
      b.hour_dir = text (3);
      b.start_us = sqlite3_column_int64 (window_, 4);
      if (sqlite3_column_type (window_, 5) != SQLITE_NULL)
        b.stop_us = sqlite3_column_int64 (window_, 5);
      b.file_size = sqlite3_column_int64 (window_, 6);
      b.complete = sqlite3_column_int64 (window_, 7) != 0;
      out->push_back (std::move (b));
    }
    sqlite3_reset (window_);
    return out->size ();
  }

  void checkpoint () { exec ("PRAGMA wal_checkpoint(TRUNCATE)"); }

private:
  void exec (const char *sql)
  {
    g_assert (sqlite3_exec (db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  std::string text (int column)
  {
    const unsigned char *t = sqlite3_column_text (window_, column);
    return t != nullptr ? reinterpret_cast<const char *> (t) : "";
  }

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *window_ = nullptr;
};

gint64
file_bytes (const std::string &path)
{
  gint64 total = 0;
  for (const char *suffix : { "", "-wal" }) {
    GStatBuf st;
    if (g_stat ((path + suffix).c_str (), &st) == 0)
      total += st.st_size;
  }
  return total;
}

void
checkpoint_file (const std::string &path)
{
  sqlite3 *db = nullptr;
  g_assert (sqlite3_open (path.c_str (), &db) == SQLITE_OK);
  sqlite3_exec (db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close (db);
}

std::string
store_path (const std::string &root, gint64 blocks)
{
  return root + "/store-" + std::to_string (blocks) + ".db";
}

// The starts of the windows asked of @blocks blocks: the same for every
// run.
std::vector<gint64>
window_starts (gint64 blocks)
{
  GRand *rand = g_rand_new_with_seed (7);
  std::vector<gint64> starts;
  const gint64 span = blocks * 60 * SEC - WINDOW_US;
  for (int i = 0; i < WINDOWS; i++)
    starts.push_back (T0 + (gint64) (g_rand_double (rand) * (double) MAX (span, 1)));
  g_rand_free (rand);
  return starts;
}

// The service side of one window: the store's query, its rows read into
// the reply's records, serialised.
double
side_seconds (indexer::Store &store, gint64 from)
{
  auto begin = Clock::now ();
  indexer::BlockRecords records (store);
  store.visit_blocks_by_range (
      RECORDING, from, from + WINDOW_US,
      [&records] (const indexer::BlockView &b) { records.add (b); }, nullptr);
  GVariant *reply = g_variant_ref_sink (records.end ());
  g_variant_get_data (reply);
  g_variant_unref (reply);
  return seconds_since (begin);
}

void
bench_windows (const std::string &root, gint64 blocks)
{
  const std::string db_path = store_path (root, blocks);
  const std::string floor_path = root + "/floor-" + std::to_string (blocks) + ".db";
  auto store = open_store (db_path);
  fill_store (*store, RECORDING, blocks);
  Floor floor (floor_path);
  floor.fill (RECORDING, blocks);
  const std::vector<gint64> starts = window_starts (blocks);

  const std::string size = std::to_string (blocks) + " blocks";
  GoalLine side ("two-hour window, service side / clustered SQLite floor, " + size,
                 Direction::AT_MOST, 1.25);
  GoalLine sql ("two-hour window, store query alone / clustered SQLite floor, " + size,
                Direction::AT_MOST, 1.25);
  std::vector<double> side_us;
  std::vector<indexer::Block> out;
  for (int rep = 0; rep < bench_goal::REPETITIONS; rep++) {
    // Each window is asked once per side; the sample compares the median
    // windows. A window's answer takes some 50 us, so one preemption or
    // interrupt is worth several answers: in a sum over the windows it
    // moved a sample by a third on a loaded machine, the median of 400
    // windows stays where the code puts it.
    std::vector<double> side_s, sql_s, floor_s;
    gsize rows = 0;
    for (gint64 from : starts) {
      auto begin = Clock::now ();
      floor.window (RECORDING, from, from + WINDOW_US, &out);
      floor_s.push_back (seconds_since (begin));
      rows += out.size ();

      begin = Clock::now ();
      store->blocks_by_range (RECORDING, from, from + WINDOW_US, &out, nullptr);
      sql_s.push_back (seconds_since (begin));

      side_s.push_back (side_seconds (*store, from));
    }
    if (rows == 0)
      g_error ("the windows found no blocks");
    const double floor_median = bench_goal::median (floor_s);
    side.add (bench_goal::median (side_s) / floor_median);
    sql.add (bench_goal::median (sql_s) / floor_median);
    side_us.push_back (bench_goal::median (side_s) * 1e6);
  }
  char detail[128];
  g_snprintf (detail, sizeof detail, "service side %.1f us per query",
              bench_goal::median (side_us));
  side.print (detail);
  sql.print ();

  // Both databases as a checkpoint leaves them.
  store.reset ();
  checkpoint_file (db_path);
  floor.checkpoint ();
  const double ours = (double) file_bytes (db_path) / (double) blocks;
  const double bare = (double) file_bytes (floor_path) / (double) blocks;
  GoalLine bytes ("database bytes per block / clustered SQLite floor, " + size, Direction::AT_MOST,
                  1.3);
  bytes.add (ours / bare);  // the same rows give the same files: one run says it
  g_snprintf (detail, sizeof detail, "%.0f B against %.0f B", ours, bare);
  bytes.print (detail);
}

// The service side per query of the largest history against the
// smallest's: both stores open at once, their windows alternating, so
// that the machine's moments fall on both alike (measured one size after
// the other, minutes apart, the figure followed the load, 0.57-1.78x).
void
bench_flat (const std::string &root, gint64 small, gint64 large)
{
  auto small_store = open_store (store_path (root, small));
  auto large_store = open_store (store_path (root, large));
  const std::vector<gint64> small_starts = window_starts (small);
  const std::vector<gint64> large_starts = window_starts (large);
  GoalLine flat ("two-hour window, service side per query, " + std::to_string (large) + " / "
                     + std::to_string (small) + " blocks (flat in size)",
                 Direction::AT_MOST, 1.25);
  for (int rep = 0; rep < bench_goal::REPETITIONS; rep++) {
    std::vector<double> small_s, large_s;
    for (int i = 0; i < WINDOWS; i++) {
      small_s.push_back (side_seconds (*small_store, small_starts[i]));
      large_s.push_back (side_seconds (*large_store, large_starts[i]));
    }
    flat.add (bench_goal::median (large_s) / bench_goal::median (small_s));
  }
  flat.print ();
}

// ---------------------------------------------------- ingest with history

// The ingest thread's work for @blocks new blocks of @recording: in
// batches of @batch_blocks (each block new, then finished), every batch
// committed and followed by the retention check.
double
ingest_rate (indexer::Store &store, Retention &retention, const std::string &mount,
             const std::string &recording, gint64 first, gint64 blocks)
{
  const gint64 batch_blocks = 500;
  auto begin = Clock::now ();
  {
    indexer::Store::Batch batch (store);
    if (!batch.add_recording (indexer_test::recording (recording, VOLUME, T0), nullptr)
        || !batch.commit (nullptr))
      g_error ("recording not written");
  }
  for (gint64 at = first; at < first + blocks; at += batch_blocks) {
    {
      indexer::Store::Batch batch (store);
      for (gint64 i = at; i < MIN (at + batch_blocks, first + blocks); i++) {
        indexer::Block running = nth_block (recording, i, false);
        indexer::Block done = nth_block (recording, i);
        if (!batch.add_block (running, nullptr)
            || !batch.finish_block (recording, running.id, *done.stop_us, done.file_size, nullptr))
          g_error ("block %" G_GINT64_FORMAT " not ingested", i);
      }
      if (!batch.commit (nullptr))
        g_error ("batch not committed");
    }
    retention.check (store, mount, g_get_real_time ());
  }
  return (double) blocks * 2 / seconds_since (begin);
}

void
bench_history (const std::string &root, gint64 history)
{
  const gint64 burst = 20000;
  RetentionConfig config;
  config.defaults.min_free_percent =
      0;  // room enough: the check after each batch finds nothing to do
  Retention retention (config);
  const std::string mount = root + "/mount";
  g_mkdir_with_parents (mount.c_str (), 0775);

  auto old = open_store (root + "/history.db");
  fill_store (*old, "HISTORY", history);
  GoalLine line ("ingest after " + std::to_string (history)
                     + " blocks of history / into an empty index (committed events/s)",
                 Direction::AT_LEAST, 0.9);
  double empty_rate = 0, old_rate = 0;
  std::vector<double> empty_rates, old_rates;
  for (int rep = 0; rep < bench_goal::REPETITIONS; rep++) {
    const std::string fresh_path = root + "/empty-" + std::to_string (rep) + ".db";
    {
      auto fresh = open_store (fresh_path);
      empty_rate = ingest_rate (*fresh, retention, mount, "NEW", 0, burst);
    }
    for (const char *suffix : { "", "-wal", "-shm" })
      g_unlink ((fresh_path + suffix).c_str ());
    old_rate = ingest_rate (*old, retention, mount, "NEW_" + std::to_string (rep), history, burst);
    empty_rates.push_back (empty_rate);
    old_rates.push_back (old_rate);
    line.add (old_rate / empty_rate);
  }
  char detail[160];
  g_snprintf (detail, sizeof detail, "%.0f events/s into the empty index, %.0f with history",
              bench_goal::median (empty_rates), bench_goal::median (old_rates));
  line.print (detail);
}

}  // namespace

int
main (int argc, char **argv)
{
  const bool large = argc > 1 && g_str_equal (argv[1], "--large");
  g_log_set_handler (
      nullptr, (GLogLevelFlags) (G_LOG_LEVEL_INFO | G_LOG_LEVEL_MESSAGE),
      [] (const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  GCharPtr root (g_dir_make_tmp ("bench-indexer-floor-XXXXXX", nullptr));
  g_assert (root);
  std::vector<gint64> sizes = { 10000, 100000, 1000000 };
  if (large)
    sizes.push_back (10000000);
  for (gint64 n : sizes)
    bench_windows (root.get (), n);
  bench_flat (root.get (), sizes.front (), sizes.back ());

  bench_history (root.get (), large ? 10000000 : 1000000);

  GCharPtr command (g_strdup_printf ("rm -rf '%s'", root.get ()));
  if (system (command.get ()) != 0)
    fprintf (stderr, "could not remove %s\n", root.get ());
  return 0;
}
