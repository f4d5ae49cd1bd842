// SPDX-License-Identifier: LGPL-2.1-or-later
// Many recordings of one process writing blocks on one volume: every
// metafile write of every recording goes through the volume's lock. Each
// producer thread opens and closes blocks as fast as it can (a new block
// with its metafile, the media file, the stop time with the rewritten
// metafile); beside it, in the same run, a floor makes the same locked
// writes with a blocking flock() and no library. Printed per producer
// count: total blocks/s, the slowest producer's blocks/s, the 99.9th
// percentile and the worst block latency, and the goals with ok/short.
//
// Run on a private bus (the block events go out on it):
//   tests/with-private-bus.sh build/bench/bench-volume-lock [seconds per round]
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr.h>

#include "bench_goal.h"
#include "metafile.h"
#include "rec_indexer_events.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

// The volume the library's producers of the current place write on.
const gchar *storage_id = nullptr;
constexpr gint64 BLOCK_GOAL_USEC = 100 * 1000;
constexpr double THROUGHPUT_GOAL = 0.9;
constexpr int GOAL_PRODUCERS = 64;
// Turns of each side per repetition.
constexpr int TURNS = 5;

const char recording_text[] =
    "<RecordingBlock RecordingBlockToken=\"20160101_003000_1A2B\" ><RecordingToken>"
    "20160101_003000_1A2B_0A1B2C3D4E5F</RecordingToken><StartTime>2016-01-01T00:30:00Z"
    "</StartTime><Status>Recording</Status></RecordingBlock>";
const char complete_text[] =
    "<RecordingBlock RecordingBlockToken=\"20160101_003000_1A2B\" ><RecordingToken>"
    "20160101_003000_1A2B_0A1B2C3D4E5F</RecordingToken><StartTime>2016-01-01T00:30:00Z"
    "</StartTime><StopTime>2016-01-01T00:30:10Z</StopTime><Status>Complete</Status>"
    "</RecordingBlock>";

// The producers of one run start together and stop together.
struct Run {
  GMutex lock;
  GCond cond;
  int ready = 0;
  bool started = false;
  gint stop = 0;
  const char *mount = nullptr;
};

// One producer of a repetition: the latencies of its blocks in the
// current turn (microseconds), and where its next turn goes on, so that
// the turns of a repetition are one recording cut into pieces.
struct Producer {
  Run *run = nullptr;
  int index = 0;
  std::vector<gint64> latencies;
  // The library's recording and the start of its next block.
  GObjectPtr<RecordingEntry> entry;
  GTimeVal start = { 1451608200, 0 };
  // The floor's next block.
  unsigned next = 0;
};

void
wait_for_start (Run *run)
{
  MutexLock lock (&run->lock);
  run->ready++;
  g_cond_broadcast (&run->cond);
  while (!run->started)
    g_cond_wait (&run->cond, &run->lock);
}

bool
running (Run *run)
{
  return g_atomic_int_get (&run->stop) == 0;
}

void
touch_media (const char *path)
{
  int fd = open (path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd >= 0)
    close (fd);
}

// --- the floor: the same writes under a blocking flock ---------------------
// Lock, write, fdatasync, rename, directory fsync: what makes one metafile
// write atomic and durable, with nothing else around it.

bool
floor_write (const char *mount, const std::string &dir, const std::string &temp,
             const std::string &final_name, const char *content, size_t length)
{
  int lock_fd = open (mount, O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0)
    return false;
  bool ok = flock (lock_fd, LOCK_EX) == 0 && (mkdir (dir.c_str (), 0775) == 0 || errno == EEXIST);
  int fd =
      ok ? open (temp.c_str (), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664) : -1;
  if (fd >= 0) {
    struct pollfd p = { fd, POLLOUT, 0 };
    ok = poll (&p, 1, 1000) == 1 && write (fd, content, length) == static_cast<ssize_t> (length)
         && fdatasync (fd) == 0;
    ok = close (fd) == 0 && ok && rename (temp.c_str (), final_name.c_str ()) == 0;
    // The renamed entry is durable once its directory is synced.
    int dir_fd = ok ? open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = dir_fd >= 0 && fsync (dir_fd) == 0;
    if (dir_fd >= 0)
      close (dir_fd);
  } else {
    ok = false;
  }
  close (lock_fd);
  return ok;
}

gpointer
floor_producer (gpointer data)
{
  auto *p = static_cast<Producer *> (data);
  char recording_dir[600];
  g_snprintf (recording_dir, sizeof recording_dir, "%s/20160101/00/FLOOR_%03d", p->run->mount,
              p->index);
  g_mkdir_with_parents (recording_dir, 0775);
  const std::string dir = std::string (recording_dir) + "/20160101_00";
  wait_for_start (p->run);
  for (unsigned &n = p->next; running (p->run); n++) {
    char name[32];
    g_snprintf (name, sizeof name, "20160101_003000_%05u", n);
    const std::string stem = dir + "/" + name;
    gint64 begin = g_get_monotonic_time ();
    bool ok = floor_write (p->run->mount, dir, stem + ".temp", stem + ".xml", recording_text,
                           sizeof recording_text - 1);
    touch_media ((stem + ".mkv").c_str ());
    ok = floor_write (p->run->mount, dir, stem + ".temp", stem + ".xml", complete_text,
                      sizeof complete_text - 1)
         && ok;
    p->latencies.push_back (g_get_monotonic_time () - begin);
    if (!ok)
      g_error ("floor write of block %s failed: %s", stem.c_str (), g_strerror (errno));
  }
  return nullptr;
}

// --- the library: one recording per producer ---------------------------------

gpointer
library_producer (gpointer data)
{
  auto *p = static_cast<Producer *> (data);
  char recording_id[32];
  g_snprintf (recording_id, sizeof recording_id, "BENCH_LOCK_%03d", p->index);
  GTimeVal &start = p->start;
  if (!p->entry) {
    p->entry.reset (recording_entry_new (recording_id, storage_id, &start));
    recording_entry_set_recording_start_time (p->entry.get (), &start);
  }
  RecordingEntry *entry = p->entry.get ();
  const std::string block_dir =
      std::string (p->run->mount) + "/" + recording_entry_get_base_path (entry) + "/";
  wait_for_start (p->run);
  while (running (p->run)) {
    gint64 begin = g_get_monotonic_time ();
    GCharPtr id (recording_entry_get_new_block (entry, &start));
    if (!id)
      g_error ("recording %s: no new block at %ld", recording_id, start.tv_sec);
    GCharPtr base (create_block_base_path (start));
    touch_media ((block_dir + base.get () + "/" + id.get () + ".mkv").c_str ());
    GTimeVal stop = { start.tv_sec + 1, 0 };
    if (!recording_entry_set_block_stop_time (entry, id.get (), &stop, FALSE))
      g_error ("recording %s: block %s not closed", recording_id, id.get ());
    p->latencies.push_back (g_get_monotonic_time () - begin);
    start.tv_sec++;
  }
  return nullptr;
}

// --- runs and figures -----------------------------------------------------

// Every block of the turns of one side, and each producer's count.
struct Tally {
  std::vector<gint64> latencies;
  std::vector<size_t> blocks;  // by producer index
  double seconds = 0;
};

// The producers of one side of a repetition, numbered from @round.
std::vector<Producer>
producers_of (int count, int round)
{
  std::vector<Producer> producers (count);
  for (int i = 0; i < count; i++)
    producers[i].index = round * 100 + i;
  return producers;
}

// One turn of @producers, @seconds long.
void
run_turn (const char *mount, std::vector<Producer> &producers, double seconds, GThreadFunc body,
          Tally *tally)
{
  const int count = static_cast<int> (producers.size ());
  Run run;
  g_mutex_init (&run.lock);
  g_cond_init (&run.cond);
  run.mount = mount;
  std::vector<GThread *> threads;
  for (Producer &p : producers) {
    p.run = &run;
    threads.push_back (g_thread_new ("producer", body, &p));
  }
  gint64 began;
  {
    MutexLock lock (&run.lock);
    while (run.ready < count)
      g_cond_wait (&run.cond, &run.lock);
    run.started = true;
    began = g_get_monotonic_time ();
    g_cond_broadcast (&run.cond);
  }
  g_usleep (static_cast<gulong> (seconds * G_USEC_PER_SEC));
  g_atomic_int_set (&run.stop, 1);
  for (GThread *t : threads)
    g_thread_join (t);
  tally->seconds += (g_get_monotonic_time () - began) / 1e6;
  tally->blocks.resize (count);
  for (int i = 0; i < count; i++) {
    auto &l = producers[i].latencies;
    tally->latencies.insert (tally->latencies.end (), l.begin (), l.end ());
    tally->blocks[i] += l.size ();
    l.clear ();
    producers[i].run = nullptr;
  }
  g_cond_clear (&run.cond);
  g_mutex_clear (&run.lock);
}

struct Figures {
  double blocks_per_s = 0;
  double slowest_per_s = 0;  // the producer that made the fewest blocks
  double p999_ms = 0;        // over every block of the rounds
  double worst_ms = 0;
};

Figures
figures_of (Tally &t)
{
  Figures f;
  if (t.latencies.empty () || t.seconds <= 0)
    return f;
  f.blocks_per_s = t.latencies.size () / t.seconds;
  f.slowest_per_s = *std::min_element (t.blocks.begin (), t.blocks.end ()) / t.seconds;
  size_t k = std::min (t.latencies.size () - 1, static_cast<size_t> (0.999 * t.latencies.size ()));
  std::nth_element (t.latencies.begin (), t.latencies.begin () + k, t.latencies.end ());
  f.p999_ms = t.latencies[k] / 1000.0;
  f.worst_ms = *std::max_element (t.latencies.begin (), t.latencies.end ()) / 1000.0;
  return f;
}

void
print_figures (const char *place, const char *side, int count, const Figures &f)
{
  printf ("%-5s %-8s %2d producers: %8.0f blocks/s  slowest %7.1f blocks/s  p99.9 %7.2f ms  "
          "worst %7.2f ms\n",
          place, side, count, f.blocks_per_s, f.slowest_per_s, f.p999_ms, f.worst_ms);
}

// With every producer always wanting the volume, a block waits for one
// write of each of the others twice over, so even a perfectly fair queue
// has a mean block latency of producers / (blocks/s): the volume's speed
// decides whether the latency goal can be met at all.
void
print_ratio (const char *place, int count, const Figures &library, const Figures &floor)
{
  double ratio = floor.blocks_per_s > 0 ? library.blocks_per_s / floor.blocks_per_s : 0;
  double fair_mean_ms = library.blocks_per_s > 0 ? count / library.blocks_per_s * 1000 : 0;
  printf ("%-5s %2d producers: blocks/s %.2fx the blocking-flock floor; p99.9 block %.2f ms "
          "(floor %.2f ms, a fair queue's mean at this rate %.2f ms)\n",
          place, count, ratio, library.p999_ms, floor.p999_ms, fair_mean_ms);
}

void
print_goals (const char *place, int count, const Figures &library, const Figures &floor)
{
  double ratio = floor.blocks_per_s > 0 ? library.blocks_per_s / floor.blocks_per_s : 0;
  printf ("goal %s %d producers: blocks/s %.2fx the blocking-flock floor (goal >= %.2fx) %s\n",
          place, count, ratio, THROUGHPUT_GOAL, ratio >= THROUGHPUT_GOAL ? "ok" : "short");
  printf ("goal %s %d producers: p99.9 block %.2f ms (goal <= %lld ms) %s\n", place, count,
          library.p999_ms, static_cast<long long> (BLOCK_GOAL_USEC / 1000),
          library.p999_ms * 1000 <= BLOCK_GOAL_USEC ? "ok" : "short");
  printf ("goal %s %d producers: every producer made blocks (slowest %.1f blocks/s) %s\n", place,
          count, library.slowest_per_s, library.slowest_per_s > 0 ? "ok" : "short");
}

struct Place {
  const char *name;
  const char *root;
  const char *storage_id;
  double single_goal;  // one producer's blocks/s against the floor's
};

// Floor and library alternate in short turns, so a change in the load of
// the machine (or of its disk) falls on both alike: each repetition (a
// round) is TURNS turns of each side, one after the other, that go on
// with the same recordings, and its ratio compares the sums of its turns.
// @goals: the goals are printed for this place's run of GOAL_PRODUCERS.
void
bench_place (const Place &place, double seconds, int rounds, bool goals)
{
  GCharPtr parent (g_strconcat (place.root, "/recindex-bench-lock-XXXXXX", nullptr));
  if (g_mkdtemp (parent.get ()) == nullptr)
    g_error ("could not make a directory in %s: %s", place.root, g_strerror (errno));
  TestVolume *volume = test_volume_new_in (place.storage_id, parent.get ());
  const char *mount = test_volume_mount_path (volume);
  storage_id = place.storage_id;

  printf ("%s: %d rounds of %.1f s per side, each in %d alternating turns, volume %s\n", place.name,
          rounds, seconds, TURNS, mount);
  std::vector<std::pair<int, std::pair<Figures, Figures>>> results;
  // One producer: the library's own work per block against the floor's
  // system calls, round by round.
  bench_goal::GoalLine single (std::string ("one producer on ") + place.name
                                   + ", blocks/s / the bare flock + write + fdatasync + rename + "
                                     "directory fsync floor",
                               bench_goal::Direction::AT_LEAST, place.single_goal);
  for (int count : { 1, 16, 64 }) {
    Tally floor, library;
    for (int round = 0; round < rounds; round++) {
      const gsize floor_before = floor.latencies.size (),
                  library_before = library.latencies.size ();
      const double floor_s = floor.seconds, library_s = library.seconds;
      std::vector<Producer> floor_side = producers_of (count, round),
                            library_side = producers_of (count, round);
      for (int turn = 0; turn < TURNS; turn++) {
        run_turn (mount, floor_side, seconds / TURNS, floor_producer, &floor);
        run_turn (mount, library_side, seconds / TURNS, library_producer, &library);
      }
      if (count == 1)
        single.add (((library.latencies.size () - library_before) / (library.seconds - library_s))
                    / ((floor.latencies.size () - floor_before) / (floor.seconds - floor_s)));
    }
    Figures ff = figures_of (floor);
    Figures lf = figures_of (library);
    print_figures (place.name, "floor", count, ff);
    print_figures (place.name, "library", count, lf);
    results.push_back ({ count, { lf, ff } });
  }
  for (const auto &r : results)
    print_ratio (place.name, r.first, r.second.first, r.second.second);
  for (const auto &r : results) {
    if (goals && r.first == GOAL_PRODUCERS)
      print_goals (place.name, r.first, r.second.first, r.second.second);
  }
  single.print ();

  event_stand_in_flush ();
  test_volume_free (volume);
  test_remove_tree (parent.get ());
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  double seconds = argc > 1 ? g_ascii_strtod (argv[1], nullptr) : 1.0;
  if (seconds <= 0)
    seconds = 1.0;
  const int rounds = bench_goal::REPETITIONS;

  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  rec_indexer_start_event_server ();
  // The goals hold on disk, where the metafile writes of a device's card
  // go through fdatasync(). On tmpfs the writes cost so little that the
  // ratios show the library's own work per block more than the lock.
  bench_place ({ "disk", "/var/tmp", "bench-lock-disk", 0.95 }, seconds, rounds, true);
  bench_place ({ "tmpfs", "/dev/shm", "bench-lock-tmpfs", 0.7 }, seconds, rounds, false);

  rec_indexer_stop_event_server ();
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  return 0;
}
