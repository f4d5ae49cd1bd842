// SPDX-License-Identifier: LGPL-2.1-or-later
// What a block costs the producer: opening and closing one block, one
// metafile write, placing a block into a full entry and a purge, each
// beside the bare system calls it cannot avoid, on a disk volume and on a
// tmpfs volume. Ratios (library / bare) are printed at the end.
//
// Run on a private bus (the events go out on it):
//   tests/with-private-bus.sh build/bench/bench-block-registry
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr.h>
#include <storagemgr_control.h>

#include "metafile.h"
#include "rec_indexer_events.h"
#include "rec_indexer_storage.h"
#include "recording/recording_entry_private.h"
#include "recording_block_entry.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Place { DISK = 0, TMPFS = 1 };
const char *const place_names[] = { "disk", "tmpfs" };
const char *const place_roots[] = { "/var/tmp", "/dev/shm" };

// A volume in a chosen place (the fixture's volumes lie in the one
// temporary directory of the process), announced like a storage disk.
struct BenchVolume {
  std::string storage_id;
  std::string mount_path;
};
BenchVolume volumes[2];

int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

void
bench_volume_new (Place place)
{
  BenchVolume &v = volumes[place];
  v.storage_id = std::string ("bench-") + place_names[place];
  std::string templ = std::string (place_roots[place]) + "/recindex-bench-XXXXXX";
  char *made = mkdtemp (templ.data ());
  g_assert (made != nullptr);
  v.mount_path = templ;

  TestStorageStatus status = test_storage_status (v.storage_id.c_str (), v.mount_path.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  g_assert (storage_stand_in_wait_idle (10000));
  GCharPtr listed (rec_indexer_get_mount_path (v.storage_id.c_str ()));
  g_assert (listed && v.mount_path == listed.get ());
}

void
bench_volume_free (Place place)
{
  nftw (volumes[place].mount_path.c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Mean seconds per iteration of each run, by name.
std::map<std::string, double> results;

const gchar *
volume_id (Place place)
{
  return volumes[place].storage_id.c_str ();
}

const gchar *
volume_mount (Place place)
{
  return volumes[place].mount_path.c_str ();
}

// --- the bare system calls -----------------------------------------------

// The locked, synced, atomic write of one metafile, as directly as it can
// be done: no allocation, no GLib.
bool
bare_write (const char *mount, const char *dir, const char *temp, const char *final_name,
            const char *content, size_t length)
{
  int lock_fd = open (mount, O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0)
    return false;
  bool ok = flock (lock_fd, LOCK_EX | LOCK_NB) == 0 && (mkdir (dir, 0775) == 0 || errno == EEXIST);
  int fd = ok ? open (temp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664) : -1;
  if (fd >= 0) {
    struct pollfd p = { fd, POLLOUT, 0 };
    ok = poll (&p, 1, 1000) == 1 && write (fd, content, length) == static_cast<ssize_t> (length)
         && fdatasync (fd) == 0;
    ok = close (fd) == 0 && ok && rename (temp, final_name) == 0;
  } else {
    ok = false;
  }
  close (lock_fd);
  return ok;
}

struct BarePaths {
  char dir[512];
  char temp[600];
  char final_name[600];
  char media[600];
};

void
bare_paths (BarePaths *p, const char *mount, const char *name)
{
  // As deep as a block directory: date, hour, recording, block hour.
  snprintf (p->dir, sizeof p->dir, "%s/20160101/00/BARE/20160101_00", mount);
  snprintf (p->temp, sizeof p->temp, "%s/%s.temp", p->dir, name);
  snprintf (p->final_name, sizeof p->final_name, "%s/%s.xml", p->dir, name);
  snprintf (p->media, sizeof p->media, "%s/%s.mkv", p->dir, name);
}

void
make_bare_parent (const char *mount)
{
  char parent[512];
  for (const char *level : { "20160101", "20160101/00", "20160101/00/BARE" }) {
    snprintf (parent, sizeof parent, "%s/%s", mount, level);
    mkdir (parent, 0775);
  }
}

void
touch_media (const char *path)
{
  int fd = open (path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd >= 0)
    close (fd);
}

const char recording_text[] =
    "<RecordingBlock RecordingBlockToken=\"20160101_003000_1A2B\" ><RecordingToken>"
    "20160101_003000_1A2B_0A1B2C3D4E5F</RecordingToken><StartTime>2016-01-01T00:30:00Z"
    "</StartTime><Status>Recording</Status></RecordingBlock>";
const char complete_text[] =
    "<RecordingBlock RecordingBlockToken=\"20160101_003000_1A2B\" ><RecordingToken>"
    "20160101_003000_1A2B_0A1B2C3D4E5F</RecordingToken><StartTime>2016-01-01T00:30:00Z"
    "</StartTime><StopTime>2016-01-01T00:30:10Z</StopTime><Status>Complete</Status>"
    "</RecordingBlock>";

// --- fixtures ---------------------------------------------------------

RecordingEntry *
recording (Place place, const char *recording_id)
{
  GTimeVal start = { 1451608200, 0 };
  RecordingEntry *entry = recording_entry_new (recording_id, volume_id (place), &start);
  recording_entry_set_recording_start_time (entry, &start);
  return entry;
}

void
clear_blocks (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  while (entry->blocks.head != nullptr) {
    auto *block = RECORDING_BLOCK_ENTRY (entry->blocks.head->data);
    recording_entry_remove_block_locked (entry, block->block_id, FALSE);
  }
  g_hash_table_remove_all (entry->block_table);
}

void
fill (RecordingEntry *entry, int count, glong first_second)
{
  MutexLock lock (entry->lock);
  GTimeVal invalid = { -1, -1 };
  for (int i = 0; i < count; i++) {
    char id[32];
    snprintf (id, sizeof id, "FILL_%06d", i);
    GTimeVal start = { first_second + i * 10, 0 };
    GTimeVal stop = { first_second + i * 10 + 10, 0 };
    recording_entry_new_block_full_locked (entry, nullptr, nullptr, id, nullptr, "20160101_00/x",
                                           &start, i % 2 ? &stop : &invalid);
  }
}

// --- benchmarks -----------------------------------------------------------

double
seconds_since (Clock::time_point begin)
{
  return std::chrono::duration<double> (Clock::now () - begin).count ();
}

// Library and bare steps alternate within one run, so a change in the
// load of the machine (or of its disk) falls on both alike.
struct Pair {
  double library = 0;
  double bare = 0;

  void report (benchmark::State &state, const std::string &name)
  {
    double n = static_cast<double> (state.iterations ());
    if (n == 0)
      return;
    state.counters["library_us"] = library / n * 1e6;
    state.counters["bare_us"] = bare / n * 1e6;
    state.counters["ratio"] = library / bare;
    results[name + "/library"] = library / n;
    results[name + "/bare"] = bare / n;
  }
};

// One block opened and closed: a new block with its metafile and
// NewRecordingBlock, the producer's media file, the stop time with the
// rewritten metafile, the size measured and FinishedRecordingBlock. The bare
// side makes the same two writes, the media file and the two stat calls.
void
BM_OpenClose (benchmark::State &state)
{
  Place place = static_cast<Place> (state.range (0));
  const char *mount = volume_mount (place);
  GObjectPtr<RecordingEntry> entry (recording (place, "BENCH_OPEN_CLOSE"));
  std::string block_dir =
      std::string (mount) + "/" + recording_entry_get_base_path (entry.get ()) + "/20160101_00/";
  make_bare_parent (mount);
  const GTimeVal first = { 1451608200, 0 };
  GTimeVal start = first;
  char media[700];
  BarePaths p;
  struct stat st;
  unsigned counter = 0;
  Pair pair;

  for (auto _ : state) {
    auto begin = Clock::now ();
    GTimeVal stop = { start.tv_sec + 1, 0 };
    GCharPtr id (recording_entry_get_new_block (entry.get (), &start));
    snprintf (media, sizeof media, "%s%s.mkv", block_dir.c_str (), id.get ());
    touch_media (media);
    recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE);
    pair.library += seconds_since (begin);

    begin = Clock::now ();
    char name[32];
    snprintf (name, sizeof name, "20160101_0030%02u_%04X", counter % 60, counter & 0xffff);
    bare_paths (&p, mount, name);
    bare_write (mount, p.dir, p.temp, p.final_name, recording_text, sizeof recording_text - 1);
    touch_media (p.media);
    bare_write (mount, p.dir, p.temp, p.final_name, complete_text, sizeof complete_text - 1);
    benchmark::DoNotOptimize (stat (p.media, &st));
    benchmark::DoNotOptimize (stat (p.final_name, &st));
    pair.bare += seconds_since (begin);

    start.tv_sec++;
    if (++counter % 512 == 0) {
      // Keep the entry small and the blocks within their hour directory.
      clear_blocks (entry.get ());
      start = first;
    }
  }
  pair.report (state, std::string ("open+close/") + place_names[place]);
}

void
BM_MetafileWrite (benchmark::State &state)
{
  Place place = static_cast<Place> (state.range (0));
  const char *mount = volume_mount (place);
  const gchar *storage_id = volume_id (place);
  make_bare_parent (mount);
  BarePaths p;
  bare_paths (&p, mount, "20160101_003000_BARE");
  Pair pair;

  for (auto _ : state) {
    auto begin = Clock::now ();
    metafile_write_file (storage_id, "20160101/00/BARE/20160101_00", "20160101_003000_1A2B",
                         complete_text, sizeof complete_text - 1);
    pair.library += seconds_since (begin);

    begin = Clock::now ();
    bare_write (mount, p.dir, p.temp, p.final_name, complete_text, sizeof complete_text - 1);
    pair.bare += seconds_since (begin);
  }
  pair.report (state, std::string ("write/") + place_names[place]);
}

// The 577th block of a recording, arriving in time order: the table and
// the tail of the list, no file.
void
BM_Insert577th (benchmark::State &state)
{
  GObjectPtr<RecordingEntry> entry (recording (DISK, "BENCH_INSERT"));
  fill (entry.get (), 576, 1451608200);
  GTimeVal start = { 1451608200 + 5760, 0 };
  GTimeVal stop = { 1451608200 + 5770, 0 };
  for (auto _ : state) {
    auto begin = Clock::now ();
    {
      MutexLock lock (entry->lock);
      recording_entry_new_block_full_locked (entry.get (), nullptr, nullptr, "NEW_577", nullptr,
                                             "20160101_01/NEW_577", &start, &stop);
    }
    state.SetIterationTime (seconds_since (begin));
    MutexLock lock (entry->lock);
    recording_entry_remove_block_locked (entry.get (), "NEW_577", FALSE);
  }
  g_assert (g_hash_table_size (entry->block_table) == 576);
}

void
BM_Purge600To576 (benchmark::State &state)
{
  GObjectPtr<RecordingEntry> entry (recording (DISK, "BENCH_PURGE"));
  for (auto _ : state) {
    fill (entry.get (), 600, 1451608200);
    auto begin = Clock::now ();
    recording_entry_purge_cache (entry.get ());
    state.SetIterationTime (seconds_since (begin));
    g_assert (g_hash_table_size (entry->block_table) == 576);
    clear_blocks (entry.get ());
  }
}

// --- cost per block against the blocks held ----------------------------

// One entry per count of blocks held, on tmpfs (where the registry's own
// cost is least hidden by the disk), with what the next block needs.
struct Held {
  int count;
  RecordingEntry *entry;
  std::string block_dir;
  glong next_second;
  std::vector<double> producer_round_us;  // mean per block of each round
  std::vector<double> registry_round_us;
};

constexpr int HELD_COUNTS[] = { 100, 10000, 100000 };
constexpr int HELD_BLOCKS_PER_ROUND = 200;
constexpr int HELD_ROUNDS = 15;
constexpr glong HELD_FIRST_SECOND = 1451608200;
constexpr glong HELD_BLOCK_SECONDS = 10;

void
held_set_up (Held *h, int count)
{
  GCharPtr id (g_strdup_printf ("BENCH_HELD_%d", count));
  h->count = count;
  h->entry = recording (TMPFS, id.get ());
  fill (h->entry, count, HELD_FIRST_SECOND);
  h->block_dir =
      std::string (volume_mount (TMPFS)) + "/" + recording_entry_get_base_path (h->entry) + "/";
  h->next_second = HELD_FIRST_SECOND + count * HELD_BLOCK_SECONDS;
}

// The oldest block goes, as a purge pass takes it, so the count held stays.
void
evict_oldest (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  auto *oldest = RECORDING_BLOCK_ENTRY (entry->blocks.head->data);
  recording_entry_remove_block_locked (entry, oldest->block_id, FALSE);
}

// The producer's block: opened (metafile, NewRecordingBlock), its media
// file made, closed (metafile, size, FinishedRecordingBlock).
void
producer_block (Held *h)
{
  GTimeVal start = { h->next_second, 0 };
  GTimeVal stop = { h->next_second + HELD_BLOCK_SECONDS, 0 };
  h->next_second += HELD_BLOCK_SECONDS;
  GCharPtr id (recording_entry_get_new_block (h->entry, &start));
  GCharPtr base (g_strdup_printf ("%s%s/%s.mkv", h->block_dir.c_str (),
                                  RECORDING_BLOCK_ENTRY (h->entry->blocks.tail->data)->base_path,
                                  id.get ()));
  touch_media (base.get ());
  recording_entry_set_block_stop_time (h->entry, id.get (), &stop, FALSE);
}

// The registry alone: a block the indexer reports, entered and listed.
void
registry_block (Held *h)
{
  GTimeVal start = { h->next_second, 0 };
  GTimeVal stop = { h->next_second + HELD_BLOCK_SECONDS, 0 };
  h->next_second += HELD_BLOCK_SECONDS;
  char id[32];
  snprintf (id, sizeof id, "REG_%09ld", start.tv_sec);
  MutexLock lock (h->entry->lock);
  recording_entry_new_block_full_locked (h->entry, nullptr, nullptr, id, nullptr, "20160101_00/x",
                                         &start, &stop);
}

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values.empty () ? 0 : values[values.size () / 2];
}

// Rounds alternate between the counts held, so a change in the load of
// the machine falls on all of them alike; the median round of each count
// is kept.
void
BM_BlockWithHeld (benchmark::State &state)
{
  Held held[G_N_ELEMENTS (HELD_COUNTS)];
  for (gsize i = 0; i < G_N_ELEMENTS (HELD_COUNTS); i++)
    held_set_up (&held[i], HELD_COUNTS[i]);

  for (auto _ : state) {
    for (int round = 0; round < HELD_ROUNDS; round++) {
      for (Held &h : held) {
        auto begin = Clock::now ();
        for (int b = 0; b < HELD_BLOCKS_PER_ROUND; b++) {
          producer_block (&h);
          evict_oldest (h.entry);
        }
        h.producer_round_us.push_back (seconds_since (begin) * 1e6 / HELD_BLOCKS_PER_ROUND);

        begin = Clock::now ();
        for (int b = 0; b < HELD_BLOCKS_PER_ROUND; b++) {
          registry_block (&h);
          evict_oldest (h.entry);
        }
        h.registry_round_us.push_back (seconds_since (begin) * 1e6 / HELD_BLOCKS_PER_ROUND);
      }
    }
  }
  for (Held &h : held) {
    g_assert (static_cast<int> (g_hash_table_size (h.entry->block_table)) == h.count);
    std::string n = std::to_string (h.count);
    results["held/" + n + "/producer"] = median (h.producer_round_us) * 1e-6;
    results["held/" + n + "/registry"] = median (h.registry_round_us) * 1e-6;
    state.counters["producer_us_" + n] = median (h.producer_round_us);
    state.counters["registry_us_" + n] = median (h.registry_round_us);
    g_object_unref (h.entry);
  }
}

// One block event, prepared, filled and handed to the event library, which
// sends it asynchronously: the producer does not wait for its delivery.
void
BM_BlockEventSend (benchmark::State &state)
{
  GObjectPtr<RecordingEntry> entry (recording (DISK, "BENCH_EVENT"));
  fill (entry.get (), 1, 1451608200);
  auto *block = RECORDING_BLOCK_ENTRY (entry->blocks.head->data);
  auto begin = Clock::now ();
  for (auto _ : state)
    recording_block_entry_send_event_new_recording_block (block);
  if (state.iterations () > 0)
    results["event"] = seconds_since (begin) / static_cast<double> (state.iterations ());
  event_stand_in_flush ();
}

BENCHMARK (BM_OpenClose)->Arg (DISK)->Arg (TMPFS)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MetafileWrite)->Arg (DISK)->Arg (TMPFS)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Insert577th)->UseManualTime ()->Unit (benchmark::kNanosecond);
// A fixed count: each purge needs 600 blocks made first, which the manual
// time leaves out, so an open count would spend half a minute filling.
BENCHMARK (BM_Purge600To576)->UseManualTime ()->Iterations (2000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BlockWithHeld)->Iterations (1)->Unit (benchmark::kMillisecond);
// A fixed count: every event sent is delivered before the run goes on, and
// the stand-in's delivery rate, not the send, would set the time of that.
BENCHMARK (BM_BlockEventSend)->Iterations (20000)->Unit (benchmark::kMicrosecond);

void
print_ratio (const char *what, const char *place, double goal, const char *reference = "bare")
{
  std::string library = std::string (what) + "/" + place + "/library";
  std::string bare = std::string (what) + "/" + place + "/" + reference;
  if (!results.count (library) || !results.count (bare))
    return;
  double ratio = results[library] / results[bare];
  printf ("ratio %-10s %-5s library %8.1f us  %-11s %8.1f us  = %.2fx (goal <= %.2fx) %s\n", what,
          place, results[library] * 1e6, reference, results[bare] * 1e6, ratio, goal,
          ratio <= goal ? "ok" : "short");
}

// A block with 100 000 held against one with 100 held.
void
print_held (const char *what, double goal)
{
  std::string few = std::string ("held/100/") + what;
  std::string many = std::string ("held/100000/") + what;
  std::string middle = std::string ("held/10000/") + what;
  if (!results.count (few) || !results.count (many) || !results.count (middle))
    return;
  double ratio = results[many] / results[few];
  printf ("per block %-9s held 100 %8.2f us  10 000 %8.2f us  100 000 %8.2f us  = %.2fx "
          "(goal <= %.2fx) %s\n",
          what, results[few] * 1e6, results[middle] * 1e6, results[many] * 1e6, ratio, goal,
          ratio <= goal ? "ok" : "short");
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  rec_indexer_start_event_server ();
  bench_volume_new (DISK);
  bench_volume_new (TMPFS);

  benchmark::RunSpecifiedBenchmarks ();

  // The two events of a block go out through the event library; its cost
  // is the platform's, so the bare steps plus two sends are shown as well.
  for (const char *place : { "disk", "tmpfs" }) {
    std::string bare = std::string ("open+close/") + place + "/bare";
    if (results.count (bare) && results.count ("event"))
      results[std::string ("open+close/") + place + "/bare+events"] =
          results[bare] + 2 * results["event"];
  }
  print_ratio ("write", "disk", 1.10);
  print_ratio ("open+close", "disk", 1.20);
  print_ratio ("write", "tmpfs", 1.5);
  print_ratio ("open+close", "tmpfs", 2.0);
  print_ratio ("open+close", "disk", 1.20, "bare+events");
  print_ratio ("open+close", "tmpfs", 2.0, "bare+events");
  print_held ("producer", 1.10);
  print_held ("registry", 1.10);

  bench_volume_free (DISK);
  bench_volume_free (TMPFS);
  rec_indexer_stop_event_server ();
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  benchmark::Shutdown ();
  return 0;
}
