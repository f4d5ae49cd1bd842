// SPDX-License-Identifier: LGPL-2.1-or-later
// The soak's reader: walks recordings from their start and asks their
// sizes, through the library and so through the service, all the time.
//   reliability-soak-reader --storage-id ID --producer-log FILE --out FILE
// The recordings are the ones the producer's log names ("start" lines),
// the newest first. A walk from a recording's start that finds no block
// while the service lists blocks for it (asked again, to step over a
// deletion or a new block in between) is counted as empty. --out is
// rewritten every second with one line of key=value counts; SIGTERM or
// SIGINT ends the reader (exit 0).
#include <glib.h>

#include <atomic>
#include <string>
#include <vector>

#include "program_main.h"
#include "rec_indexer.h"
#include "service_calls.h"

namespace {

// The newest recordings walked in each round.
constexpr gsize WALKED_PER_ROUND = 12;

struct Options {
  gchar *storage_id = nullptr;
  gchar *producer_log = nullptr;
  gchar *out = nullptr;
};

struct Counts {
  std::atomic<guint64> walks{ 0 }, steps{ 0 }, empty{ 0 }, sizes{ 0 }, size_failures{ 0 },
      lookups_failed{ 0 };
};

Options options;
Counts counts;

std::vector<std::string>
recordings_of_log ()
{
  std::vector<std::string> out;
  gchar *text = nullptr;
  if (!g_file_get_contents (options.producer_log, &text, nullptr, nullptr))
    return out;
  gchar **lines = g_strsplit (text, "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    if (!g_str_has_prefix (*l, "start "))
      continue;
    gchar **words = g_strsplit (*l, " ", -1);
    if (g_strv_length (words) == 3)
      out.emplace_back (words[1]);
    g_strfreev (words);
  }
  g_strfreev (lines);
  g_free (text);
  return out;
}

// The service's own answer: how many blocks it has for the recording (-1
// when it could not be asked).
int
service_blocks (const std::string &recording)
{
  return service_block_count (recording.c_str (), options.storage_id);
}

// Walks @entry from its start to its last block; the number of blocks.
guint
walk (RecordingEntry *entry)
{
  GTimeVal start, stop;
  if (!rec_indexer_get_start_stop_times (entry, &start, &stop))
    return 0;
  RecordingEntryBlockIter *iter =
      rec_indexer_recording_block_iter_new_by_absolute_time (entry, &start);
  if (iter == nullptr)
    return 0;
  guint blocks = 0;
  gint offset = 0;
  for (gchar *id = rec_indexer_recording_block_iter_block_id (entry, iter, &offset); id != nullptr;
       id = rec_indexer_recording_block_iter_block_id (entry, iter, &offset)) {
    g_free (id);
    blocks++;
    if (rec_indexer_recording_block_iter_is_last (entry, iter) || blocks > 10000)
      break;
    rec_indexer_recording_block_iter_next (entry, iter);
  }
  rec_indexer_recording_block_iter_free (entry, iter);
  return blocks;
}

void
size_of (RecordingEntry *entry, const std::string &recording)
{
  GTimeVal start, stop, now;
  g_get_current_time (&now);
  if (!rec_indexer_get_start_stop_times (entry, &start, &stop))
    return;
  gint64 size = -1;
  counts.sizes++;
  if (!rec_indexer_get_recording_estimated_size_by_range (options.storage_id, recording.c_str (),
                                                          &start, &now, &size)
      || size < 0)
    counts.size_failures++;
}

void
read_one (const std::string &recording)
{
  RecordingEntry *entry = rec_indexer_get_recording (recording.c_str (), options.storage_id);
  if (entry == nullptr) {
    counts.lookups_failed++;
    return;
  }
  counts.walks++;
  guint blocks = walk (entry);
  counts.steps += blocks;
  // Empty only when it stays so while the service keeps listing blocks.
  if (blocks == 0 && service_blocks (recording) > 0 && walk (entry) == 0
      && service_blocks (recording) > 0) {
    counts.empty++;
    g_printerr ("reliability-soak-reader: a walk from the start of '%s' found no block, the "
                "service lists %d\n",
                recording.c_str (), service_blocks (recording));
  }
  size_of (entry, recording);
  g_object_unref (entry);
}

void
write_counts ()
{
  gchar *line = g_strdup_printf (
      "walks=%" G_GUINT64_FORMAT " steps=%" G_GUINT64_FORMAT " empty=%" G_GUINT64_FORMAT
      " sizes=%" G_GUINT64_FORMAT " size_failures=%" G_GUINT64_FORMAT
      " lookups_failed=%" G_GUINT64_FORMAT "\n",
      counts.walks.load (), counts.steps.load (), counts.empty.load (), counts.sizes.load (),
      counts.size_failures.load (), counts.lookups_failed.load ());
  g_file_set_contents (options.out, line, -1, nullptr);
  g_free (line);
}

gpointer
run_reader (gpointer)
{
  while (!program_quitting) {
    std::vector<std::string> all = recordings_of_log ();
    gsize first = all.size () > WALKED_PER_ROUND ? all.size () - WALKED_PER_ROUND : 0;
    for (gsize i = all.size (); i > first && !program_quitting; i--)
      read_one (all[i - 1]);
    g_usleep (200 * 1000);
  }
  return nullptr;
}

gboolean
on_tick (gpointer)
{
  write_counts ();
  return G_SOURCE_CONTINUE;
}

bool
parse (int argc, char **argv)
{
  GOptionEntry entries[] = {
    { "storage-id", 0, 0, G_OPTION_ARG_STRING, &options.storage_id, "Storage id of the volume",
      "ID" },
    { "producer-log", 0, 0, G_OPTION_ARG_FILENAME, &options.producer_log, "The producer's log",
      "FILE" },
    { "out", 0, 0, G_OPTION_ARG_FILENAME, &options.out, "Where the counts go", "FILE" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  if (!program_options_parse (&argc, &argv, "reliability-soak-reader",
                              "- walk and size through the service", entries))
    return false;
  if (options.storage_id == nullptr || options.producer_log == nullptr || options.out == nullptr) {
    g_printerr ("reliability-soak-reader: --storage-id, --producer-log and --out are needed\n");
    return false;
  }
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  if (!parse (argc, argv))
    return 2;
  if (!rec_indexer_init ()) {
    g_printerr ("reliability-soak-reader: the library did not start\n");
    return 1;
  }
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  program_quit_on_signals (loop);
  g_timeout_add_seconds (1, on_tick, nullptr);
  GThread *reader = g_thread_new ("reader", run_reader, nullptr);
  g_main_loop_run (loop);
  g_thread_join (reader);
  write_counts ();
  g_main_loop_unref (loop);
  rec_indexer_cleanup ();
  return 0;
}
