// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether an answer about one volume waits for another volume's work:
// recindex-indexerd has volume A open (one recording) when volume B, a
// tree of 130 000 blocks it has never indexed, is announced; while B is
// reconciled (every row added), a caller asks about A's recording over
// and over. Each repetition starts a fresh service; the figure is the
// 99th percentile of those calls' round trips (goal <= 50 ms; the
// library's calls give up at 25 s).
//
// Run on a private bus:
//   tests/with-private-bus.sh build/bench/bench-indexer-head-of-line [blocks]
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "bench_tree.h"
#include "eventlib.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"

namespace {

using bench_goal::Direction;
using bench_goal::GoalLine;

constexpr const char *RECORDING_A = "20160101_000000_1A2B_0A1B2C3D4E5F";
constexpr guint WAIT_MS = 600000;
// For a fresh service to open the empty volume A (20 s were too short on
// a loaded machine).
constexpr guint OPEN_WAIT_MS = 120000;

void
create_recording_on_a ()
{
  EventProducer *producer = event_producer_new ("bench producer");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "Recording", 4);
  gint id = event_producer_declare (producer, d);
  event_declaration_free (d);
  Event *event = event_producer_prepare_event (producer, id);
  const char *const values[][2] = {
    { "EventName", "CreateRecording" },
    { "RecordingId", RECORDING_A },
    { "DiskID", "A" },
    { "TriggerName", "Motion" },
    { "TriggerTrigger", "Door" },
    { "TriggerType", "Event" },
    { "Source", " " },
    { "StartTime", "2016-01-01T00:00:00Z" },
    { "RecordingPath", " " },
    { "RecordingGroupId", "" },
  };
  for (const auto &kv : values)
    event_set_value (event, kv[0], kv[1]);
  event_producer_send_event_async (producer, event);
  event_free (event);
  event_stand_in_flush ();
  event_producer_free (producer);
}

// One "GetRecordingInformation" about A's recording; its round trip in ms,
// or -1 when it failed.
double
ask_about_a (GDBusConnection *bus)
{
  gint64 begin = g_get_monotonic_time ();
  GError *raw = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (bus, "com.velk.Indexer", "/com/velk/Indexer/Db",
                                                 "com.velk.Indexer.Db", "GetRecordingInformation",
                                                 g_variant_new ("(ss)", RECORDING_A, "A"), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &raw);
  double ms = (g_get_monotonic_time () - begin) / 1000.0;
  if (reply == nullptr) {
    GErrorPtr error (raw);
    g_printerr ("GetRecordingInformation: %s\n", error->message);
    return -1;
  }
  g_variant_unref (reply);
  return ms;
}

double
percentile (std::vector<double> values, double p)
{
  if (values.empty ())
    return 0;
  std::sort (values.begin (), values.end ());
  gsize at = (gsize) (p * (double) (values.size () - 1) + 0.5);
  return values[MIN (at, values.size () - 1)];
}

struct Round {
  double p99_ms = 0, worst_ms = 0;
  gsize calls = 0;
};

// Empty when the round could not be completed (said why): on a loaded
// machine the service can take long to open a volume, and a bench that
// stops there prints none of the lines after it.
std::optional<Round>
one_round (const std::string &mount_a, const std::string &mount_b, GDBusConnection *bus)
{
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  TestStorageStatus a = test_storage_status ("A", mount_a.c_str ());
  test_send_storage_status (&a);
  event_stand_in_flush ();
  const char *failure = nullptr;
  std::vector<double> ms;
  if (!test_indexer_daemon_wait_log (daemon, "ready volumes: 'A'", 1, OPEN_WAIT_MS)) {
    failure = "the service did not open volume A within 120 s";
  } else {
    create_recording_on_a ();
    while (ask_about_a (bus) < 0)
      g_usleep (1000);
    TestStorageStatus b = test_storage_status ("B", mount_b.c_str ());
    test_send_storage_status (&b);
    event_stand_in_flush ();
    const gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
    while (failure == nullptr
           && test_indexer_daemon_log_count (daemon, "Volume 'B' reconciled") == 0) {
      double t = ask_about_a (bus);
      if (g_get_monotonic_time () > deadline)
        failure = "volume B was not reconciled within 600 s";
      else if (t < 0)
        failure = "the service did not answer about A";
      else
        ms.push_back (t);
    }
  }
  if (failure != nullptr) {
    gchar *log = test_indexer_daemon_log (daemon);
    printf ("  the service's log:\n%s\n", log);
    g_free (log);
  }
  test_indexer_daemon_stop (daemon);
  test_indexer_daemon_free (daemon);
  // The storage status of A and B is a state that a later subscription
  // receives first: the next round's service must start with neither.
  test_status_senders_restart ();
  if (failure != nullptr) {
    printf ("  a round stopped: %s\n", failure);
    return std::nullopt;
  }
  Round r;
  r.calls = ms.size ();
  r.p99_ms = percentile (ms, 0.99);
  r.worst_ms = ms.empty () ? 0 : *std::max_element (ms.begin (), ms.end ());
  return r;
}

}  // namespace

int
main (int argc, char **argv)
{
  const int blocks = argc > 1 ? atoi (argv[1]) : 130000;
  GCharPtr root (g_dir_make_tmp ("bench-head-of-line-XXXXXX", nullptr));
  g_assert (root);
  const std::string mount_a = std::string (root.get ()) + "/a";
  const std::string mount_b = std::string (root.get ()) + "/b";
  g_mkdir_with_parents (mount_a.c_str (), 0775);
  bench_tree::make_tree (mount_b, blocks);
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);

  GoalLine line ("a call about volume A while volume B reconciles " + std::to_string (blocks)
                     + " blocks, p99 round trip",
                 Direction::AT_MOST, 50, " ms");
  double worst = 0;
  gsize calls = 0;
  for (int rep = 0; rep < bench_goal::REPETITIONS; rep++) {
    // A round that did not complete counts as its whole deadline.
    std::optional<Round> r = one_round (mount_a, mount_b, bus);
    line.add (r ? r->p99_ms : WAIT_MS);
    if (!r)
      continue;
    worst = MAX (worst, r->worst_ms);
    calls += r->calls;
  }
  char detail[128];
  g_snprintf (detail, sizeof detail, "%zu calls, the slowest %.1f ms", calls, worst);
  line.print (detail);

  g_object_unref (bus);
  if (!bench_files::remove_tree (root.get ()))
    fprintf (stderr, "could not remove %s\n", root.get ());
  return 0;
}
