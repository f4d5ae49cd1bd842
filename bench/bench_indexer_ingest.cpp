// SPDX-License-Identifier: LGPL-2.1-or-later
// What recindex-indexerd costs on the ingest side, measured against the
// event stand-in itself.
//
// Rates: a burst of block events (NewRecordingBlock + FinishedRecordingBlock)
// from 16 producer threads, first delivered to a bare subscriber in a
// process of its own (the stand-in's delivery rate), then to the service,
// which must have committed every one (counted back through its methods).
// Five runs alternate the two; the service's rate should be at least
// 0.6 of the bare one (median of the runs' ratios). The bare burst's
// events are the service's in all but their category, which the service
// does not subscribe to: the stand-in delivers every batch to every
// process, so the service still receives and sets aside the bare burst,
// but does not index it, and its own run measures only its own burst.
//
// Memory: the service's resident size after ingesting --memory-blocks
// blocks, and again after a run of two-hour window queries; it should stay
// under 64 MB and not grow with the queries. The blocks go in bursts of
// 64 000 events, each committed before the next is sent: a process of the
// event stand-in holds a bounded amount of event batches that wait for its
// callbacks (128 MiB) and drops what comes beyond that, and a loaded
// machine dropped part of bursts ten times as large.
//
// Every block says it holds the same size, chosen so that all the blocks
// of the run together fit the volume the bench runs on, as a card's blocks
// fit the card (1 MiB at most): an index that claims more than its volume
// holds makes every space check sum the rows again.
//
// Nothing here waits forever: what has not arrived within a deadline is
// reported, with what was seen, and the goal is short.
//
// Run on a private bus:
//   tests/with-private-bus.sh build/bench/bench-indexer-ingest [--events N] [--memory-blocks N]
#include <gio/gio.h>
#include <glib.h>

#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "eventlib.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"
#include "volume_fixture.h"

namespace {

constexpr int THREADS = 16;
constexpr const char *STORAGE = "SD_BENCH";
// The service's events, and the bare subscriber's: as long as
// "Recording", so the two bursts carry the same bytes.
constexpr const char *SERVICE_CATEGORY = "Recording";
constexpr const char *BARE_CATEGORY = "BareBench";
static_assert (std::char_traits<char>::length (SERVICE_CATEGORY)
               == std::char_traits<char>::length (BARE_CATEGORY));
constexpr gint64 BASE_S = 1600000000;
// For one burst to be delivered or committed.
constexpr gint64 DEADLINE_US = 120 * G_USEC_PER_SEC;
// Blocks per thread in one burst of the memory run (2 events each).
constexpr gint64 MEMORY_BURST_BLOCKS = 2000;

// FileSize of every block (see the top).
std::string block_size = "1048576";

std::string
iso (gint64 seconds)
{
  GTimeVal t = { (glong) seconds, 0 };
  gchar *text = g_time_val_to_iso8601 (&t);
  std::string s (text);
  g_free (text);
  return s;
}

// One producer per thread, as sixteen recording producers would have.
class BlockProducer {
public:
  explicit BlockProducer (const char *category = SERVICE_CATEGORY)
  {
    producer_ = event_producer_new ("bench producer");
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", category, 4);
    declaration_ = event_producer_declare (producer_, d);
    event_declaration_free (d);
  }
  ~BlockProducer () { event_producer_free (producer_); }

  void send (std::initializer_list<std::pair<const char *, std::string>> values)
  {
    Event *event = event_producer_prepare_event (producer_, declaration_);
    for (const auto &[key, value] : values)
      event_set_value (event, key, value.c_str ());
    event_producer_send_event_async (producer_, event);
    event_free (event);
  }

  void create (const std::string &recording)
  {
    send ({ { "EventName", "CreateRecording" },
            { "RecordingId", recording },
            { "DiskID", STORAGE },
            { "TriggerName", "Motion" },
            { "TriggerTrigger", "Door" },
            { "TriggerType", "Event" },
            { "Source", " " },
            { "StartTime", iso (BASE_S) },
            { "RecordingPath", " " },
            { "RecordingGroupId", "" } });
  }

  // Block @i of @recording: one minute from BASE_S + 60 i.
  void block (const std::string &recording, gint64 i)
  {
    std::string id = recording + "_" + std::to_string (i);
    send ({ { "EventName", "NewRecordingBlock" },
            { "RecordingId", recording },
            { "RecordingBlockId", id },
            { "DiskID", STORAGE },
            { "StartTime", iso (BASE_S + 60 * i) },
            { "RecordingBlockPath", "20200913_12/" + id } });
    send ({ { "EventName", "FinishedRecordingBlock" },
            { "RecordingId", recording },
            { "RecordingBlockId", id },
            { "StopTime", iso (BASE_S + 60 * (i + 1)) },
            { "FileSize", block_size } });
  }

private:
  EventProducer *producer_;
  gint declaration_;
};

std::string
recording_name (int thread)
{
  return "REC_BENCH_" + std::to_string (thread);
}

// Sends @blocks_per_thread blocks from each of the threads, events of
// @category; returns when every send has been queued.
void
burst (gint64 blocks_per_thread, gint64 first_block, const char *category = SERVICE_CATEGORY)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back ([t, blocks_per_thread, first_block, category] () {
      BlockProducer producer (category);
      for (gint64 i = 0; i < blocks_per_thread; i++)
        producer.block (recording_name (t), first_block + i);
    });
  }
  for (std::thread &t : threads)
    t.join ();
}

// ---------------------------------------------------------------------
// The bare subscriber: a child process that counts the block events and
// says "done" on stdout when it has seen @expected of them.

std::atomic<gint64> seen{ 0 };

void
count_event (Event *event, gpointer)
{
  seen.fetch_add (1);
  event_free (event);
}

int
run_bare_subscriber (gint64 expected)
{
  EventConsumer *consumer = event_consumer_new ("bare subscriber");
  gint ids[2];
  const char *names[] = { "NewRecordingBlock", "FinishedRecordingBlock" };
  for (int i = 0; i < 2; i++) {
    SubscribeExpression *e = subscribe_expression_new ();
    subscribe_expression_add_key_value (e, "Category", BARE_CATEGORY);
    subscribe_expression_add_key_value (e, "EventName", names[i]);
    ids[i] = event_consumer_subscribe (consumer, e, count_event, nullptr);
    subscribe_expression_free (e);
  }
  // A new subscription holds only a few thousand events while it collects
  // the live states: the burst must not start before that is over.
  event_stand_in_flush ();
  printf ("ready\n");
  fflush (stdout);
  gint64 deadline = g_get_monotonic_time () + DEADLINE_US;
  while (seen.load () < expected && g_get_monotonic_time () < deadline)
    g_usleep (1000);
  printf ("done %" G_GINT64_FORMAT "\n", seen.load ());
  fflush (stdout);
  for (gint id : ids)
    event_consumer_unsubscribe (consumer, id, nullptr);
  event_consumer_free (consumer);
  return 0;
}

// Spawns this program as the bare subscriber; *@rate: events per second.
// False (and said why) when not every event arrived in time.
bool
bare_rate (const char *self, gint64 blocks_per_thread, double *rate)
{
  gint64 expected = blocks_per_thread * THREADS * 2;
  std::string count = std::to_string (expected);
  const char *argv[] = { self, "--bare-subscriber", count.c_str (), nullptr };
  GPid pid;
  gint out_fd;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes (nullptr, (gchar **) argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                 nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error))
    g_error ("could not start the bare subscriber: %s", error->message);
  FILE *out = fdopen (out_fd, "r");
  char line[128];
  if (fgets (line, sizeof line, out) == nullptr || strncmp (line, "ready", 5) != 0)
    g_error ("the bare subscriber did not start");
  gint64 start = g_get_monotonic_time ();
  burst (blocks_per_thread, 0, BARE_CATEGORY);
  if (fgets (line, sizeof line, out) == nullptr)
    g_error ("the bare subscriber did not finish");
  gint64 elapsed = g_get_monotonic_time () - start;
  gint64 got = g_ascii_strtoll (line + 5, nullptr, 10);
  fclose (out);
  waitpid (pid, nullptr, 0);
  g_spawn_close_pid (pid);
  if (got != expected) {
    printf ("  the bare subscriber saw %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT
            " events within %" G_GINT64_FORMAT " s\n",
            got, expected, DEADLINE_US / G_USEC_PER_SEC);
    return false;
  }
  *rate = expected / (elapsed / 1e6);
  return true;
}

// ---------------------------------------------------------------------
// The service side.

GVariant *
call (const char *method, GVariant *args)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (bus, "com.velk.Indexer", "/com/velk/Indexer/Db",
                                                 "com.velk.Indexer.Db", method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  g_object_unref (bus);
  if (reply == nullptr) {
    g_printerr ("%s: %s\n", method, error->message);
    g_error_free (error);
  }
  return reply;
}

// Complete blocks of @recording whose start lies in [from, to).
gint64
complete_blocks (const std::string &recording, gint64 from_s, gint64 to_s)
{
  GVariant *reply = call ("GetRecordingBlocksInformationByRange",
                          g_variant_new ("(ssss)", recording.c_str (), STORAGE,
                                         iso (from_s).c_str (), iso (to_s).c_str ()));
  if (reply == nullptr)
    return -1;
  GVariant *blocks = g_variant_get_child_value (reply, 0);
  gint64 n = 0;
  for (gsize i = 0; i < g_variant_n_children (blocks); i++) {
    const gchar *state = nullptr, *start = nullptr;
    g_variant_get_child (blocks, i, "(s&s&s&s&s&s&s)", nullptr, &start, nullptr, nullptr, nullptr,
                         nullptr, &state);
    GTimeVal t;
    if (g_strcmp0 (state, "Complete") == 0 && g_time_val_from_iso8601 (start, &t)
        && t.tv_sec >= from_s && t.tv_sec < to_s)
      n++;
  }
  g_variant_unref (blocks);
  g_variant_unref (reply);
  return n;
}

// Waits until the last block of every thread is complete in the service;
// false (and said which) when one is not within the deadline.
bool
wait_committed (gint64 last_block)
{
  gint64 deadline = g_get_monotonic_time () + DEADLINE_US;
  for (int t = 0; t < THREADS; t++) {
    gint64 at = BASE_S + 60 * last_block;
    while (complete_blocks (recording_name (t), at, at + 1) < 1) {
      if (g_get_monotonic_time () > deadline) {
        printf ("  block %" G_GINT64_FORMAT " of %s was not committed within %" G_GINT64_FORMAT
                " s\n",
                last_block, recording_name (t).c_str (), DEADLINE_US / G_USEC_PER_SEC);
        return false;
      }
      g_usleep (2000);
    }
  }
  return true;
}

// Every block, counted back in windows the service answers quickly.
gint64
count_all (gint64 blocks_per_thread)
{
  gint64 total = 0;
  const gint64 window = 60 * 1000;
  for (int t = 0; t < THREADS; t++)
    for (gint64 from = BASE_S; from < BASE_S + 60 * blocks_per_thread; from += window)
      total += complete_blocks (recording_name (t), from, from + window);
  return total;
}

long
resident_kb (GPid pid)
{
  gchar *path = g_strdup_printf ("/proc/%d/status", (int) pid);
  gchar *status = nullptr;
  long kb = -1;
  if (g_file_get_contents (path, &status, nullptr, nullptr)) {
    const char *line = strstr (status, "VmRSS:");
    if (line != nullptr)
      kb = strtol (line + 6, nullptr, 10);
  }
  g_free (status);
  g_free (path);
  return kb;
}

// CPU time each thread of the process has used so far, in seconds (user +
// system), by thread name: the service's ingest thread (queue and SQLite
// writes), its main thread (the methods), the event delivery thread (the
// stand-in's matching and the ingest's checks), GDBus's worker (reading
// the bus for both).
std::map<std::string, double>
thread_cpu_seconds (GPid pid)
{
  std::map<std::string, double> cpu;
  gchar *dir_path = g_strdup_printf ("/proc/%d/task", (int) pid);
  GDir *dir = g_dir_open (dir_path, 0, nullptr);
  while (const gchar *tid = dir != nullptr ? g_dir_read_name (dir) : nullptr) {
    gchar *path = g_build_filename (dir_path, tid, "stat", nullptr);
    gchar *stat = nullptr;
    if (g_file_get_contents (path, &stat, nullptr, nullptr)) {
      const char *open = strchr (stat, '(');
      const char *close = strrchr (stat, ')');
      if (open != nullptr && close != nullptr) {
        std::string name (open + 1, close - open - 1);
        gchar **fields = g_strsplit (close + 2, " ", -1);
        if (g_strv_length (fields) > 12)
          cpu[name] += (g_ascii_strtoll (fields[11], nullptr, 10)
                        + g_ascii_strtoll (fields[12], nullptr, 10))
                       / (double) sysconf (_SC_CLK_TCK);
        g_strfreev (fields);
      }
    }
    g_free (stat);
    g_free (path);
  }
  if (dir != nullptr)
    g_dir_close (dir);
  g_free (dir_path);
  return cpu;
}

TestIndexerDaemon *
start_service (const std::string &volume)
{
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  TestStorageStatus status = test_storage_status (STORAGE, volume.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  if (!test_indexer_daemon_wait_log (daemon, "ready volumes: 'SD_BENCH'", 1, 20000))
    g_error ("the service did not open the volume");
  BlockProducer producer;
  for (int t = 0; t < THREADS; t++)
    producer.create (recording_name (t));
  event_stand_in_flush ();
  return daemon;
}

// A burst of blocks @first .. @first + @blocks_per_thread - 1 of every
// thread, committed; *@rate: events per second. False when not all were
// committed in time.
bool
service_rate (TestIndexerDaemon *daemon, gint64 first, gint64 blocks_per_thread,
              std::map<std::string, double> *cpu_us_per_event, double *rate)
{
  GPid pid = test_indexer_daemon_pid (daemon);
  std::map<std::string, double> cpu_before = thread_cpu_seconds (pid);
  gint64 start = g_get_monotonic_time ();
  burst (blocks_per_thread, first);
  if (!wait_committed (first + blocks_per_thread - 1))
    return false;
  gint64 elapsed = g_get_monotonic_time () - start;
  for (const auto &[name, seconds] : thread_cpu_seconds (pid))
    (*cpu_us_per_event)[name] =
        (seconds - cpu_before[name]) * 1e6 / (blocks_per_thread * THREADS * 2);
  *rate = blocks_per_thread * THREADS * 2 / (elapsed / 1e6);
  return true;
}

void
memory_run (TestIndexerDaemon *daemon, gint64 already_per_thread, gint64 total_blocks)
{
  gint64 per_thread = total_blocks / THREADS;
  for (gint64 first = already_per_thread; first < per_thread; first += MEMORY_BURST_BLOCKS) {
    gint64 n = std::min (MEMORY_BURST_BLOCKS, per_thread - first);
    burst (n, first);
    if (!wait_committed (first + n - 1)) {
      gint64 committed = count_all (first + n);
      printf ("memory: stopped after %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT
              " blocks sent, %" G_GINT64_FORMAT " of them committed; resident %.1f MB "
              "(goals < 64 MB once quiet, no growth over queries: short, not measured)\n",
              (first + n) * THREADS, per_thread * THREADS, committed,
              resident_kb (test_indexer_daemon_pid (daemon)) / 1024.0);
      return;
    }
  }
  GPid pid = test_indexer_daemon_pid (daemon);
  long at_last_commit = resident_kb (pid);
  // The service gives a burst's buffers back once it has been quiet for a
  // second; this is what it keeps between bursts.
  g_usleep (2 * G_USEC_PER_SEC);
  long after_ingest = resident_kb (pid);
  // Two-hour windows all over the history, as readers would walk it.
  GRand *rand = g_rand_new_with_seed (7);
  long after_queries = 0;
  for (int round = 0; round < 3; round++) {
    for (int q = 0; q < 1000; q++) {
      int t = g_rand_int_range (rand, 0, THREADS);
      gint64 from = BASE_S + 60 * g_rand_int_range (rand, 0, (gint32) per_thread);
      complete_blocks (recording_name (t), from, from + 7200);
    }
    after_queries = resident_kb (pid);
    printf ("  resident after %d000 window queries: %.1f MB\n", round + 1, after_queries / 1024.0);
  }
  g_rand_free (rand);
  bool small = after_ingest < 64 * 1024 && after_queries < 64 * 1024;
  bool steady = after_queries <= after_ingest + 1024;
  printf ("memory: %" G_GINT64_FORMAT " blocks ingested, resident %.1f MB at the last commit, "
          "%.1f MB once quiet (goal < 64 MB: %s), after queries %.1f MB (goal: no growth: %s)\n",
          per_thread * THREADS, at_last_commit / 1024.0, after_ingest / 1024.0,
          small ? "ok" : "short", after_queries / 1024.0, steady ? "ok" : "short");
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc == 3 && g_str_equal (argv[1], "--bare-subscriber"))
    return run_bare_subscriber (g_ascii_strtoll (argv[2], nullptr, 10));

  gint64 events = 100000;
  gint64 memory_blocks = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (g_str_equal (argv[i], "--events"))
      events = g_ascii_strtoll (argv[i + 1], nullptr, 10);
    else if (g_str_equal (argv[i], "--memory-blocks"))
      memory_blocks = g_ascii_strtoll (argv[i + 1], nullptr, 10);
  }
  gint64 per_thread = events / THREADS / 2;

  gchar *volume = g_dir_make_tmp ("recindex-bench-volume-XXXXXX", nullptr);
  struct statvfs fs;
  if (volume != nullptr && statvfs (volume, &fs) == 0) {
    const gint64 blocks = per_thread * bench_goal::REPETITIONS * THREADS + memory_blocks;
    const double capacity = (double) fs.f_blocks * fs.f_frsize;
    block_size = std::to_string (
        (gint64) std::clamp (capacity / 4 / std::max<gint64> (blocks, 1), 1.0, 1048576.0));
  }
  TestIndexerDaemon *daemon = start_service (volume);
  // Bare and service bursts alternate; each run's ratio is one figure.
  bench_goal::GoalLine line ("ingest, committed by recindex-indexerd / the event stand-in's bare "
                             "delivery (events/s)",
                             bench_goal::Direction::AT_LEAST, 0.6);
  std::vector<double> bares, services;
  std::map<std::string, double> cpu_us;
  // A run that did not complete counts as 0: the goal is short then.
  int incomplete = 0;
  for (int run = 0; run < bench_goal::REPETITIONS; run++) {
    double bare = 0, service = 0;
    bool complete = bare_rate (argv[0], per_thread, &bare)
                    && service_rate (daemon, run * per_thread, per_thread, &cpu_us, &service);
    if (!complete) {
      incomplete++;
      line.add (0);
      continue;
    }
    bares.push_back (bare);
    services.push_back (service);
    line.add (service / bare);
  }
  const gint64 sent = per_thread * bench_goal::REPETITIONS * THREADS;
  const gint64 committed = count_all (per_thread * bench_goal::REPETITIONS);
  printf ("ingest: %" G_GINT64_FORMAT " block events from %d threads per run, %s bytes a block\n",
          per_thread * THREADS * 2, THREADS, block_size.c_str ());
  char detail[200];
  g_snprintf (detail, sizeof detail, "medians: bare %.0f events/s, service %.0f events/s%s",
              bench_goal::median (bares), bench_goal::median (services),
              incomplete > 0 ? "; runs not completed in time count as 0" : "");
  line.print (detail);
  printf ("  service CPU per event in the last run, by thread (the ingest thread alone would "
          "allow the rate beside it):\n");
  for (const auto &[name, us] : cpu_us)
    if (us > 0)
      printf (
          "    %-16s %6.1f us%s\n", name.c_str (), us,
          name == "indexer-ingest"
              ? ("  (SQLite writes, " + std::to_string ((long) (1e6 / us)) + " events/s)").c_str ()
          : name == "recindex-indexe" ? "  (main: the methods)"
                                      : "");
  printf ("  blocks committed: %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT "%s\n", committed, sent,
          committed == sent ? "" : "  LOST");

  if (memory_blocks > 0)
    memory_run (daemon, per_thread * bench_goal::REPETITIONS, memory_blocks);

  test_indexer_daemon_stop (daemon);
  test_indexer_daemon_free (daemon);
  g_rmdir (volume);
  g_free (volume);
  return committed == sent ? 0 : 1;
}
