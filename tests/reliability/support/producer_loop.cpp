// SPDX-License-Identifier: LGPL-2.1-or-later
// A producer that records and rewrites metafiles as fast as it can, for the
// crash campaigns: every thread opens recordings of its own on one volume,
// gives each its streams, a few blocks with stop times and a stop time,
// and starts the next, until the process is killed (or has made
// --recordings recordings per thread, then it ends cleanly).
//   reliability-producer --storage-id ID --mount DIR [--threads N]
//                        [--ready FILE] [--log FILE] [--recordings N]
// It announces DIR as the storage disk ID itself (the storage daemon's
// status event on the bus), creates --ready once the volume is writable,
// and, with --log, appends "ok <path>" for every metafile write the library
// reported done, and "seen <path>" for a new block's metafile found on the
// volume (the library does not say whether that write succeeded); each line
// is written with write(2) at once, so a kill loses none.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr_control.h>

#include "program_main.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "volume_fixture.h"

namespace {

constexpr guint READY_WAIT_MS = 10000;
constexpr int BLOCKS_PER_RECORDING = 3;

struct Options {
  gchar *storage_id = nullptr;
  gchar *mount = nullptr;
  gchar *ready = nullptr;
  gchar *log = nullptr;
  gint threads = 2;
  gint recordings = 0;
};

int log_fd = -1;

void
log_line (const gchar *kind, const gchar *path)
{
  if (log_fd < 0 || path == nullptr)
    return;
  std::string line = std::string (kind) + " " + path + "\n";
  // One write per line: O_APPEND keeps the threads' lines whole.
  if (write (log_fd, line.data (), line.size ()) != (ssize_t) line.size ())
    g_printerr ("reliability-producer: log write failed\n");
}

void
log_done (const gchar *path)
{
  log_line ("ok", path);
}

void
log_block (RecordingEntry *entry, const gchar *block_id)
{
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
  if (stem != nullptr) {
    gchar *path = g_strconcat (stem, ".xml", nullptr);
    log_done (path);
    g_free (path);
  }
  g_free (stem);
}

void
log_recording (RecordingEntry *entry)
{
  gchar *path = rec_indexer_get_recording_metafile_filename (entry);
  log_done (path);
  g_free (path);
}

GTimeVal
later (GTimeVal t, glong seconds)
{
  t.tv_sec += seconds;
  return t;
}

// One recording written through: start, streams, blocks, stop. Every call
// that the library reports done rewrites one metafile.
void
record_one (const Options &o, guint thread, guint64 serial)
{
  gchar *id = g_strdup_printf ("R%u_%u_%" G_GUINT64_FORMAT, (guint) getpid (), thread, serial);
  GTimeVal start;
  g_get_current_time (&start);
  RecordingEntry *entry = rec_indexer_new_recording (id, o.storage_id, &start);
  g_free (id);
  if (entry == nullptr)
    return;
  log_recording (entry);
  rec_indexer_add_source (entry, "camera 1 & <main>");
  rec_indexer_add_trigger_data (entry, "continuous", "always", "schedule");
  if (rec_indexer_add_video_stream_properties (entry, "h264", 1920, 1080, 30000, 1001))
    log_recording (entry);
  if (rec_indexer_add_audio_stream_properties (entry, "aac", 64000, 48000))
    log_recording (entry);
  for (int b = 0; b < BLOCKS_PER_RECORDING; b++) {
    GTimeVal block_start = later (start, b * 60);
    gchar *block = rec_indexer_get_new_recording_block (entry, &block_start);
    if (block == nullptr)
      continue;
    gchar *stem = rec_indexer_get_recording_block_filename (entry, block);
    std::string xml = stem != nullptr ? std::string (stem) + ".xml" : std::string ();
    g_free (stem);
    // A new block's metafile write may have failed on its way (after the
    // rename, before its directory was synced) without the block failing.
    if (!xml.empty () && g_file_test (xml.c_str (), G_FILE_TEST_EXISTS))
      log_line ("seen", xml.c_str ());
    GTimeVal block_stop = later (block_start, 59);
    if (rec_indexer_set_recording_block_stop_time (entry, block, &block_stop))
      log_block (entry, block);
    g_free (block);
  }
  GTimeVal stop = later (start, BLOCKS_PER_RECORDING * 60);
  if (rec_indexer_set_recording_stop_time (entry, &stop))
    log_recording (entry);
  g_object_unref (entry);
}

struct Worker {
  const Options *options;
  guint index;
};

gpointer
run_worker (gpointer data)
{
  auto *w = static_cast<Worker *> (data);
  for (guint64 serial = 0; w->options->recordings == 0 || serial < (guint64) w->options->recordings;
       serial++)
    record_one (*w->options, w->index, serial);
  return nullptr;
}

bool
wait_writable (const gchar *storage_id)
{
  gint64 deadline = g_get_monotonic_time () + READY_WAIT_MS * G_TIME_SPAN_MILLISECOND;
  while (!rec_indexer_is_writable (storage_id)) {
    if (g_get_monotonic_time () > deadline)
      return false;
    event_stand_in_flush ();
    storage_stand_in_wait_idle (100);
  }
  return true;
}

bool
parse_options (int argc, char **argv, Options &o)
{
  GOptionEntry entries[] = {
    { "storage-id", 0, 0, G_OPTION_ARG_STRING, &o.storage_id, "Storage id of the volume", "ID" },
    { "mount", 0, 0, G_OPTION_ARG_FILENAME, &o.mount, "Mount directory of the volume", "DIR" },
    { "threads", 0, 0, G_OPTION_ARG_INT, &o.threads, "Recording threads", "N" },
    { "ready", 0, 0, G_OPTION_ARG_FILENAME, &o.ready, "Made once the volume is writable", "FILE" },
    { "log", 0, 0, G_OPTION_ARG_FILENAME, &o.log, "Lines of the writes reported done", "FILE" },
    { "recordings", 0, 0, G_OPTION_ARG_INT, &o.recordings, "Per thread, then end (0: never)", "N" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  if (!program_options_parse (&argc, &argv, "reliability-producer",
                              "- record metafiles as fast as possible", entries))
    return false;
  if (o.storage_id == nullptr || o.mount == nullptr || o.threads < 1) {
    g_printerr ("reliability-producer: --storage-id and --mount are needed, --threads >= 1\n");
    return false;
  }
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  Options o;
  if (!parse_options (argc, argv, o))
    return 2;
  if (o.log != nullptr)
    log_fd = open (o.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  rec_indexer_init ();
  TestStorageStatus status = test_storage_status (o.storage_id, o.mount);
  test_send_storage_status (&status);
  if (!wait_writable (o.storage_id)) {
    g_printerr ("reliability-producer: volume %s at %s not writable within %u ms\n", o.storage_id,
                o.mount, READY_WAIT_MS);
    return 1;
  }
  if (o.ready != nullptr)
    g_file_set_contents (o.ready, "", 0, nullptr);

  std::vector<Worker> workers (o.threads);
  std::vector<GThread *> threads;
  for (gint i = 0; i < o.threads; i++) {
    workers[i] = Worker{ &o, (guint) i };
    threads.push_back (g_thread_new ("recorder", run_worker, &workers[i]));
  }
  for (GThread *t : threads)
    g_thread_join (t);
  rec_indexer_cleanup ();
  if (log_fd >= 0)
    close (log_fd);
  return 0;
}
