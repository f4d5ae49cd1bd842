// SPDX-License-Identifier: LGPL-2.1-or-later
// tsan_stress: 16 producer threads recording on two volumes, one thread
// sending the indexer's deletion events for their recordings and blocks
// and looking recordings up, another waking the cache's removal thread
// for passes, the 5-second removal timer on the main loop, for a given
// time. A watchdog fails the run when any of these threads has not moved
// for more than 10 s. At the end every metafile the producers were told
// was written must be on its volume and parse as a complete metafile.
// Built with ThreadSanitizer (with glib_tsan_shim.cpp), run.sh counts its
// reports.
//   tsan_stress --seconds N
// Prints one line of counts:
//   "recordings <n> blocks <n> deletions <n> lookups <n> passes <n>
//    metafiles <n> lost <n> unparseable <n> temporary <n> unwritten-of-deleted <n>
//    passes-run <n> cached-at-end <n> longest-cached-ms <n> busy-tries <n>"
// (passes: wake-ups of the removal thread; passes-run: the passes it ran;
// cached-at-end: recordings still in the cache when the producers stopped;
// longest-cached-ms: the longest a recording stayed in the cache after its
// producer released it, up to the end of the run; busy-tries: tries of the
// cache lock that found it taken, each tried again a little later)
// A stall ends it at once with exit status 3 and a line "STALL: ...".
#include <glib.h>
#include <glib/gstdio.h>

#include <eventlib.h>
#include <eventlib_control.h>
#include <rec_indexer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/api_private.h"
#include "cache/cache_private.h"
#include "recording_entry_cache.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "wall_clock.h"

namespace {

constexpr int PRODUCERS = 16;
constexpr gint64 STALL_US = 10 * G_USEC_PER_SEC;

std::atomic<bool> stopping{ false };
std::atomic<gint64> recordings{ 0 }, blocks{ 0 }, deletions{ 0 }, lookups{ 0 }, passes{ 0 };

// What the producers were told was written: checked on disk at the end.
GMutex written_lock;
// The library writes no metafile of a recording the indexer deleted (and
// reports the block writes done): such files may be missing.
struct Written {
  std::string recording_id;
  std::string path;
};
std::vector<Written> written_files;      // guarded by written_lock
std::vector<std::string> recording_ids;  // guarded by written_lock, "<id> <storage id>"
std::set<std::string> deleted_ids;       // guarded by written_lock

// One per watched thread: the monotonic time it last moved.
struct Heartbeat {
  const char *name;
  std::atomic<gint64> last{ 0 };
  void beat () { last.store (g_get_monotonic_time ()); }
};
Heartbeat producer_beats[PRODUCERS];
Heartbeat deleter_beat, remover_beat, main_beat;

// When each released recording was let go by its producer, until the
// cache dropped (and so finalized) it.
GMutex released_lock;
std::unordered_map<gpointer, gint64> released_at;  // guarded by released_lock
gint64 longest_cached_us = 0;                      // guarded by released_lock
bool measuring = true;                             // guarded by released_lock

void
on_released_entry_finalized (gpointer, GObject *entry)
{
  g_mutex_lock (&released_lock);
  auto found = released_at.find (entry);
  if (found != released_at.end ()) {
    if (measuring)
      longest_cached_us = std::max (longest_cached_us, g_get_monotonic_time () - found->second);
    released_at.erase (found);
  }
  g_mutex_unlock (&released_lock);
}

// The producer's last reference: the cache's toggle reference may be all
// that is left.
void
release_recording (RecordingEntry *entry)
{
  g_object_weak_ref (G_OBJECT (entry), on_released_entry_finalized, nullptr);
  g_mutex_lock (&released_lock);
  released_at[entry] = g_get_monotonic_time ();
  g_mutex_unlock (&released_lock);
  g_object_unref (entry);
}

// Returns: the longest time a released recording stayed cached, counting
// those still cached as of now; later releases and drops are not counted.
gint64
stop_measuring_cached ()
{
  g_mutex_lock (&released_lock);
  measuring = false;
  gint64 now = g_get_monotonic_time ();
  for (const auto &[entry, at] : released_at)
    longest_cached_us = std::max (longest_cached_us, now - at);
  gint64 longest = longest_cached_us;
  g_mutex_unlock (&released_lock);
  return longest;
}

void
note_written (const std::string &recording_id, gchar *path_without_extension_or_file,
              const char *extension)
{
  if (path_without_extension_or_file == nullptr)
    return;
  std::string path = path_without_extension_or_file;
  path += extension;
  g_free (path_without_extension_or_file);
  g_mutex_lock (&written_lock);
  written_files.push_back ({ recording_id, path });
  g_mutex_unlock (&written_lock);
}

void
on_stop (RecordingEntry *, const gchar *, gpointer)
{
}

void
record_once (int producer, gint64 n, const char *storage_id)
{
  std::string id = "T" + std::to_string (producer) + "_" + std::to_string (n);
  GTimeVal start = wall_clock_now ();
  RecordingEntry *entry = rec_indexer_new_recording (id.c_str (), storage_id, &start);
  if (entry == nullptr)
    return;
  gulong handler =
      rec_indexer_add_recording_entry_stop_recording_callback (entry, on_stop, nullptr, nullptr);
  rec_indexer_add_trigger_data (entry, "motion", "io0", "Motion");
  rec_indexer_add_video_stream_properties (entry, "H.264", 1280, 720, 25, 1);
  {
    g_mutex_lock (&written_lock);
    recording_ids.push_back (id + " " + storage_id);
    g_mutex_unlock (&written_lock);
  }
  for (int b = 0; b < 3; b++) {
    GTimeVal block_start = wall_clock_now ();
    gchar *block = rec_indexer_get_new_recording_block (entry, &block_start);
    if (block == nullptr)
      continue;
    GTimeVal block_stop = wall_clock_now ();
    if (rec_indexer_set_recording_block_stop_time (entry, block, &block_stop)) {
      blocks++;
      note_written (id, rec_indexer_get_recording_block_filename (entry, block), ".xml");
    }
    g_free (block);
    producer_beats[producer].beat ();
  }
  GTimeVal stop = wall_clock_now ();
  if (rec_indexer_set_recording_stop_time (entry, &stop)) {
    recordings++;
    note_written (id, rec_indexer_get_recording_metafile_filename (entry), "");
  }
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, handler);
  release_recording (entry);
}

gpointer
producer_main (gpointer data)
{
  int producer = GPOINTER_TO_INT (data);
  const char *storage_id = producer % 2 == 0 ? "disk-a" : "disk-b";
  for (gint64 n = 0; !stopping.load (); n++) {
    record_once (producer, n, storage_id);
    producer_beats[producer].beat ();
  }
  return nullptr;
}

// The indexer's deletions, sent on the bus as the indexer sends them.
class Deleter {
public:
  Deleter () : rand_ (g_rand_new_with_seed (7)), producer_ (event_producer_new ("stress indexer"))
  {
    EventDeclaration *d = event_declaration_new (1);
    declaration_ = event_producer_declare (producer_, d);
    event_declaration_free (d);
  }
  ~Deleter ()
  {
    event_producer_free (producer_);
    g_rand_free (rand_);
  }
  Deleter (const Deleter &) = delete;
  Deleter &operator= (const Deleter &) = delete;

  void step ()
  {
    std::string picked;
    g_mutex_lock (&written_lock);
    if (!recording_ids.empty ())
      picked = recording_ids[g_rand_int_range (rand_, 0, recording_ids.size ())];
    g_mutex_unlock (&written_lock);
    if (picked.empty ())
      return;
    std::string id = picked.substr (0, picked.find (' '));
    std::string storage_id = picked.substr (picked.find (' ') + 1);
    switch (g_rand_int_range (rand_, 0, 3)) {
    case 0:
      g_mutex_lock (&written_lock);
      deleted_ids.insert (id);
      g_mutex_unlock (&written_lock);
      send ({ { "EventName", "DeletedRecording" }, { "RecordingId", id } });
      break;
    case 1:
      send ({ { "EventName", "DeletedRecordingBlock" },
              { "RecordingId", id },
              { "RecordingBlockId", "B" },
              { "RecordingNewStartTime", "2024-01-01T10:00:00Z" } });
      break;
    default:
      // A lookup: from the cache while the producer holds the entry.
      RecordingEntry *entry = rec_indexer_get_recording (id.c_str (), storage_id.c_str ());
      if (entry != nullptr)
        g_object_unref (entry);
      lookups++;
    }
  }

private:
  void send (std::vector<std::pair<const char *, std::string>> values)
  {
    Event *event = event_producer_prepare_event (producer_, declaration_);
    event_set_value (event, "Category", "RecordingIndexer");
    for (const auto &[key, value] : values)
      event_set_value (event, key, value.c_str ());
    event_producer_send_event_async (producer_, event);
    event_free (event);
    deletions++;
  }

  GRand *rand_;
  EventProducer *producer_;
  gint declaration_;
};

gpointer
deleter_main (gpointer)
{
  Deleter deleter;
  while (!stopping.load ()) {
    deleter.step ();
    deleter_beat.beat ();
    g_usleep (200);  // pacing: deletions come now and then, not in a flood
  }
  return nullptr;
}

gpointer
remover_main (gpointer)
{
  while (!stopping.load ()) {
    recording_entry_cache_trigger_remove (rec_indexer_library_cache ());
    passes++;
    remover_beat.beat ();
    g_usleep (20000);  // pacing: a pass every 20 ms
  }
  return nullptr;
}

// Runs on a thread of its own, so it sees a stall of the main loop too.
gpointer
watchdog_main (gpointer)
{
  std::vector<Heartbeat *> beats = { &deleter_beat, &remover_beat, &main_beat };
  for (Heartbeat &b : producer_beats)
    beats.push_back (&b);
  while (!stopping.load ()) {
    gint64 t = g_get_monotonic_time ();
    for (Heartbeat *b : beats) {
      if (t - b->last.load () > STALL_US) {
        fprintf (stderr, "tsan_stress: STALL: %s has not moved for %" G_GINT64_FORMAT " ms\n",
                 b->name, (t - b->last.load ()) / 1000);
        fflush (stderr);
        _exit (3);
      }
    }
    g_usleep (G_USEC_PER_SEC / 4);
  }
  return nullptr;
}

gboolean
main_beat_tick (gpointer)
{
  main_beat.beat ();
  return G_SOURCE_CONTINUE;
}

gboolean
end_run (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

void
on_start (GMarkupParseContext *, const gchar *name, const gchar **, const gchar **,
          gpointer user_data, GError **)
{
  auto *depth = static_cast<int *> (user_data);
  if (*depth == 0 && strcmp (name, "Recording") != 0 && strcmp (name, "RecordingBlock") != 0)
    *depth = -1000;  // not one of the library's documents
  (*depth)++;
}

void
on_end (GMarkupParseContext *, const gchar *, gpointer user_data, GError **)
{
  (*static_cast<int *> (user_data))--;
}

// A complete metafile of the library's own: well-formed, one root element
// of its two kinds, closed.
bool
parses (const std::string &path)
{
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &text, &length, nullptr))
    return false;
  static const GMarkupParser parser = { on_start, on_end, nullptr, nullptr, nullptr };
  int depth = 0;
  GMarkupParseContext *context =
      g_markup_parse_context_new (&parser, (GMarkupParseFlags) 0, &depth, nullptr);
  bool ok = length > 0 && g_markup_parse_context_parse (context, text, length, nullptr)
            && g_markup_parse_context_end_parse (context, nullptr) && depth == 0;
  g_markup_parse_context_free (context);
  g_free (text);
  return ok;
}

// Every *.xml under @dir parses; *.temp files are counted.
void
scan_volume (const std::string &dir, gint64 *checked, gint64 *unparseable, gint64 *temporary)
{
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d == nullptr)
    return;
  while (const gchar *name = g_dir_read_name (d)) {
    std::string path = dir + "/" + name;
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)
        && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK)) {
      scan_volume (path, checked, unparseable, temporary);
    } else if (g_str_has_suffix (name, ".xml")) {
      (*checked)++;
      if (!parses (path)) {
        (*unparseable)++;
        fprintf (stderr, "tsan_stress: unparseable metafile %s\n", path.c_str ());
      }
    } else if (g_str_has_suffix (name, ".temp")) {
      (*temporary)++;
    }
  }
  g_dir_close (d);
}

// Self-checks of the build: "race" makes two threads write one counter
// unlocked (ThreadSanitizer must report it); "locked" makes them write it
// under a GMutex and hand a value over through a GCond (it must report
// nothing, which it does only when it sees GLib's ordering through the
// shim).
int shared_counter = 0;
GMutex self_check_lock;
GCond self_check_cond;
int handed_over = 0;
bool handed = false;

gpointer
count_unlocked (gpointer)
{
  for (int i = 0; i < 1000; i++)
    shared_counter++;
  return nullptr;
}

gpointer
count_locked (gpointer)
{
  for (int i = 0; i < 1000; i++) {
    g_mutex_lock (&self_check_lock);
    shared_counter++;
    g_mutex_unlock (&self_check_lock);
  }
  g_mutex_lock (&self_check_lock);
  while (!handed)
    g_cond_wait (&self_check_cond, &self_check_lock);
  g_mutex_unlock (&self_check_lock);
  return GINT_TO_POINTER (handed_over);
}

int
self_check (const char *kind)
{
  bool locked = strcmp (kind, "locked") == 0;
  GThreadFunc fn = locked ? count_locked : count_unlocked;
  GThread *a = g_thread_new ("self-check a", fn, nullptr);
  GThread *b = g_thread_new ("self-check b", fn, nullptr);
  if (locked) {
    handed_over = 42;  // written unlocked: the signal orders it
    g_mutex_lock (&self_check_lock);
    handed = true;
    g_cond_broadcast (&self_check_cond);
    g_mutex_unlock (&self_check_lock);
  }
  g_thread_join (a);
  g_thread_join (b);
  printf ("self-check %s done\n", kind);
  return 0;
}

}  // namespace

int
main (int argc, char **argv)
{
  gint seconds = 30;
  gchar *check = nullptr;
  GOptionEntry entries[] = {
    { "seconds", 0, 0, G_OPTION_ARG_INT, &seconds, "how long to run", "N" },
    { "self-check", 0, 0, G_OPTION_ARG_STRING, &check, "race or locked", "KIND" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *options = g_option_context_new ("- threads against each other");
  g_option_context_add_main_entries (options, entries, nullptr);
  if (!g_option_context_parse (options, &argc, &argv, nullptr))
    return 2;
  g_option_context_free (options);
  if (check != nullptr)
    return self_check (check);

  if (!rec_indexer_init ())
    return 1;
  TestVolume *volumes[] = { test_volume_new ("disk-a"), test_volume_new ("disk-b") };

  static char names[PRODUCERS][16];
  for (int i = 0; i < PRODUCERS; i++) {
    g_snprintf (names[i], sizeof names[i], "producer %d", i);
    producer_beats[i].name = names[i];
    producer_beats[i].beat ();
  }
  deleter_beat.name = "deleter";
  remover_beat.name = "removal waker";
  main_beat.name = "main loop";
  for (Heartbeat *b : { &deleter_beat, &remover_beat, &main_beat })
    b->beat ();

  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_timeout_add (100, main_beat_tick, nullptr);
  g_timeout_add_seconds (static_cast<guint> (seconds), end_run, loop);

  std::vector<GThread *> threads;
  for (int i = 0; i < PRODUCERS; i++)
    threads.push_back (g_thread_new (names[i], producer_main, GINT_TO_POINTER (i)));
  threads.push_back (g_thread_new ("deleter", deleter_main, nullptr));
  threads.push_back (g_thread_new ("removal waker", remover_main, nullptr));
  GThread *watchdog = g_thread_new ("watchdog", watchdog_main, nullptr);

  g_main_loop_run (loop);
  RecordingEntryCache *cache = rec_indexer_library_cache ();
  gint passes_run = g_atomic_int_get (&cache->removal_passes_done);
  gint busy_tries = g_atomic_int_get (&cache->removal_passes_skipped);
  gint64 longest_cached_ms = stop_measuring_cached () / 1000;
  mutex_lock (cache->lock);
  guint cached = g_hash_table_size (cache->recordings);
  mutex_unlock (cache->lock);
  // The watchdog keeps watching while the threads finish their step.
  main_beat.beat ();
  stopping.store (true);
  for (GThread *t : threads)
    g_thread_join (t);
  g_thread_join (watchdog);
  event_stand_in_flush ();
  rec_indexer_cleanup ();
  g_main_loop_unref (loop);

  gint64 checked = 0, unparseable = 0, temporary = 0, lost = 0, of_deleted = 0;
  for (const Written &w : written_files) {
    if (g_file_test (w.path.c_str (), G_FILE_TEST_EXISTS))
      continue;
    if (deleted_ids.count (w.recording_id) != 0) {
      of_deleted++;
    } else {
      lost++;
      fprintf (stderr, "tsan_stress: lost metafile %s\n", w.path.c_str ());
    }
  }
  for (TestVolume *v : volumes)
    scan_volume (test_volume_mount_path (v), &checked, &unparseable, &temporary);
  printf ("recordings %" G_GINT64_FORMAT " blocks %" G_GINT64_FORMAT " deletions %" G_GINT64_FORMAT
          " lookups %" G_GINT64_FORMAT " passes %" G_GINT64_FORMAT " metafiles %" G_GINT64_FORMAT
          " lost %" G_GINT64_FORMAT " unparseable %" G_GINT64_FORMAT " temporary %" G_GINT64_FORMAT
          " unwritten-of-deleted %" G_GINT64_FORMAT " passes-run %d cached-at-end %u"
          " longest-cached-ms %" G_GINT64_FORMAT " busy-tries %d\n",
          recordings.load (), blocks.load (), deletions.load (), lookups.load (), passes.load (),
          checked, lost, unparseable, temporary, of_deleted, passes_run, cached, longest_cached_ms,
          busy_tries);
  for (TestVolume *v : volumes)
    test_volume_free (v);
  return 0;
}
