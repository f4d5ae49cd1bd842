// SPDX-License-Identifier: LGPL-2.1-or-later
// How long a storage event takes to stop the recordings of its volume:
// from the moment the storage daemon is told to send the status event
// "DiskFull" "Yes" until the library's cache has emitted "stop_recording"
// on every cached recording of that volume (a handler of the bench's own
// on the volume manager's "full_changed", connected after the cache's,
// notes the time; the cache's handler has returned by then). The daemon is
// a process of the bench's own (--send-status), as on a device: an event
// sent from the producing process would queue behind its recording events.
//
// Loaded: 16 producer threads of this process record on the volume
// (recordings with streams and blocks, every metafile write synced,
// blocks until they are told to stop) and 1 000 other recordings on
// another volume sit in the cache; each event comes while every producer
// has a recording open, and must reach all 16. Floor: the same event with
// this process's cache empty, while a second process of the bench
// (--produce) runs the same 16 producers on the same volume, so the disk,
// the bus and the processors carry the same load. The volume is announced
// not full again after each event, and the producers start new
// recordings. Printed: the 50th and 99th percentiles and the worst of
// both, and the goals with ok/short.
//
// Run on a private bus (the events go out on it):
//   tests/with-private-bus.sh build/bench/bench-storage-stop [events per side]
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <eventlib_control.h>

#include "api/api_private.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "recording_entry_cache.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "volume_manager.h"
#include "wall_clock.h"

namespace {

constexpr int PRODUCERS = 16;
constexpr int OTHER_ENTRIES = 1000;
constexpr gint64 P99_GOAL_US = 100 * 1000;
constexpr double RATIO_GOAL = 1.5;
constexpr gint64 WAIT_US = 30 * G_USEC_PER_SEC;
// Longer than the producers take to open new recordings after a stop.
constexpr gint64 EVENT_PACE_US = 50 * 1000;

const char *volume_id = "bench-stop-disk";

// The time the bench's own "full_changed" handler saw the event, 0 until;
// and whether the volume was announced not full again.
std::atomic<gint64> event_reached{ 0 };
std::atomic<bool> freed{ false };

void
on_full_changed (VolumeManager *, const gchar *storage_id, gboolean full, gpointer)
{
  if (g_strcmp0 (storage_id, volume_id) != 0)
    return;
  if (full)
    event_reached = g_get_monotonic_time ();
  else
    freed = true;
}

// The producers: each has at most one recording open; "armed" while it
// has one with its stop callback and has not been told to stop yet.
std::atomic<bool> stopping{ false };
std::atomic<int> armed{ 0 };
std::atomic<int> stopped_this_event{ 0 };
std::atomic<gint64> recordings_made{ 0 };

struct Producer {
  int index;
  std::atomic<bool> told_to_stop{ false };
};

void
on_stop_recording (RecordingEntry *, const gchar *, gpointer data)
{
  auto *producer = static_cast<Producer *> (data);
  if (!producer->told_to_stop.exchange (true)) {
    armed--;
    stopped_this_event++;
  }
}

// One recording, written block after block until it is told to stop: so
// every producer that was armed when an event came is still recording.
void
record_once (Producer *producer, gint64 n)
{
  std::string id = "S" + std::to_string (producer->index) + "_" + std::to_string (n);
  GTimeVal start = wall_clock_now ();
  // Full: wait until the volume is announced not full again.
  while (!rec_indexer_is_writable (volume_id) && !stopping)
    g_usleep (500);
  RecordingEntry *entry = rec_indexer_new_recording (id.c_str (), volume_id, &start);
  if (entry == nullptr)
    return;
  recordings_made++;
  producer->told_to_stop = false;
  gulong handler = rec_indexer_add_recording_entry_stop_recording_callback (
      entry, on_stop_recording, producer, nullptr);
  rec_indexer_add_trigger_data (entry, "motion", "io0", "Motion");
  rec_indexer_add_video_stream_properties (entry, "H.264", 1920, 1080, 30, 1);
  armed++;
  while (!producer->told_to_stop && !stopping) {
    GTimeVal block_start = wall_clock_now ();
    gchar *block = rec_indexer_get_new_recording_block (entry, &block_start);
    GTimeVal block_stop = wall_clock_now ();
    if (block != nullptr)
      rec_indexer_set_recording_block_stop_time (entry, block, &block_stop);
    g_free (block);
  }
  if (!producer->told_to_stop.exchange (true))
    armed--;
  GTimeVal stop = wall_clock_now ();
  rec_indexer_set_recording_stop_time (entry, &stop);
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, handler);
  g_object_unref (entry);
}

gpointer
producer_main (gpointer data)
{
  auto *producer = static_cast<Producer *> (data);
  for (gint64 n = 0; !stopping; n++)
    record_once (producer, n);
  return nullptr;
}

// The host's main loop: runs the cache's 5-second removal timer.
gpointer
main_loop_main (gpointer loop)
{
  g_main_loop_run (static_cast<GMainLoop *> (loop));
  return nullptr;
}

template <typename Done>
void
wait_for (Done done, const char *what)
{
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  while (!done ()) {
    if (g_get_monotonic_time () > deadline)
      g_error ("bench-storage-stop: %s did not happen within %lld s", what,
               static_cast<long long> (WAIT_US / G_USEC_PER_SEC));
    g_usleep (200);
  }
}

// One event: sent, reached, and the volume announced not full again.
// A process of the bench: its standard input and output.
struct Child {
  GPid pid;
  int in_fd;
  FILE *out;
};

void
tell (const Child &child, const char *command)
{
  size_t length = strlen (command);
  if (write (child.in_fd, command, length) != static_cast<ssize_t> (length))
    g_error ("bench-storage-stop: could not write to a process of the bench: %s",
             g_strerror (errno));
}

// Returns: microseconds from the daemon's order until every recording was
// stopped.
gint64
one_event (const Child &daemon, int expected_stops)
{
  event_reached = 0;
  freed = false;
  stopped_this_event = 0;
  gint64 sent = g_get_monotonic_time ();
  tell (daemon, "full\n");
  wait_for ([] { return event_reached.load () != 0; }, "the full event's delivery");
  gint64 latency = event_reached.load () - sent;
  if (stopped_this_event.load () < expected_stops)
    g_error ("bench-storage-stop: the event reached %d of the %d recordings it had to stop",
             stopped_this_event.load (), expected_stops);
  tell (daemon, "free\n");
  wait_for ([] { return freed.load (); }, "the not-full event's delivery");
  return latency;
}

struct Figures {
  double p50_ms, p99_ms, worst_ms;
};

Figures
figures_of (std::vector<gint64> samples)
{
  std::sort (samples.begin (), samples.end ());
  auto at = [&] (double q) {
    size_t i = std::min (samples.size () - 1, static_cast<size_t> (q * samples.size ()));
    return samples[i] / 1000.0;
  };
  return { at (0.5), at (0.99), samples.back () / 1000.0 };
}

std::vector<GThread *>
start_producers (std::vector<Producer> *producers)
{
  std::vector<GThread *> threads;
  for (int i = 0; i < PRODUCERS; i++) {
    (*producers)[i].index = i;
    threads.push_back (g_thread_new ("producer", producer_main, &(*producers)[i]));
  }
  return threads;
}

void
stop_producers (const std::vector<GThread *> &threads)
{
  stopping = true;
  for (GThread *t : threads)
    g_thread_join (t);
  stopping = false;
}

// --produce: the floor's load. Records on the volume once this process's
// volume manager lists it, says "ready", and stops when its standard input
// closes.
int
produce_main ()
{
  if (!rec_indexer_init ())
    g_error ("bench-storage-stop --produce: rec_indexer_init failed");
  printf ("listening\n");
  fflush (stdout);
  wait_for (
      [] {
        GCharPtr mount (rec_indexer_get_mount_path (volume_id));
        return mount != nullptr && rec_indexer_is_writable (volume_id);
      },
      "the volume's announcement to the producing process");
  std::vector<Producer> producers (PRODUCERS);
  std::vector<GThread *> threads = start_producers (&producers);
  printf ("ready\n");
  fflush (stdout);
  char c;
  while (read (STDIN_FILENO, &c, 1) > 0) {
  }
  stop_producers (threads);
  rec_indexer_cleanup ();
  return 0;
}

void
expect_line (const Child &child, const char *expected)
{
  char line[64];
  if (fgets (line, sizeof line, child.out) == nullptr
      || strncmp (line, expected, strlen (expected)) != 0)
    g_error ("bench-storage-stop: a process of the bench did not say \"%s\"", expected);
}

Child
start_child (const char *self, const char *mode, const char *mount)
{
  const gchar *argv[] = { self, mode, mount, nullptr };
  Child child = {};
  gint out_fd = -1;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes (nullptr, const_cast<gchar **> (argv), nullptr,
                                 G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child.pid,
                                 &child.in_fd, &out_fd, nullptr, &error))
    g_error ("bench-storage-stop: could not start %s %s: %s", self, mode, error->message);
  child.out = fdopen (out_fd, "r");
  return child;
}

// Closing its standard input ends it.
void
end_child (const Child &child)
{
  close (child.in_fd);
  fclose (child.out);
  int status = 0;
  waitpid (child.pid, &status, 0);
  g_spawn_close_pid (child.pid);
}

// The floor's load: a second process whose producers record on the
// volume, announced to it once it listens.
Child
start_producing_process (const char *self, TestVolume *volume)
{
  Child child = start_child (self, "--produce", test_volume_mount_path (volume));
  expect_line (child, "listening");
  TestStorageStatus status = test_volume_status (volume);
  test_send_storage_status (&status);
  expect_line (child, "ready");
  return child;
}

// --send-status MOUNT: the storage daemon. "full" and "free" on its
// standard input send the volume's status with "DiskFull" "Yes" or "No".
int
send_status_main (const char *mount)
{
  printf ("ready\n");
  fflush (stdout);
  char line[64];
  while (fgets (line, sizeof line, stdin) != nullptr) {
    TestStorageStatus status = test_storage_status (volume_id, mount);
    status.full = strncmp (line, "full", 4) == 0 ? "Yes" : "No";
    test_send_storage_status (&status);
  }
  event_stand_in_flush ();
  return 0;
}

// Both sides send an event every EVENT_PACE_US (the loaded side also not
// before every producer has a new recording open), so that the events
// meet the producers' work at the same moments after the last stop.
void
wait_for_pace (gint64 *last_event)
{
  gint64 next = *last_event + EVENT_PACE_US;
  gint64 now_us = g_get_monotonic_time ();
  if (now_us < next)
    g_usleep (next - now_us);
  *last_event = g_get_monotonic_time ();
}

void
floor_samples (const Child &daemon, int events, std::vector<gint64> *samples)
{
  gint64 last_event = 0;
  for (int i = 0; i < events; i++) {
    wait_for_pace (&last_event);
    samples->push_back (one_event (daemon, 0));
  }
}

void
print_figures (const char *what, const Figures &f)
{
  printf ("%-62s p50 %7.3f ms  p99 %7.3f ms  worst %7.3f ms\n", what, f.p50_ms, f.p99_ms,
          f.worst_ms);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  if (argc > 2 && strcmp (argv[1], "--produce") == 0)
    return produce_main ();
  if (argc > 2 && strcmp (argv[1], "--send-status") == 0)
    return send_status_main (argv[2]);
  int events = argc > 1 ? atoi (argv[1]) : 300;
  if (events < 100)
    events = 100;
  if (!rec_indexer_init ())
    g_error ("bench-storage-stop: rec_indexer_init failed");
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  GThread *main_loop = g_thread_new ("host main loop", main_loop_main, loop);

  // On disk, where a card's metafile writes go through fdatasync().
  GCharPtr parent (g_strdup ("/var/tmp/recindex-bench-stop-XXXXXX"));
  if (g_mkdtemp (parent.get ()) == nullptr)
    g_error ("could not make a directory in /var/tmp: %s", g_strerror (errno));
  TestVolume *volume = test_volume_new_in (volume_id, parent.get ());
  VolumeManager *vm = rec_indexer_library_volume_manager ();
  gulong handler = g_signal_connect (vm, "full_changed", G_CALLBACK (on_full_changed), nullptr);

  Child daemon = start_child (argv[0], "--send-status", test_volume_mount_path (volume));
  expect_line (daemon, "ready");

  std::vector<gint64> floor, loaded;
  Child producing = start_producing_process (argv[0], volume);
  floor_samples (daemon, events, &floor);
  end_child (producing);

  std::vector<RecordingEntry *> others;
  RecordingEntryCache *cache = rec_indexer_library_cache ();
  GTimeVal start = wall_clock_now ();
  for (int i = 0; i < OTHER_ENTRIES; i++) {
    GCharPtr id (g_strdup_printf ("OTHER_%04d", i));
    others.push_back (recording_entry_new (id.get (), "bench-stop-other", &start));
    recording_entry_cache_insert (cache, others.back ());
  }
  std::vector<Producer> producers (PRODUCERS);
  std::vector<GThread *> threads = start_producers (&producers);
  gint64 last_event = 0;
  for (int i = 0; i < events; i++) {
    wait_for ([] { return armed.load () == PRODUCERS; }, "every producer's new recording");
    wait_for_pace (&last_event);
    loaded.push_back (one_event (daemon, PRODUCERS));
  }
  stop_producers (threads);
  for (RecordingEntry *e : others) {
    recording_entry_cache_remove (cache, e);
    g_object_unref (e);
  }

  Figures f = figures_of (floor);
  Figures l = figures_of (loaded);
  double ratio = f.p99_ms > 0 ? l.p99_ms / f.p99_ms : 0;
  GCharPtr loaded_what (g_strdup_printf ("%d producers here, %d other entries cached (%d events)",
                                         PRODUCERS, OTHER_ENTRIES,
                                         static_cast<int> (loaded.size ())));
  GCharPtr floor_what (g_strdup_printf ("empty cache, %d producers in another process (%d events)",
                                        PRODUCERS, static_cast<int> (floor.size ())));
  printf ("storage stop: from the event's send until every cached recording of the volume "
          "got \"stop_recording\"\n");
  print_figures (loaded_what.get (), l);
  print_figures (floor_what.get (), f);
  printf ("goal storage stop p99 %.3f ms (goal <= %lld ms) %s\n", l.p99_ms,
          static_cast<long long> (P99_GOAL_US / 1000),
          l.p99_ms * 1000 <= P99_GOAL_US ? "ok" : "short");
  printf ("goal storage stop p99 loaded / empty cache %.2fx (goal <= %.2fx) %s\n", ratio,
          RATIO_GOAL, ratio <= RATIO_GOAL ? "ok" : "short");

  end_child (daemon);
  g_signal_handler_disconnect (vm, handler);
  event_stand_in_flush ();
  test_volume_free (volume);
  test_remove_tree (parent.get ());
  rec_indexer_cleanup ();
  g_main_loop_quit (loop);
  g_thread_join (main_loop);
  g_main_loop_unref (loop);
  return 0;
}
