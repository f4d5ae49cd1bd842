// SPDX-License-Identifier: LGPL-2.1-or-later
// What a flood of recording events for a volume that is not open costs
// recindex-indexerd: its peak resident size and how much it logs. The
// service keeps MaxPendingEvents (10 000) of them for the volume and
// drops the rest; neither its memory (the event stand-in's subscriber
// side included) nor its log may grow with the flood.
//
// Goals: peak resident size under 200 MB whatever the flood (the event
// stand-in holds at most 128 MiB of batches, the service 10 000 events
// and 16 MiB of them); at most two drop WARNINGs (the service's and the
// stand-in's) when the flood starts and two per 5 s after it.
//
// Run on a private bus:
//   tests/with-private-bus.sh build/bench/bench-indexer-flood [--events N]
#include <glib.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "eventlib.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"

namespace {

constexpr int THREADS = 16;
constexpr gint64 KEPT = 10000;  // MaxPendingEvents' default
constexpr guint WAIT_MS = 600000;

void
flood (gint64 per_thread)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back ([t, per_thread] () {
      EventProducer *producer = event_producer_new ("flood producer");
      EventDeclaration *d = event_declaration_new (1);
      event_declaration_add_key_value (d, "Category", "Recording", 4);
      gint declaration = event_producer_declare (producer, d);
      event_declaration_free (d);
      for (gint64 i = 0; i < per_thread; i++) {
        // A recording of its own for every event: nothing may be kept
        // per recording either.
        std::string recording = "REC_FLOOD_" + std::to_string (t) + "_" + std::to_string (i);
        Event *event = event_producer_prepare_event (producer, declaration);
        event_set_value (event, "EventName", "NewRecordingBlock");
        event_set_value (event, "RecordingId", recording.c_str ());
        event_set_value (event, "RecordingBlockId", "BLK");
        event_set_value (event, "DiskID", "SD_ABSENT");
        event_set_value (event, "StartTime", "2020-09-13T12:26:40Z");
        event_set_value (event, "RecordingBlockPath", "20200913_12/BLK");
        event_producer_send_event_async (producer, event);
        event_free (event);
      }
      event_producer_free (producer);
    });
  }
  for (std::thread &t : threads)
    t.join ();
}

// Sent after the flood, from the same connection, so it arrives after
// it: its WARNING says the service has worked the flood off. Sent again
// until seen, since the event stand-in may drop batches of a flood too.
void
wait_flood_worked_off (TestIndexerDaemon *daemon)
{
  EventProducer *producer = event_producer_new ("flood marker");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "Recording", 4);
  gint declaration = event_producer_declare (producer, d);
  event_declaration_free (d);
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  do {
    if (g_get_monotonic_time () > deadline)
      g_error ("the service did not work the flood off in time");
    Event *event = event_producer_prepare_event (producer, declaration);
    event_set_value (event, "EventName", "CreateRecording");
    event_set_value (event, "RecordingId", "../FLOOD_MARKER");
    event_producer_send_event_async (producer, event);
    event_free (event);
    event_stand_in_flush ();
  } while (!test_indexer_daemon_wait_log (daemon, "FLOOD_MARKER", 1, 1000)
           && !test_indexer_daemon_wait_log (daemon,
                                             "Ignored CreateRecording event: key "
                                             "'RecordingId'",
                                             1, 1));
  event_producer_free (producer);
}

guint
count_lines (const char *log, const char *text)
{
  guint n = 0;
  for (const char *at = strstr (log, text); at != nullptr; at = strstr (at + 1, text))
    n++;
  return n;
}

long
status_kib (GPid pid, const char *field)
{
  gchar *path = g_strdup_printf ("/proc/%d/status", (int) pid);
  gchar *status = nullptr;
  long kib = -1;
  if (g_file_get_contents (path, &status, nullptr, nullptr)) {
    const char *line = strstr (status, field);
    if (line != nullptr)
      kib = strtol (line + strlen (field), nullptr, 10);
  }
  g_free (status);
  g_free (path);
  return kib;
}

}  // namespace

int
main (int argc, char **argv)
{
  gint64 events = 1000000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (g_str_equal (argv[i], "--events"))
      events = g_ascii_strtoll (argv[i + 1], nullptr, 10);
  gint64 per_thread = events / THREADS;
  events = per_thread * THREADS;

  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  GPid pid = test_indexer_daemon_pid (daemon);
  long before = status_kib (pid, "VmRSS:");
  gint64 start = g_get_monotonic_time ();
  flood (per_thread);
  event_stand_in_flush ();
  gint64 sent = g_get_monotonic_time ();
  wait_flood_worked_off (daemon);
  gint64 done = g_get_monotonic_time ();
  long peak = status_kib (pid, "VmHWM:");
  // The last counts come at most 5 s after the one before.
  g_usleep (6 * G_USEC_PER_SEC);
  long after = status_kib (pid, "VmRSS:");
  char *log = test_indexer_daemon_log (daemon);
  gsize log_bytes = strlen (log);
  guint warnings = count_lines (log, "Dropped ");
  guint bus_drops = count_lines (log, "event batches");
  g_free (log);
  double seconds = (done - start) / 1e6;
  guint allowed = 2 * (2 + (guint) (seconds / 5));
  printf ("flood: %" G_GINT64_FORMAT " NewRecordingBlock events for a volume that is not open, "
          "from %d threads, each of a recording of its own\n",
          events, THREADS);
  printf ("  sent in %.1f s, worked off after %.1f s; %" G_GINT64_FORMAT " kept\n",
          (sent - start) / 1e6, seconds, KEPT);
  printf ("  service resident: %.1f MB before, peak %.1f MB (goal < 200 MB: %s), %.1f MB after\n",
          before / 1024.0, peak / 1024.0, peak < 200 * 1024 ? "ok" : "short", after / 1024.0);
  printf (
      "  log: %u drop WARNINGs, %u of them the event stand-in's (goal <= %u: %s), %" G_GSIZE_FORMAT
      " bytes in all\n",
      warnings, bus_drops, allowed, warnings <= allowed ? "ok" : "short", log_bytes);
  test_indexer_daemon_stop (daemon);
  test_indexer_daemon_free (daemon);
  return 0;
}
