// SPDX-License-Identifier: LGPL-2.1-or-later
// What reading a volume's own description costs: a tree of block
// metafiles written by the library's text builder (in the layout the
// library writes, beside empty media files) is scanned as the indexer and
// recindex-volume scan it: walked without following links, every metafile
// read and parsed (and, in the second figure, every media file's status
// read as well). Beside it, a bare pass opens and reads the same
// metafiles from a ready list of paths and does nothing else. All run on
// a warm cache, best of several runs each; the ratios are the scan's
// speed over the bare pass's.
//
// Memory: each size is scanned in a fresh process of its own, which
// reports its peak resident size; a scan that kept the tree in memory
// would show 100 000 blocks far above 10 000.
//
//   build/bench/bench-metafile-scan [--keep]
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_peak_rss.h"
#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"
#include "volume_inventory.h"

using indexer::InventorySink;
using indexer::ScannedBlock;
using indexer::ScannedRecording;
using indexer::volume_inventory;
using indexer::WalkProblem;

namespace {

using bench_files::read_all;
using bench_files::write_file;
using bench_peak_rss::child_peak_rss_kib;
using bench_peak_rss::own_peak_rss_kib;

using Clock = std::chrono::steady_clock;

constexpr int BLOCKS_PER_RECORDING = 100;
constexpr int RUNS = 5;
constexpr double GOAL = 0.5;
constexpr glong BASE = 1451606400;  // 2016-01-01T00:00:00Z

std::string
make_dir (const std::string &path)
{
  g_assert (g_mkdir_with_parents (path.c_str (), 0775) == 0);
  return path;
}

// Recording @r of a tree: @blocks block metafiles (and empty media files)
// in a block directory of its own; their paths appended to @metafiles.
void
write_recording (const std::string &mount, int r, int blocks, std::vector<std::string> *metafiles)
{
  glong start = BASE + (glong) r * 6 * 60;
  GDateTime *dt = g_date_time_new_from_unix_utc (start);
  GCharPtr date (g_date_time_format (dt, "%Y%m%d")), hour (g_date_time_format (dt, "%H"));
  GCharPtr block_dir (g_date_time_format (dt, "%Y%m%d_%H"));
  g_date_time_unref (dt);
  GCharPtr rec_text (g_strdup_printf ("R%d_0A1B2C3D4E5F", r));
  const std::string rec_id = rec_text.get ();
  std::string dir = make_dir (mount + "/" + date.get () + "/" + hour.get () + "/" + rec_id + "/"
                              + block_dir.get ());
  for (int b = 0; b < blocks; b++) {
    std::string id = std::string (block_dir.get ()) + "_" + std::to_string (b) + "_1A2B";
    BlockMetafileFields f = {
      id.c_str (), rec_id.c_str (), { start + b * 60, 0 }, { start + b * 60 + 60, 250000 }
    };
    gsize length = 0;
    GCharPtr text (block_metafile_text (f, &length));
    metafiles->push_back (dir + "/" + id + ".xml");
    write_file (metafiles->back (), text.get (), length);
    write_file (dir + "/" + id + ".mkv", "", 0);
  }
}

// @blocks block metafiles in recordings of BLOCKS_PER_RECORDING one-minute
// blocks, an hour directory per 10 recordings, the recordings written in
// parallel (see bench_files::in_parallel); returns the metafiles' paths.
std::vector<std::string>
make_tree (const std::string &mount, int blocks)
{
  const int recordings = (blocks + BLOCKS_PER_RECORDING - 1) / BLOCKS_PER_RECORDING;
  std::vector<std::vector<std::string>> parts (bench_files::parallel_parts (recordings));
  bench_files::in_parallel (recordings, [&] (int r0, int r1, int part) {
    for (int r = r0; r < r1; r++)
      write_recording (mount, r, std::min (BLOCKS_PER_RECORDING, blocks - r * BLOCKS_PER_RECORDING),
                       &parts[part]);
  });
  std::vector<std::string> metafiles;
  metafiles.reserve (blocks);
  for (std::vector<std::string> &part : parts)
    bench_files::append_moved (metafiles, part);
  return metafiles;
}

class CountingSink : public InventorySink {
public:
  explicit CountingSink (bool media) : media_ (media) {}
  bool wants_media_status () const override { return media_; }
  void recording (ScannedRecording &r) override
  {
    for (const ScannedBlock &b : r.blocks)
      accepted += b.meta.has_value () && b.has_media;
  }
  void problem (const WalkProblem &) override { problems++; }
  guint64 accepted = 0;
  guint64 problems = 0;

private:
  bool media_;
};

// @media: also look at every media file, as the inventory of ls, verify
// and a reconcile does; without, only the metafiles are read and parsed.
guint64
scan_pass (const std::string &mount, bool media)
{
  CountingSink sink (media);
  g_assert (volume_inventory (mount.c_str (), sink, nullptr));
  g_assert (sink.problems == 0);
  return sink.accepted;
}

template <typename F>
double
best_seconds (F &&pass)
{
  double best = G_MAXDOUBLE;
  for (int i = 0; i < RUNS; i++) {
    auto begin = Clock::now ();
    pass ();
    best = std::min (best, std::chrono::duration<double> (Clock::now () - begin).count ());
  }
  return best;
}

const gchar *self_path;

// The peak resident size, in KiB, of a fresh process of this program
// that scans @mount once and nothing else.
long
scan_peak_rss_kib (const std::string &mount, guint64 expected)
{
  std::string count = std::to_string (expected);
  const gchar *argv[] = { self_path, "--scan-only", mount.c_str (), count.c_str (), nullptr };
  return child_peak_rss_kib (argv);
}

struct Measured {
  int blocks;
  double parse_s;      // walk, read and parse every metafile
  double inventory_s;  // the same and every media file's status
  double bare_s;
  long peak_kib;
};

Measured
measure (const std::string &root, int blocks)
{
  std::string mount = make_dir (root + "/" + std::to_string (blocks));
  std::vector<std::string> metafiles = make_tree (mount, blocks);
  // Warm the cache with every pass before any timing.
  read_all (metafiles);
  g_assert (scan_pass (mount, true) == (guint64) blocks);
  Measured m{ blocks, G_MAXDOUBLE, G_MAXDOUBLE, G_MAXDOUBLE, 0 };
  // Interleaved, so all three see the same machine.
  for (int round = 0; round < 2; round++) {
    m.parse_s = std::min (m.parse_s, best_seconds ([&] { scan_pass (mount, false); }));
    m.bare_s = std::min (m.bare_s, best_seconds ([&] { read_all (metafiles); }));
    m.inventory_s = std::min (m.inventory_s, best_seconds ([&] { scan_pass (mount, true); }));
  }
  m.peak_kib = scan_peak_rss_kib (mount, (guint64) blocks);
  return m;
}

void
print (const Measured &m)
{
  double ratio = m.bare_s / m.parse_s;
  printf ("%6d block metafiles: bare open+read %.1f ms; parse %.1f ms (%.2f us each), "
          "parse speed / bare speed %.2f (goal >= %.2f: %s); with the media files' status "
          "%.1f ms, ratio %.2f; peak RSS %ld KiB\n",
          m.blocks, m.bare_s * 1e3, m.parse_s * 1e3, m.parse_s * 1e6 / m.blocks, ratio, GOAL,
          ratio >= GOAL ? "ok" : "short", m.inventory_s * 1e3, m.bare_s / m.inventory_s,
          m.peak_kib);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc == 4 && std::strcmp (argv[1], "--scan-only") == 0) {
    if (scan_pass (argv[2], true) != g_ascii_strtoull (argv[3], nullptr, 10))
      return 1;
    printf ("%ld\n", own_peak_rss_kib ());
    return 0;
  }
  self_path = argv[0];
  bool keep = argc > 1 && std::strcmp (argv[1], "--keep") == 0;
  GCharPtr root (g_dir_make_tmp ("bench-metafile-scan-XXXXXX", nullptr));
  g_assert (root);
  Measured small = measure (root.get (), 10000);
  Measured large = measure (root.get (), 100000);
  print (small);
  print (large);
  printf ("peak RSS 100000 / 10000 blocks: %.2f (1.00 is flat)\n",
          (double) large.peak_kib / (double) small.peak_kib);
  if (keep) {
    printf ("trees kept in %s\n", root.get ());
  } else {
    if (!bench_files::remove_tree (root.get ()))
      fprintf (stderr, "could not remove %s\n", root.get ());
  }
  return 0;
}
