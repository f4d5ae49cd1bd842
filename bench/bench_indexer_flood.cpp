// SPDX-License-Identifier: LGPL-2.1-or-later
// What a flood of recording events for a volume that is not open costs
// recindex-indexerd: its peak resident size and how much it logs. The
// service keeps MaxPendingEvents (10 000) of them for the volume and
// drops the rest; neither its memory (the event stand-in's subscriber
// side included) nor its log may grow with the flood.
//
// Goals: peak resident size under 64 MB whatever the flood; at most one
// drop WARNING when the flood starts and one per 5 s after it.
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

// The largest "N in this episode" the service has reported (1 for the
// first drop's own line).
gint64
reported_drops (TestIndexerDaemon *daemon, guint *warnings)
{
  char *log = test_indexer_daemon_log (daemon);
  gint64 most = 0;
  *warnings = 0;
  for (const char *at = strstr (log, "Dropped "); at != nullptr; at = strstr (at + 1, "Dropped ")) {
    (*warnings)++;
    most = MAX (most, 1);
    const char *end = strchr (at, '\n');
    const char *count = g_strstr_len (at, end != nullptr ? end - at : -1, " in this episode");
    if (count == nullptr)
      continue;
    const char *digits = count;
    while (digits > at && g_ascii_isdigit (digits[-1]))
      digits--;
    most = MAX (most, g_ascii_strtoll (digits, nullptr, 10));
  }
  g_free (log);
  return most;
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
  // Every event beyond the kept ones is dropped, and finally counted.
  gint64 deadline = sent + (gint64) WAIT_MS * 1000;
  guint warnings = 0;
  while (reported_drops (daemon, &warnings) < events - KEPT) {
    if (g_get_monotonic_time () > deadline)
      g_error ("the service reported %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT " drops in time",
               reported_drops (daemon, &warnings), events - KEPT);
    g_usleep (100000);
  }
  gint64 done = g_get_monotonic_time ();
  long peak = status_kib (pid, "VmHWM:");
  long after = status_kib (pid, "VmRSS:");
  char *log = test_indexer_daemon_log (daemon);
  gsize log_bytes = strlen (log);
  g_free (log);
  double seconds = (done - start) / 1e6;
  guint allowed = 2 + (guint) (seconds / 5);
  printf ("flood: %" G_GINT64_FORMAT " NewRecordingBlock events for a volume that is not open, "
          "from %d threads, each of a recording of its own\n", events, THREADS);
  printf ("  sent in %.1f s, all dropped but %" G_GINT64_FORMAT " and reported after %.1f s\n",
          (sent - start) / 1e6, KEPT, seconds);
  printf ("  service resident: %.1f MB before, peak %.1f MB (goal < 64 MB: %s), %.1f MB after\n",
          before / 1024.0, peak / 1024.0, peak < 64 * 1024 ? "ok" : "short", after / 1024.0);
  printf ("  log: %u drop WARNINGs (goal <= %u: %s), %" G_GSIZE_FORMAT " bytes in all\n",
          warnings, allowed, warnings <= allowed ? "ok" : "short", log_bytes);
  test_indexer_daemon_stop (daemon);
  test_indexer_daemon_free (daemon);
  return 0;
}
