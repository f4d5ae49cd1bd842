// SPDX-License-Identifier: LGPL-2.1-or-later
// What the indexer service costs per "by range" query as its history
// grows: one recording of one-minute blocks (10 000 blocks, about a week,
// and 1 000 000 blocks, about two years), random two-hour windows asked
// over D-Bus. Beside each, the same calls are made to a bare object on
// the same connection that answers with the same reply ready-made, so
// the ratio says what the database and the reply building add to the
// round trip nobody can avoid. The store query is also timed alone.
//
// Goals: service / bare <= 1.15 (medians of alternating calls, five
// runs, the verdict on their median), the
// handler's work (parse, query, reply records serialised; timed in this
// process) <= 200 us per query, and no growth from 10 000 to 1 000 000
// blocks.
//
// Run on a private bus:
//   tests/with-private-bus.sh build/bench/bench-indexer-query
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "bus_thread.h"
#include "service/block_records.h"
#include "service/replies.h"
#include "service/service.h"
#include "store/store.h"
#include "store_fixture.h"
#include "util/iso8601_microseconds.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace indexer_test;

constexpr const char *BARE_PATH = "/com/velk/Indexer/Bare";
constexpr int QUERIES = 2000;

// One volume, whatever the size under test.
class OneVolume : public indexer::VolumeDirectory {
public:
  std::shared_ptr<Store> store;
  std::shared_ptr<Store> find (const std::string &id) override
  {
    return id == store->volume_id () ? store : nullptr;
  }
  std::vector<std::shared_ptr<Store>> all () override { return { store }; }
  void flush_pending (const std::string &) override {}
};

// The bare object answers every call with the reply it was handed.
GVariant *bare_reply;

void
bare_call (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *, GDBusMethodInvocation *call, gpointer)
{
  g_dbus_method_invocation_return_value (call, g_variant_ref (bare_reply));
}

const GDBusInterfaceVTable bare_vtable = { bare_call, nullptr, nullptr, { nullptr } };

GDBusNodeInfo *
bare_node ()
{
  GError *error = nullptr;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (
      "<node><interface name='com.velk.Indexer.Bare'><method name='Echo'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a(sssssss)' direction='out'/></method></interface></node>",
      &error);
  g_assert_no_error (error);
  return node;
}

std::string
iso (gint64 us)
{
  GTimeVal tv = { static_cast<glong> (us / SEC), static_cast<glong> (us % SEC) };
  gchar *text = g_time_val_to_iso8601 (&tv);
  std::string out = text;
  g_free (text);
  return out;
}

std::unique_ptr<Store>
filled_store (const TempDir &dir, gint64 blocks)
{
  auto store = open_store (dir.db (), "SD_DISK");
  Store::Batch batch (*store);
  g_assert_true (batch.add_recording (recording ("rec", "SD_DISK", T0), nullptr));
  for (gint64 i = 0; i < blocks; i++) {
    Block b = block ("rec", "b" + std::to_string (i), T0 + i * 60 * SEC, T0 + (i + 1) * 60 * SEC,
                     1000000);
    g_assert_true (batch.add_block (b, nullptr));
  }
  g_assert_true (batch.commit (nullptr));
  return store;
}

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values.empty () ? 0 : values[values.size () / 2];
}

struct Result {
  double service_us;
  double bare_us;
  double store_us;
  double handler_us;
  double blocks_per_reply;
  std::vector<double> ratios;  // service / bare medians, one per run
};
std::map<gint64, Result> results;

void
BM_by_range (benchmark::State &state)
{
  const gint64 count = state.range (0);
  TempDir dir;
  OneVolume volumes;
  volumes.store = filled_store (dir, count);
  GDBusNodeInfo *node = bare_node ();
  std::unique_ptr<indexer::Service> service;
  guint bare_id = 0;
  BusThread server (
      [&] (GDBusConnection *connection) {
        GError *error = nullptr;
        service = indexer::service_new (connection, volumes, &error);
        g_assert_no_error (error);
        bare_id = g_dbus_connection_register_object (connection, BARE_PATH, node->interfaces[0],
                                                     &bare_vtable, nullptr, nullptr, &error);
        g_assert_no_error (error);
      },
      [&] { service.reset (); });
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);

  GRand *rand = g_rand_new_with_seed (7);
  gint64 span = count * 60 * SEC - 2 * 3600 * SEC;
  std::vector<std::pair<std::string, std::string>> windows;
  std::vector<gint64> starts;
  for (int i = 0; i < QUERIES; i++) {
    gint64 from = T0 + static_cast<gint64> (g_rand_double (rand) * span);
    starts.push_back (from);
    windows.emplace_back (iso (from), iso (from + 2 * 3600 * SEC));
  }
  g_rand_free (rand);

  auto call = [&] (const char *path, const char *iface, const char *method,
                   const std::pair<std::string, std::string> &w) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync (
        bus, indexer::SERVICE_BUS_NAME, path, iface, method,
        g_variant_new ("(ssss)", "rec", "SD_DISK", w.first.c_str (), w.second.c_str ()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr)
      g_error ("%s failed: %s", method, error->message);
    return reply;
  };
  // The bare object's reply: one typical window's, the same size.
  GVariant *sample = call (indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
                           "GetRecordingBlocksInformationByRange", windows[0]);
  bare_reply = sample;
  GVariant *records = g_variant_get_child_value (sample, 0);
  double blocks_per_reply = static_cast<double> (g_variant_n_children (records));
  g_variant_unref (records);

  // Service and bare calls alternate, window by window, and the medians
  // are compared: the machine's noise falls on both alike.
  std::vector<double> service_ns, bare_ns, store_ns, handler_ns;
  auto elapsed = [] (Clock::time_point since) {
    return std::chrono::duration<double, std::nano> (Clock::now () - since).count ();
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    const gsize first = service_ns.size ();
    for (gsize i = 0; i < windows.size (); i++) {
      auto begin = Clock::now ();
      g_variant_unref (call (indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
                             "GetRecordingBlocksInformationByRange", windows[i]));
      service_ns.push_back (elapsed (begin));
      begin = Clock::now ();
      g_variant_unref (call (BARE_PATH, "com.velk.Indexer.Bare", "Echo", windows[i]));
      bare_ns.push_back (elapsed (begin));
      begin = Clock::now ();
      std::vector<Block> out;
      volumes.store->blocks_by_range ("rec", starts[i], starts[i] + 2 * 3600 * SEC, &out, nullptr);
      store_ns.push_back (elapsed (begin));
      // The handler's whole work, in this thread: parse, query, records
      // serialised as the reply sends them.
      begin = Clock::now ();
      std::optional<gint64> from = iso8601_microseconds (windows[i].first.c_str ());
      std::optional<gint64> to = iso8601_microseconds (windows[i].second.c_str ());
      indexer::BlockRecords records (*volumes.store);
      volumes.store->visit_blocks_by_range (
          "rec", *from, *to, [&records] (const indexer::BlockView &b) { records.add (b); },
          nullptr);
      GVariant *reply = g_variant_ref_sink (g_variant_new ("(@a(sssssss))", records.end ()));
      benchmark::DoNotOptimize (g_variant_get_data (reply));
      g_variant_unref (reply);
      handler_ns.push_back (elapsed (begin));
    }
    ratios.push_back (median (std::vector<double> (service_ns.begin () + first, service_ns.end ()))
                      / median (std::vector<double> (bare_ns.begin () + first, bare_ns.end ())));
  }
  double best_service = median (service_ns), best_bare = median (bare_ns),
         best_store = median (store_ns), best_handler = median (handler_ns);
  results[count] = { best_service / 1000, best_bare / 1000, best_store / 1000,
                     best_handler / 1000, blocks_per_reply, ratios };
  state.counters["service_us"] = best_service / 1000;
  state.counters["bare_us"] = best_bare / 1000;
  state.counters["store_us"] = best_store / 1000;
  g_variant_unref (sample);
  bare_reply = nullptr;
  g_object_unref (bus);
  (void) bare_id;
  g_dbus_node_info_unref (node);
}
BENCHMARK (BM_by_range)
    ->Arg (10000)
    ->Arg (1000000)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (bench_goal::REPETITIONS);

const char *
verdict (bool ok)
{
  return ok ? "ok" : "short";
}

}  // namespace

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  benchmark::RunSpecifiedBenchmarks ();
  for (const auto &[count, r] : results) {
    bench_goal::GoalLine line ("query round trip, service / bare object answering the same "
                               "reply, "
                                   + std::to_string (count) + " blocks",
                               bench_goal::Direction::AT_MOST, 1.15);
    for (double ratio : r.ratios)
      line.add (ratio);
    line.print ();
    printf ("%7ld blocks: %.0f blocks per reply; round trip service %.1f us, bare %.1f us; "
            "service side per query %.1f us (goal <= 200: %s), of which the store query %.1f us; "
            "service minus bare round trip %.1f us\n",
            static_cast<long> (count), r.blocks_per_reply, r.service_us, r.bare_us, r.handler_us,
            verdict (r.handler_us <= 200), r.store_us, r.service_us - r.bare_us);
  }
  if (results.count (10000) != 0 && results.count (1000000) != 0) {
    double growth = results[1000000].service_us / results[10000].service_us;
    double side_growth = results[1000000].handler_us / results[10000].handler_us;
    printf ("time per query, 1 000 000 / 10 000 blocks: round trip %.2f, service side %.2f "
            "(goal: no growth, <= 1.20: %s)\n",
            growth, side_growth, verdict (growth <= 1.2 && side_growth <= 1.2));
  }
  benchmark::Shutdown ();
  return 0;
}
