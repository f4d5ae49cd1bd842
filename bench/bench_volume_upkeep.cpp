// SPDX-License-Identifier: LGPL-2.1-or-later
// What the service's upkeep of a volume costs, on trees in the library's
// layout (metafiles from the library's text builder, one-byte media):
//
// - reconcile of 10 000 block metafiles (with --large also 100 000)
//   against an index that already holds them (the usual case at every
//   mount, warm cache), beside a bare pass that opens and reads the same
//   metafiles from a ready list; the figure is reconcile speed / bare
//   speed (goal >= 0.5). With --large, the peak resident size of a fresh
//   process reconciling 10 000 and 100 000 blocks shows whether memory
//   stays flat in the tree's size. (The 100 000-block tree is 200 000
//   files to write and remove: it keeps `make bench` long.)
// - retention deleting 10 000 blocks (rows moved to the pending table,
//   deletion events, unlinks, directory syncs, pending rows dropped)
//   beside the bare unlink of their files plus one transaction deleting
//   their rows; the figure is retention time / bare time (goal <= 1.5),
//   and retention's time per block deleting 10 000 over its time per
//   block deleting 1 000 (goal <= 1.1: a pass costs what it deletes).
//   Every run starts from the same index of 25 000 blocks (the
//   reconcile tree's, grown) and writes only the files it deletes.
//   Both on trees just written (their files still in the page cache,
//   where an unlink frees no block of the disk and retention's directory
//   syncs wait behind the tree's own writeback), and with --large also on
//   trees written back first (as a card's files are when retention
//   deletes them; 210 000 more files to write, sync and remove).
// Each goal line: five interleaved runs, min, median and max, the
// verdict on the median.
//
// Run on a private bus (the deletion events are sent):
//   tests/with-private-bus.sh build/bench/bench-volume-upkeep [--retention] [--large]
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_goal.h"
#include "bench_peak_rss.h"
#include "bench_tree.h"
#include "metafile/metafile_texts.h"
#include "reconcile/reconcile.h"
#include "retention/retention.h"
#include "store/store.h"
#include "util/glib_ptr.h"

using indexer::reconcile_volume;
using indexer::ReconcileSummary;
using indexer::Retention;
using indexer::RetentionConfig;
using indexer::RetentionOutcome;

namespace {

using bench_files::read_all;
using bench_files::settle;
using bench_peak_rss::child_peak_rss_kib;
using bench_peak_rss::own_peak_rss_kib;
using bench_tree::make_tree;
using bench_tree::Tree;

using Clock = std::chrono::steady_clock;

using bench_tree::BLOCKS_PER_RECORDING;
constexpr int RUNS = bench_goal::REPETITIONS;
constexpr double RECONCILE_GOAL = 0.5;
constexpr double RETENTION_GOAL = 1.5;
constexpr double RETENTION_GROWTH_GOAL = 1.1;
constexpr int DELETED = 10000;
constexpr int DELETED_FEW = 1000;

// Reads the steady clock, so a change of the wall time during a run cannot distort a figure.
double
seconds_since (Clock::time_point begin)
{
  return std::chrono::duration<double> (Clock::now () - begin).count ();
}

std::unique_ptr<indexer::Store>
open_store (const std::string &db_path)
{
  indexer::StoreOptions options;
  options.longest_block_us = G_GINT64_CONSTANT (3600) * G_USEC_PER_SEC;
  indexer::OpenReport report;
  GError *error = nullptr;
  std::unique_ptr<indexer::Store> store =
      indexer::Store::open (db_path, "SD_BENCH", options, &report, &error);
  if (store == nullptr)
    g_error ("cannot open %s: %s", db_path.c_str (), error->message);
  return store;
}

ReconcileSummary
reconcile (indexer::Store &store, const std::string &mount)
{
  ReconcileSummary s;
  GError *error = nullptr;
  if (!reconcile_volume (store, mount, nullptr, &s, &error))
    g_error ("reconcile: %s", error->message);
  return s;
}

// Must be a path that can be executed as it stands, because the child is spawned without a search
// of PATH.
const gchar *self_path;

// Expects @db to hold the index of @mount already, so the child's peak is that of a steady pass
// and not of the first fill.
long
reconcile_peak_rss_kib (const std::string &mount, const std::string &db)
{
  const gchar *argv[] = { self_path, "--reconcile-only", mount.c_str (), db.c_str (), nullptr };
  return child_peak_rss_kib (argv);
}

struct ReconcileFigures {
  int blocks;
  double first_s, steady_s, bare_s;
  long peak_kib;
  std::vector<double> ratios;  // bare time / reconcile time, one per run
};

// The tree the reconcile lines measure at @blocks, and its index.
std::string
reconcile_tree (const std::string &root, int blocks)
{
  return root + "/reconcile-" + std::to_string (blocks);
}

ReconcileFigures
measure_reconcile (const std::string &root, int blocks)
{
  std::string mount = reconcile_tree (root, blocks);
  std::string db = mount + ".db";
  Tree tree = make_tree (mount, blocks);
  ReconcileFigures f{ blocks, 0, G_MAXDOUBLE, G_MAXDOUBLE, 0, {} };
  {
    std::unique_ptr<indexer::Store> store = open_store (db);
    auto begin = Clock::now ();
    ReconcileSummary s = reconcile (*store, mount);
    f.first_s = seconds_since (begin);
    g_assert (s.added
              == (guint) (blocks + (blocks + BLOCKS_PER_RECORDING - 1) / BLOCKS_PER_RECORDING));
    read_all (tree.metafiles);
    for (int i = 0; i < RUNS; i++) {
      begin = Clock::now ();
      ReconcileSummary again = reconcile (*store, mount);
      const double steady = seconds_since (begin);
      f.steady_s = std::min (f.steady_s, steady);
      g_assert (again.added == 0 && again.removed == 0);
      begin = Clock::now ();
      read_all (tree.metafiles);
      const double bare = seconds_since (begin);
      f.bare_s = std::min (f.bare_s, bare);
      f.ratios.push_back (bare / steady);
    }
  }
  f.peak_kib = reconcile_peak_rss_kib (mount, db);
  return f;
}

// One transaction deleting the rows of the first @count blocks by start.
void
bare_delete_rows (const std::string &db_path, int count)
{
  sqlite3 *db = nullptr;
  g_assert (sqlite3_open (db_path.c_str (), &db) == SQLITE_OK);
  std::string sql = "BEGIN; DELETE FROM blocks WHERE rowid IN (SELECT rowid FROM blocks "
                    "ORDER BY start_us LIMIT "
                    + std::to_string (count) + "); COMMIT;";
  g_assert (sqlite3_exec (db, sql.c_str (), nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_close (db);
}

// The index every retention run starts from, made once: the rows of a
// tree of INDEXED blocks, so that deleting DELETED of them keeps clear of
// the half-of-rows guard. A run copies it and writes only the blocks it
// deletes: retention reads rows for the rest and never their files, and
// the bare pass deletes rows and the same files.
struct RetentionIndex {
  static constexpr int INDEXED = 2 * DELETED + DELETED / 2;
  std::string db;
  gint64 per_block = 0;  // every block takes the same room
};

void
copy_file (const std::string &from, const std::string &to)
{
  gchar *bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (from.c_str (), &bytes, &length, nullptr))
    g_error ("cannot read %s", from.c_str ());
  bench_files::write_file (to, bytes, length);
  g_free (bytes);
}

// @mount holds the tree's first @written blocks already (a tree reused
// from the reconcile lines), indexed in @db; both grow to INDEXED blocks.
RetentionIndex
retention_index (const std::string &mount, const std::string &db, int written)
{
  make_tree (mount, RetentionIndex::INDEXED, written);
  RetentionIndex index{ db, 0 };
  {
    std::unique_ptr<indexer::Store> store = open_store (db);
    reconcile (*store, mount);
  }
  // The store closed its write-ahead log into the database: one file to copy.
  g_assert (!g_file_test ((db + "-wal").c_str (), G_FILE_TEST_EXISTS));
  sqlite3 *raw = nullptr;
  g_assert (sqlite3_open (db.c_str (), &raw) == SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2 (raw, "SELECT MAX(file_size), COUNT(*) FROM blocks", -1, &s, nullptr);
  g_assert (sqlite3_step (s) == SQLITE_ROW);
  index.per_block = sqlite3_column_int64 (s, 0);
  g_assert (sqlite3_column_int64 (s, 1) == RetentionIndex::INDEXED);
  sqlite3_finalize (s);
  sqlite3_close (raw);
  return index;
}

struct RetentionFigures {
  double retention_s = G_MAXDOUBLE, bare_s = G_MAXDOUBLE;
};

// One run of retention deleting the oldest @deleted blocks of @index's
// rows, and (@with_bare) of the bare pass; @written_back: the trees'
// files are written to the disk first.
RetentionFigures
measure_retention (const std::string &root, const RetentionIndex &index, int run, int deleted,
                   bool written_back, bool with_bare)
{
  RetentionFigures f;
  std::string base = root + "/retention-" + std::to_string (deleted) + "-" + std::to_string (run)
                     + (written_back ? "-w" : "");
  // Retention on one tree.
  {
    std::string mount = base + "-r", db = base + "-r.db";
    const Tree tree = make_tree (mount, deleted);
    copy_file (index.db, db);
    std::unique_ptr<indexer::Store> store = open_store (db);
    // A budget that leaves exactly @deleted blocks too many under a 50 %
    // floor.
    RetentionConfig config;
    config.defaults.min_free_percent = 50.0;
    config.defaults.space_budget_bytes =
        (guint64) index.per_block * 2 * (RetentionIndex::INDEXED - deleted);
    Retention retention (config);
    if (written_back)
      settle (mount);
    auto begin = Clock::now ();
    RetentionOutcome out = retention.check (*store, mount, g_get_real_time ());
    f.retention_s = seconds_since (begin);
    if (out.deleted_blocks != (guint) deleted)
      g_error ("retention deleted %u blocks, not %d", out.deleted_blocks, deleted);
    for (const std::string *left : { &tree.metafiles.front (), &tree.media.back () })
      if (g_file_test (left->c_str (), G_FILE_TEST_EXISTS))
        g_error ("retention left %s", left->c_str ());
  }
  if (!with_bare)
    return f;
  // The bare unlink of the same files and one transaction.
  {
    std::string mount = base + "-b", db = base + "-b.db";
    Tree tree = make_tree (mount, deleted);
    copy_file (index.db, db);
    if (written_back)
      settle (mount);
    auto begin = Clock::now ();
    for (int i = 0; i < deleted; i++) {
      g_assert (unlink (tree.media[i].c_str ()) == 0);
      g_assert (unlink (tree.metafiles[i].c_str ()) == 0);
    }
    bare_delete_rows (db, deleted);
    f.bare_s = seconds_since (begin);
  }
  return f;
}

// The two retention goal lines of one kind of tree.
class RetentionLines {
public:
  explicit RetentionLines (const std::string &trees)
      : cost_ ("retention of " + std::to_string (DELETED)
                   + " blocks / bare unlink of their files + one transaction, " + trees,
               bench_goal::Direction::AT_MOST, RETENTION_GOAL),
        growth_ ("retention time per block, " + std::to_string (DELETED) + " / "
                     + std::to_string (DELETED_FEW) + " blocks deleted, " + trees,
                 bench_goal::Direction::AT_MOST, RETENTION_GROWTH_GOAL)
  {
  }

  void add (const RetentionFigures &many, const RetentionFigures &few)
  {
    cost_.add (many.retention_s / many.bare_s);
    growth_.add ((many.retention_s / DELETED) / (few.retention_s / DELETED_FEW));
    many_ms_.push_back (many.retention_s * 1e3);
    bare_ms_.push_back (many.bare_s * 1e3);
  }

  void print () const
  {
    char detail[128];
    g_snprintf (detail, sizeof detail, "retention %.1f ms, bare %.1f ms (medians)",
                bench_goal::median (many_ms_), bench_goal::median (bare_ms_));
    cost_.print (detail);
    growth_.print ();
  }

private:
  bench_goal::GoalLine cost_, growth_;
  std::vector<double> many_ms_, bare_ms_;
};

}  // namespace

int
main (int argc, char **argv)
{
  if (argc == 4 && std::strcmp (argv[1], "--reconcile-only") == 0) {
    std::unique_ptr<indexer::Store> store = open_store (argv[3]);
    reconcile (*store, argv[2]);
    printf ("%ld\n", own_peak_rss_kib ());
    return 0;
  }
  self_path = argv[0];
  g_log_set_handler (
      nullptr, (GLogLevelFlags) (G_LOG_LEVEL_INFO | G_LOG_LEVEL_MESSAGE),
      [] (const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  GCharPtr root (g_dir_make_tmp ("bench-volume-upkeep-XXXXXX", nullptr));
  g_assert (root);
  // --retention: the retention lines alone; --large: reconcile also at
  // 100 000 blocks, retention also on trees written back.
  bool retention_only = false, large = false;
  for (int i = 1; i < argc; i++) {
    retention_only = retention_only || std::strcmp (argv[i], "--retention") == 0;
    large = large || std::strcmp (argv[i], "--large") == 0;
  }
  std::vector<ReconcileFigures> reconciles;
  std::vector<int> sizes = { 10000 };
  if (large)
    sizes.push_back (100000);
  if (!retention_only)
    for (int blocks : sizes)
      reconciles.push_back (measure_reconcile (root.get (), blocks));
  for (const ReconcileFigures &f : reconciles) {
    bench_goal::GoalLine line ("reconcile speed / bare open+read speed, "
                                   + std::to_string (f.blocks) + " block metafiles",
                               bench_goal::Direction::AT_LEAST, RECONCILE_GOAL);
    for (double r : f.ratios)
      line.add (r);
    char detail[160];
    g_snprintf (detail, sizeof detail,
                "best: bare %.1f ms, reconcile %.1f ms (first, adding every row: %.1f ms); "
                "peak RSS %ld KiB",
                f.bare_s * 1e3, f.steady_s * 1e3, f.first_s * 1e3, f.peak_kib);
    line.print (detail);
  }
  if (reconciles.size () == 2)
    printf ("reconcile peak RSS 100000 / 10000 blocks: %.2f (1.00 is flat)\n",
            (double) reconciles[1].peak_kib / (double) reconciles[0].peak_kib);
  // Retention's index: the rows of the 10 000-block reconcile tree, grown
  // to RetentionIndex::INDEXED blocks.
  const std::string indexed_tree = reconcile_tree (root.get (), DELETED);
  const RetentionIndex index =
      retention_index (indexed_tree, indexed_tree + ".db", retention_only ? 0 : DELETED);
  // Runs of both sizes and both kinds of tree interleaved: the per-block
  // growth is judged within each run (its bare pass only at 10 000).
  RetentionLines fresh ("trees just written"), written ("trees written back");
  for (int run = 0; run < RUNS; run++) {
    fresh.add (measure_retention (root.get (), index, run, DELETED, false, true),
               measure_retention (root.get (), index, run, DELETED_FEW, false, false));
    if (large)
      written.add (measure_retention (root.get (), index, run, DELETED, true, true),
                   measure_retention (root.get (), index, run, DELETED_FEW, true, false));
  }
  fresh.print ();
  if (large)
    written.print ();
  if (!bench_files::remove_tree (root.get ()))
    fprintf (stderr, "could not remove %s\n", root.get ());
  return 0;
}
