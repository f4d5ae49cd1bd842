// SPDX-License-Identifier: LGPL-2.1-or-later
// What a reader pays to walk a long recording that this process has never
// seen: a single recording of one-minute blocks, served by the indexer
// double from the requested range, walked from start to end with a block
// iterator. Beside each walk, the same requests are made again as bare
// D-Bus calls with the same replies, once dropped unread and once with
// every text of every record read in place (g_variant_iter, "&s"): the
// wall time against the first says what the iterator adds to the round
// trips it cannot avoid, the CPU of the calling thread against the second
// what it adds to reading the replies at all. A walk that grew
// quadratically with the length would show in the time per block of 30
// days against 3 days.
//
// Run on a private bus (the double owns the indexer's name on it):
//   tests/with-private-bus.sh build/bench/bench-iterator-walk
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "indexer_double.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "recording_entry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *BY_RANGE = "GetRecordingBlocksInformationByRange";
constexpr const char *STORAGE = "disk1";
constexpr const char *RECORDING = "rec1";
constexpr glong BASE = 1600000000;
constexpr glong BLOCK_SECONDS = 60;

IndexerDouble *indexer;

struct Result {
  double per_block_ns;  // wall time of the walk
  double ratio;         // wall: walk / bare round trips
  double requests;
  double windows;
  double walk_cpu_per_block_ns;  // on the walking thread
  double bare_cpu_per_block_ns;
  double read_cpu_per_block_ns;  // the bare calls with their replies read
  double read_ratio;             // wall: replies read / bare round trips
  double cpu_ratio;              // CPU: walk / replies read
};
std::map<int, Result> results;

// Every block of the served recording; @count of them from BASE.
struct Served {
  glong count;
};

glong
block_index_at (const GTimeVal &t)
{
  return (t.tv_sec - BASE) / BLOCK_SECONDS;
}

// Records of 7 for the blocks that overlap [from, to).
GVariant *
serve_range (const char *, GVariant *args, gpointer data, GError **)
{
  auto *served = static_cast<Served *> (data);
  const gchar *from_text, *to_text;
  g_variant_get (args, "(&s&s&s&s)", nullptr, nullptr, &from_text, &to_text);
  GTimeVal from, to;
  g_time_val_from_iso8601 (from_text, &from);
  g_time_val_from_iso8601 (to_text, &to);
  glong first = MAX (block_index_at (from), 0);
  // Blocks starting before @to; a block that starts exactly at @to is not in.
  glong end = MIN ((to.tv_sec - BASE + BLOCK_SECONDS - 1) / BLOCK_SECONDS, served->count);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssss)"));
  for (glong i = first; i < end; i++) {
    GTimeVal start = { BASE + i * BLOCK_SECONDS, 0 };
    GTimeVal stop = { start.tv_sec + BLOCK_SECONDS, 0 };
    g_autofree gchar *start_text = g_time_val_to_iso8601 (&start);
    g_autofree gchar *stop_text = g_time_val_to_iso8601 (&stop);
    g_autofree gchar *id = g_strdup_printf ("block%06ld", i);
    g_autofree gchar *path = g_strdup_printf ("20200913_12/%s", id);
    g_variant_builder_add (&builder, "(sssssss)", STORAGE, start_text, stop_text, path, id, "", "");
  }
  return g_variant_new ("(a(sssssss))", &builder);
}

RecordingEntry *
stopped_recording (glong blocks)
{
  GTimeVal start = { BASE, 0 };
  RecordingEntry *entry = recording_entry_new (RECORDING, STORAGE, &start);
  g_mutex_lock (entry->lock);
  entry->stop_time = { BASE + blocks * BLOCK_SECONDS, 0 };
  g_mutex_unlock (entry->lock);
  return entry;
}

guint
walk (RecordingEntry *entry)
{
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_relative (entry, 0);
  // The step that reports the last block stands on it.
  guint blocks = 1;
  gboolean last = FALSE;
  while (!last) {
    last = recording_entry_block_iter_next (entry, iter);
    blocks++;
  }
  recording_entry_block_iter_free (entry, iter);
  return blocks;
}

// The requests of the walk just made, as the double recorded them.
std::vector<GVariant *>
recorded_requests ()
{
  std::vector<GVariant *> calls;
  guint n = indexer_double_call_count (indexer, BY_RANGE);
  for (guint i = 0; i < n; i++)
    calls.push_back (indexer_double_call_args (indexer, BY_RANGE, i));
  return calls;
}

double
thread_cpu_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Timing {
  double wall_ns;
  double cpu_ns;  // of the calling thread
};

// Every text of every record, read in place as a plain reader of the
// reply would.
void
read_records (GVariant *reply)
{
  GVariantIter *records = nullptr;
  g_variant_get (reply, "(a(sssssss))", &records);
  const gchar *field[7];
  while (g_variant_iter_next (records, "(&s&s&s&s&s&s&s)", &field[0], &field[1], &field[2],
                              &field[3], &field[4], &field[5], &field[6]))
    for (const gchar *text : field)
      benchmark::DoNotOptimize (text[0]);
  g_variant_iter_free (records);
}

// The same calls, bare: sent and their replies received, and either
// dropped unread or read with read_records().
Timing
bare_round_trips (GDBusConnection *bus, const std::vector<GVariant *> &calls, bool read)
{
  double cpu = thread_cpu_ns ();
  auto begin = Clock::now ();
  for (GVariant *args : calls) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync (bus, INDEXER_DBUS_NAME, INDEXER_DBUS_PATH,
                                                   INDEXER_DBUS_INTERFACE, BY_RANGE, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr)
      g_error ("bare call failed: %s", error->message);
    if (read)
      read_records (reply);
    else
      benchmark::DoNotOptimize (g_variant_n_children (reply));
    g_variant_unref (reply);
  }
  return { std::chrono::duration<double, std::nano> (Clock::now () - begin).count (),
           thread_cpu_ns () - cpu };
}

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values.empty () ? 0 : values[values.size () / 2];
}

template <typename Measure>
double
median_of (const std::vector<Timing> &runs, Measure measure)
{
  std::vector<double> values;
  for (const Timing &t : runs)
    values.push_back (measure (t));
  return median (values);
}

// The median of the ratios of runs made side by side.
template <typename Measure>
double
median_ratio (const std::vector<Timing> &a, const std::vector<Timing> &b, Measure measure)
{
  std::vector<double> ratios;
  for (gsize i = 0; i < a.size (); i++)
    ratios.push_back (measure (a[i]) / measure (b[i]));
  return median (ratios);
}

void
BM_walk (benchmark::State &state)
{
  const int days = static_cast<int> (state.range (0));
  Served served = { days * 24 * 60 * 60 / BLOCK_SECONDS };
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // Each walk and its bare calls run back to back, and are compared with
  // each other: a burst of load elsewhere on the machine then spoils one
  // comparison, which the median of them leaves out.
  std::vector<Timing> walks, bares, reads;
  guint blocks = 0, requests = 0;

  for (auto _ : state) {
    state.PauseTiming ();
    indexer_double_reset (indexer);
    indexer_double_set_handler (indexer, BY_RANGE, serve_range, &served);
    RecordingEntry *entry = stopped_recording (served.count);
    state.ResumeTiming ();

    double cpu = thread_cpu_ns ();
    auto begin = Clock::now ();
    blocks = walk (entry);
    Timing walked = { std::chrono::duration<double, std::nano> (Clock::now () - begin).count (),
                      thread_cpu_ns () - cpu };

    state.PauseTiming ();
    std::vector<GVariant *> calls = recorded_requests ();
    requests = calls.size ();
    Timing bare = bare_round_trips (bus, calls, false);
    Timing read = bare_round_trips (bus, calls, true);
    walks.push_back (walked);
    bares.push_back (bare);
    reads.push_back (read);
    for (GVariant *args : calls)
      g_variant_unref (args);
    g_object_unref (entry);
    state.ResumeTiming ();
  }
  if (blocks != served.count)
    state.SkipWithError ("the walk did not reach the last block");

  auto wall = [] (const Timing &t) { return t.wall_ns; };
  auto cpu = [] (const Timing &t) { return t.cpu_ns; };
  Result r = { median_of (walks, wall) / blocks, median_ratio (walks, bares, wall),
               static_cast<double> (requests),   days * 12.0,
               median_of (walks, cpu) / blocks,  median_of (bares, cpu) / blocks,
               median_of (reads, cpu) / blocks,  median_ratio (reads, bares, wall),
               median_ratio (walks, reads, cpu) };
  results[days] = r;
  state.counters["blocks"] = blocks;
  state.counters["requests"] = r.requests;
  state.counters["ns_per_block"] = r.per_block_ns;
  state.counters["walk/bare"] = r.ratio;
  g_object_unref (bus);
}

// Enough side-by-side runs for their median to stand on a shared machine.
BENCHMARK (BM_walk)->Arg (3)->Arg (30)->Unit (benchmark::kMillisecond)->Iterations (15);

void
print_goal (int days, const char *what, double ratio, double goal)
{
  printf ("%2d days: %-32s %.3fx (goal <= %.2fx) %s\n", days, what, ratio, goal,
          ratio <= goal ? "ok" : "short");
}

}  // namespace

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  gdbus_holder_initialize ();
  indexer = indexer_double_start ();
  benchmark::RunSpecifiedBenchmarks ();

  for (const auto &[days, r] : results) {
    printf ("%2d days: %.0f requests for %.0f two-hour windows, %.1f us per block; CPU of the "
            "calling thread per block: walk %.2f us, bare calls %.2f us, bare calls with the "
            "replies read %.2f us\n",
            days, r.requests, r.windows, r.per_block_ns / 1000.0, r.walk_cpu_per_block_ns / 1000.0,
            r.bare_cpu_per_block_ns / 1000.0, r.read_cpu_per_block_ns / 1000.0);
    print_goal (days, "wall, walk / bare round trips", r.ratio, 1.10);
    printf ("%2d days: wall, replies read / bare round trips %.2fx (what reading alone adds)\n",
            days, r.read_ratio);
    print_goal (days, "CPU, walk / replies read", r.cpu_ratio, 1.50);
  }
  if (results.count (3) != 0 && results.count (30) != 0)
    printf ("time per block, 30 days / 3 days: %.2f (1.00 is linear)\n",
            results[30].per_block_ns / results[3].per_block_ns);

  indexer_double_stop (indexer);
  gdbus_holder_deinitialize ();
  benchmark::Shutdown ();
  return 0;
}
