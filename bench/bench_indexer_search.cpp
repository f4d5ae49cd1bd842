// SPDX-License-Identifier: LGPL-2.1-or-later
// What the recording search costs on a long history: a volume of
// 1 000 000 one-minute blocks in 100 recordings (a week each, all at
// once, as 100 cameras), a gap after every 100th block of each (9 900
// gaps), every recording with a video track. The service and its search
// run on a bus thread in this process; the calls go over the private bus.
//
// Side by side, alternating in one run:
// - the first page (100 events) of FindEvents over the whole history
//   against the library's two-hour window query ("by range"), goal <= 2x;
// - a complete forward scan of every event against a bare SQL scan of
//   the same block rows on a connection of its own, goal >= 0.5x the rate;
// - resident size growth during the complete scan (this process: the
//   service and the client), for 200 000 and for 1 000 000 blocks, goal:
//   flat (the larger history grows it by at most 1.5x the smaller's, plus
//   1 MiB); the growth of malloc'ed bytes in use beside it.
//
// Run on a private bus:
//   tests/with-private-bus.sh build-bench/bench/bench-indexer-search
#include <gio/gio.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus_thread.h"
#include "search/search_service.h"
#include "service/service.h"
#include "service_fixture.h"
#include "store/store.h"
#include "store_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace indexer_test;

constexpr int RECORDINGS = 100;
constexpr int RUN = 100;  // blocks between gaps
constexpr gint64 MINUTE = 60 * SEC;
constexpr int FIRST_PAGE_ROUNDS = 200;
constexpr int SCAN_ROUNDS = 5;

std::string
iso (gint64 us)
{
  GTimeVal tv = { static_cast<glong> (us / SEC), static_cast<glong> (us % SEC) };
  gchar *text = g_time_val_to_iso8601 (&tv);
  std::string out = text;
  g_free (text);
  return out;
}

std::string
recording_id (int r)
{
  return "rec" + std::to_string (1000 + r);
}

// Block i of a recording starts after i minutes and one more minute per
// gap before it.
gint64
block_start (gint64 i)
{
  return T0 + (i + i / RUN) * MINUTE;
}

std::unique_ptr<Store>
filled_store (const TempDir &dir, gint64 blocks_per_recording)
{
  auto store = open_store (dir.db (), "SD_DISK");
  Store::Batch batch (*store);
  for (int r = 0; r < RECORDINGS; r++) {
    indexer::Recording rec = recording (recording_id (r), "SD_DISK", T0);
    rec.stop_us = block_start (blocks_per_recording - 1) + MINUTE;
    g_assert_true (batch.add_recording (rec, nullptr));
    indexer::Stream video{ rec.id, "video", "H264",
                           "\"width\"=\"1920\"\n\"height\"=\"1080\"\n\"framerate\"=\"30:1\"\n" };
    g_assert_true (batch.add_stream (video, nullptr));
    for (gint64 i = 0; i < blocks_per_recording; i++) {
      Block b = block (rec.id, std::string ("b").append (std::to_string (i)), block_start (i),
                       block_start (i) + MINUTE, 1000000);
      g_assert_true (batch.add_block (b, nullptr));
    }
  }
  g_assert_true (batch.commit (nullptr));
  // As a service that has run a while: the log checkpointed into the
  // database, so a reader's share of its index (mapped) is small.
  sqlite3 *c = nullptr;
  sqlite3_open_v2 (dir.db ().c_str (), &c, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec (c, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close (c);
  return store;
}

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values.empty () ? 0 : values[values.size () / 2];
}

double
since_us (Clock::time_point t)
{
  return std::chrono::duration<double, std::micro> (Clock::now () - t).count ();
}

long
heap_kib ()
{
  return (long) (mallinfo2 ().uordblks / 1024);
}

long
rss_kib ()
{
  gchar *status = nullptr;
  long kib = -1;
  if (g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr)) {
    const gchar *at = strstr (status, "VmRSS:");
    if (at != nullptr)
      kib = strtol (at + strlen ("VmRSS:"), nullptr, 10);
  }
  g_free (status);
  return kib;
}

GVariant *
call (GDBusConnection *bus, const char *iface, const char *method, GVariant *args)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, indexer::SERVICE_BUS_NAME, indexer::SERVICE_OBJECT_PATH, iface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    g_error ("%s failed: %s", method, error->message);
  return reply;
}

std::string
find_events (GDBusConnection *bus)
{
  GVariant *reply = call (
      bus, indexer::SEARCH_INTERFACE, "FindEvents",
      g_variant_new ("(ss(@as@ass)sbiu)", iso (T0).c_str (), "", g_variant_new_strv (nullptr, 0),
                     g_variant_new_strv (nullptr, 0), "", "", FALSE, -1, 60000u));
  const char *token = nullptr;
  g_variant_get (reply, "(&s)", &token);
  std::string t = token;
  g_variant_unref (reply);
  return t;
}

// One page; whether the search is complete, its size in @count.
bool
page (GDBusConnection *bus, const std::string &token, int max_results, gsize *count)
{
  GVariant *reply = call (bus, indexer::SEARCH_INTERFACE, "GetEventSearchResults",
                          g_variant_new ("(siiu)", token.c_str (), 1, max_results, 2000u));
  const char *state = nullptr;
  GVariant *results = nullptr;
  g_variant_get (reply, "(&s@a(ssssa(ss)b))", &state, &results);
  *count = g_variant_n_children (results);
  bool complete = g_str_equal (state, "Completed");
  g_variant_unref (results);
  g_variant_unref (reply);
  return complete;
}

void
end_search (GDBusConnection *bus, const std::string &token)
{
  g_variant_unref (
      call (bus, indexer::SEARCH_INTERFACE, "EndSearch", g_variant_new ("(s)", token.c_str ())));
}

struct ScanFigures {
  double us = 0;
  gsize events = 0;
  long rss_growth_kib = 0;
  long heap_growth_kib = 0;  // bytes in use (malloc), this process's main arena
};

ScanFigures
full_scan (GDBusConnection *bus)
{
  ScanFigures f;
  long before = rss_kib (), peak = before;
  auto begin = Clock::now ();
  std::string token = find_events (bus);
  gsize count = 0;
  long heap_before = heap_kib (), heap_peak = heap_before;
  while (!page (bus, token, 1000, &count)) {
    f.events += count;
    peak = std::max (peak, rss_kib ());
    heap_peak = std::max (heap_peak, heap_kib ());
  }
  f.heap_growth_kib = heap_peak - heap_before;
  f.events += count;
  f.us = since_us (begin);
  peak = std::max (peak, rss_kib ());
  end_search (bus, token);
  f.rss_growth_kib = peak - before;
  return f;
}

// The same block rows, read in the same order on a plain connection.
double
bare_scan_us (const std::string &db, gsize *rows)
{
  sqlite3 *c = nullptr;
  sqlite3_open_v2 (db.c_str (), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2 (c,
                      "SELECT id, start_us, stop_us FROM blocks WHERE recording_ref = "
                      "(SELECT ref FROM recordings WHERE id = ?1) ORDER BY start_us",
                      -1, &s, nullptr);
  auto begin = Clock::now ();
  *rows = 0;
  gint64 sum = 0;
  for (int r = 0; r < RECORDINGS; r++) {
    std::string id = recording_id (r);
    sqlite3_bind_text (s, 1, id.c_str (), -1, SQLITE_TRANSIENT);
    while (sqlite3_step (s) == SQLITE_ROW) {
      sum += (gint64) strlen ((const char *) sqlite3_column_text (s, 0))
             + sqlite3_column_int64 (s, 1) + sqlite3_column_int64 (s, 2);
      (*rows)++;
    }
    sqlite3_reset (s);
  }
  double us = since_us (begin);
  sqlite3_finalize (s);
  sqlite3_close (c);
  if (sum == 42)
    printf (" ");
  return us;
}

struct History {
  TempDir dir;
  TestVolumes volumes;
  std::unique_ptr<indexer::Service> service;
  std::unique_ptr<indexer::SearchService> search;
  std::unique_ptr<BusThread> server;

  explicit History (gint64 blocks_per_recording)
  {
    volumes.add (filled_store (dir, blocks_per_recording));
    server = std::make_unique<BusThread> (
        [this] (GDBusConnection *connection) {
          GError *error = nullptr;
          service = indexer::service_new (connection, volumes, &error);
          g_assert_no_error (error);
          search =
              indexer::search_service_new (connection, volumes, indexer::SearchSettings (), &error);
          g_assert_no_error (error);
        },
        [this] {
          search.reset ();
          service.reset ();
        });
  }
};

const char *
verdict (bool ok)
{
  return ok ? "ok" : "short";
}

}  // namespace

int
main ()
{
  GDBusConnection *bus = nullptr;
  std::vector<double> rss_small, heap_small;
  {
    History small (2000);
    bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ScanFigures f = full_scan (bus);  // warms the heap up first
    for (int i = 0; i < SCAN_ROUNDS; i++) {
      ScanFigures s = full_scan (bus);
      rss_small.push_back (s.rss_growth_kib);
      heap_small.push_back (s.heap_growth_kib);
    }
    printf ("200 000 blocks: a complete scan gives %zu events\n", f.events);
    g_object_unref (bus);
  }
  History big (10000);
  bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  full_scan (bus);
  const gint64 span = block_start (10000 - 1) - T0 - 2 * 3600 * SEC;
  GRand *rand = g_rand_new_with_seed (7);
  std::vector<double> first_page_us, page_only_us, window_us;
  for (int i = 0; i < FIRST_PAGE_ROUNDS; i++) {
    auto begin = Clock::now ();
    std::string token = find_events (bus);
    auto page_begin = Clock::now ();
    gsize count = 0;
    page (bus, token, 100, &count);
    first_page_us.push_back (since_us (begin));
    page_only_us.push_back (since_us (page_begin));
    end_search (bus, token);
    g_assert (count == 100);

    gint64 from = T0 + (gint64) (g_rand_double (rand) * span);
    std::string id = recording_id (g_rand_int_range (rand, 0, RECORDINGS));
    begin = Clock::now ();
    g_variant_unref (call (bus, indexer::SERVICE_INTERFACE, "GetRecordingBlocksInformationByRange",
                           g_variant_new ("(ssss)", id.c_str (), "SD_DISK", iso (from).c_str (),
                                          iso (from + 2 * 3600 * SEC).c_str ())));
    window_us.push_back (since_us (begin));
  }
  g_rand_free (rand);

  std::vector<double> scan_us, bare_us;
  std::vector<double> rss_big, heap_big;
  gsize events = 0, rows = 0;
  for (int i = 0; i < SCAN_ROUNDS; i++) {
    ScanFigures f = full_scan (bus);
    scan_us.push_back (f.us);
    events = f.events;
    rss_big.push_back (f.rss_growth_kib);
    heap_big.push_back (f.heap_growth_kib);
    bare_us.push_back (bare_scan_us (big.dir.db (), &rows));
  }
  g_object_unref (bus);

  double first = median (first_page_us), window = median (window_us);
  printf ("first page of FindEvents over 1 000 000 blocks (FindEvents and the first "
          "GetEventSearchResults): %.0f us, of which the results call %.0f us; two-hour window "
          "by range: %.0f us; ratio %.2f (goal <= 2: %s)\n",
          first, median (page_only_us), window, first / window, verdict (first / window <= 2));
  double scan = median (scan_us), bare = median (bare_us);
  double rate_ratio = bare / scan;
  printf ("complete forward scan: %zu events from %zu blocks in %.0f ms (%.0f blocks/s); bare "
          "SQL scan of the same rows %.0f ms (%.0f rows/s); rate ratio %.2f (goal >= 0.5: %s)\n",
          events, rows, scan / 1000, rows / (scan / 1e6), bare / 1000, rows / (bare / 1e6),
          rate_ratio, verdict (rate_ratio >= 0.5));
  // Medians of the rounds: one scan's first touch of a page the
  // allocator had not used yet is noise, not growth with the history.
  double growth_small = median (rss_small), growth_big = median (rss_big);
  bool flat = growth_big <= growth_small * 3 / 2 + 1024;
  printf ("resident size growth during a complete scan: %ld KiB for 200 000 blocks, %ld KiB "
          "for 1 000 000 (goal: flat, <= 1.5x + 1 MiB: %s); bytes in use grew by %ld KiB and "
          "%ld KiB\n",
          (long) growth_small, (long) growth_big, verdict (flat), (long) median (heap_small),
          (long) median (heap_big));
  return 0;
}
