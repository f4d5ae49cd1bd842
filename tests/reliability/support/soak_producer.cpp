// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera of the soak: records several recordings at once through the
// public API only, as firmware would, until it is killed or told to end.
//   reliability-soak-producer --storage-id ID --log FILE [--recordings N]
//       [--block-ms MS] [--rate BYTES_PER_S] [--seed N]
// Each recording thread opens a recording, writes a few blocks (the media
// file grows in steps of a tenth of a second at --rate), stops it and
// opens the next. A recording told to stop (a pulled, full or read-only
// card) ends at once; the thread waits until the volume is writable again.
// The volume is announced by the storage daemon, not by this program.
// With --log, every step the library reported done is appended as a line
// (one write(2) each, so a kill loses no line):
//   start <recording> <pid>        a recording was opened
//   block <recording> <block id>   a block was made
//   finished <recording> <block>   its stop time was set and written
//   stopped <recording>            the recording's stop time was written
// SIGTERM or SIGINT: every thread ends its block and recording, then the
// program exits 0.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "entry_recording_id.h"
#include "program_main.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"

namespace {

constexpr gint64 STEP_US = 100 * 1000;
constexpr int FEWEST_BLOCKS = 2;
constexpr int MOST_BLOCKS = 6;

struct Options {
  gchar *storage_id = nullptr;
  gchar *log = nullptr;
  gint recordings = 6;
  gint block_ms = 4000;
  gint rate = 160000;
  gint seed = 1;
};

Options options;
int log_fd = -1;

void
log_line (const std::string &line)
{
  if (log_fd < 0)
    return;
  const std::string text = line + "\n";
  // One write per line: O_APPEND keeps the threads' lines whole.
  if (write (log_fd, text.data (), text.size ()) != (ssize_t) text.size ())
    g_printerr ("reliability-soak-producer: log write failed\n");
}

GTimeVal
now ()
{
  GTimeVal t;
  g_get_current_time (&t);
  return t;
}

// Set from the library's threads when the recording must stop.
struct StopFlag {
  std::atomic<bool> raised{ false };
};

void
on_stop (RecordingEntry *, const gchar *, gpointer data)
{
  static_cast<StopFlag *> (data)->raised = true;
}

bool
must_stop (const StopFlag &flag)
{
  return flag.raised || program_quitting;
}

// Writes the block's media for --block-ms, a step at a time; false when a
// write failed (the card went). The first step is written before the stop
// flag is looked at, as a muxer writes its header when it opens the file:
// a stop (or SIGTERM) that came while the block was being made must not
// leave a finished block with an empty media file.
bool
write_media (const std::string &path, const StopFlag &flag)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const std::string chunk ((gsize) options.rate * STEP_US / G_USEC_PER_SEC, 'v');
  const gint64 end = g_get_monotonic_time () + (gint64) options.block_ms * 1000;
  bool ok = write (fd, chunk.data (), chunk.size ()) == (ssize_t) chunk.size ();
  while (ok && g_get_monotonic_time () < end && !must_stop (flag)) {
    g_usleep (STEP_US);
    ok = write (fd, chunk.data (), chunk.size ()) == (ssize_t) chunk.size ();
  }
  close (fd);
  return ok;
}

// A block from @start (the recording's start, then the previous block's
// stop: a camera's blocks follow each other without a gap); @start moves
// to its stop.
void
record_block (RecordingEntry *entry, const std::string &recording, const StopFlag &flag,
              GTimeVal *start_at, bool *card_failed)
{
  GTimeVal start = *start_at;
  gchar *block = rec_indexer_get_new_recording_block (entry, &start);
  if (block == nullptr) {
    *card_failed = true;
    return;
  }
  log_line ("block " + recording + " " + block);
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block);
  const bool written = stem != nullptr && write_media (std::string (stem) + ".mkv", flag);
  g_free (stem);
  GTimeVal stop = now ();
  *start_at = stop;
  if (rec_indexer_set_recording_block_stop_time (entry, block, &stop))
    log_line (std::string ("finished ") + recording + " " + block);
  else
    *card_failed = true;
  if (!written)
    *card_failed = true;
  g_free (block);
}

void
record_one (GRand *rand)
{
  GTimeVal start = now ();
  RecordingEntry *entry = rec_indexer_new_recording (nullptr, options.storage_id, &start);
  if (entry == nullptr) {
    g_usleep (200 * 1000);
    return;
  }
  const std::string recording = recording_id_of (entry);
  StopFlag flag;
  gulong handler =
      rec_indexer_add_recording_entry_stop_recording_callback (entry, on_stop, &flag, nullptr);
  rec_indexer_add_trigger_data (entry, "continuous", "soak", "schedule");
  log_line ("start " + recording + " " + std::to_string (getpid ()));
  const int blocks = g_rand_int_range (rand, FEWEST_BLOCKS, MOST_BLOCKS + 1);
  bool card_failed = false;
  GTimeVal at = start;
  for (int b = 0; b < blocks && !card_failed && !must_stop (flag); b++)
    record_block (entry, recording, flag, &at, &card_failed);
  GTimeVal stop = at;
  if (rec_indexer_set_recording_stop_time (entry, &stop))
    log_line ("stopped " + recording);
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, handler);
  g_object_unref (entry);
}

gpointer
run_recorder (gpointer data)
{
  GRand *rand = g_rand_new_with_seed ((guint32) GPOINTER_TO_INT (data));
  while (!program_quitting) {
    if (!rec_indexer_is_writable (options.storage_id)) {
      g_usleep (100 * 1000);
      continue;
    }
    record_one (rand);
  }
  g_rand_free (rand);
  return nullptr;
}

bool
parse_options (int argc, char **argv)
{
  GOptionEntry entries[] = {
    { "storage-id", 0, 0, G_OPTION_ARG_STRING, &options.storage_id, "Storage id of the volume",
      "ID" },
    { "log", 0, 0, G_OPTION_ARG_FILENAME, &options.log, "Lines of the steps done", "FILE" },
    { "recordings", 0, 0, G_OPTION_ARG_INT, &options.recordings, "Recordings at once", "N" },
    { "block-ms", 0, 0, G_OPTION_ARG_INT, &options.block_ms, "Length of a block", "MS" },
    { "rate", 0, 0, G_OPTION_ARG_INT, &options.rate, "Media bytes per second and recording",
      "BYTES" },
    { "seed", 0, 0, G_OPTION_ARG_INT, &options.seed, "Seed of the block counts", "N" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  if (!program_options_parse (&argc, &argv, "reliability-soak-producer",
                              "- record like a camera until killed", entries))
    return false;
  if (options.storage_id == nullptr || options.recordings < 1 || options.block_ms < 100
      || options.rate < 10) {
    g_printerr ("reliability-soak-producer: --storage-id is needed, --recordings >= 1, "
                "--block-ms >= 100, --rate >= 10\n");
    return false;
  }
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  if (!parse_options (argc, argv))
    return 2;
  // Before anything else: a SIGTERM that comes while the library starts
  // ends the program as cleanly as one that comes later.
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  program_quit_on_signals (loop);
  if (options.log != nullptr)
    log_fd = open (options.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (!rec_indexer_init ()) {
    g_printerr ("reliability-soak-producer: the library did not start\n");
    return 1;
  }
  std::vector<GThread *> threads;
  for (gint i = 0; i < options.recordings; i++)
    threads.push_back (
        g_thread_new ("recorder", run_recorder, GINT_TO_POINTER (options.seed * 97 + i)));
  g_main_loop_run (loop);
  for (GThread *t : threads)
    g_thread_join (t);
  g_main_loop_unref (loop);
  rec_indexer_cleanup ();
  if (log_fd >= 0)
    close (log_fd);
  return 0;
}
