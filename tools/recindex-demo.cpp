// recindex-demo: the whole recording path of a producer, for real.
//
// Plays the device's storage daemon (announces a temporary directory as a
// volume on the event bus), runs a producer through the public API, then
// shows what the library produced: the files on the volume, the metafiles,
// the events on the bus, a storage loss reaching the producer, and a walk
// over a recording's blocks. Run it on a private bus:
//   tests/with-private-bus.sh build/tools/recindex-demo
#include <glib.h>
#include <glib/gstdio.h>

#include <eventlib.h>
#include <eventlib_control.h>
#include <rec_indexer.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

constexpr const char *kStorageId = "SD_DISK";

struct StorageDaemon {
  EventProducer *producer = nullptr;
  gint declaration = -1;

  StorageDaemon ()
  {
    producer = event_producer_new ("Demo storage daemon");
    EventDeclaration *d = event_declaration_new (1);
    declaration = event_producer_declare (producer, d);
    event_declaration_free (d);
  }
  ~StorageDaemon () { event_producer_free (producer); }

  void send (const std::vector<std::pair<const char *, std::string>> &values,
             const char *user_data = nullptr)
  {
    Event *event = event_producer_prepare_event (producer, declaration);
    for (const auto &[key, value] : values)
      event_set_value (event, key, value.c_str ());
    if (user_data != nullptr)
      event_set_user_data (event, user_data);
    event_producer_send_event_async (producer, event);
    event_free (event);
  }

  void storage_status (const std::string &mount, bool full)
  {
    send ({ { "Category", "Storage" },
            { "EventName", "StorageStatus" },
            { "DiskID", kStorageId },
            { "DiskMountPoint", mount },
            { "DiskAvailable", "Yes" },
            { "DiskRemoved", "No" },
            { "DiskFull", full ? "Yes" : "No" },
            { "DiskLocked", "No" },
            { "DiskReadOnly", "No" },
            { "DiskStorageDisk", "Yes" } });
  }

  void indexer_active ()
  {
    send ({ { "topic0", "Indexer" }, { "topic1", "Status" }, { "status", "Active" } },
          kStorageId);
  }
};

bool
wait_until (bool (*condition) (), guint timeout_ms)
{
  gint64 end = g_get_monotonic_time () + timeout_ms * 1000;
  while (!condition ()) {
    if (g_get_monotonic_time () > end)
      return false;
    g_usleep (5000);
  }
  return true;
}

struct StopSeen {
  GMutex lock;
  GCond cond;
  std::vector<std::string> reasons;
};

void
on_stop_recording (RecordingEntry *entry, const gchar *reason, gpointer user_data)
{
  auto *seen = static_cast<StopSeen *> (user_data);
  gchar *id = nullptr;
  g_object_get (entry, "recording_id", &id, nullptr);
  g_mutex_lock (&seen->lock);
  seen->reasons.push_back (std::string (id ? id : "?") + ": " + reason);
  g_cond_broadcast (&seen->cond);
  g_mutex_unlock (&seen->lock);
  g_free (id);
}

void
on_storage_full (VolumeManager *, const gchar *storage_id, gboolean value, gpointer)
{
  g_print ("  producer: \"full_changed\" for %s: %s\n", storage_id, value ? "TRUE" : "FALSE");
}

GTimeVal
seconds_after (GTimeVal t, glong seconds)
{
  t.tv_sec += seconds;
  return t;
}

// Writes @size bytes as the block's media file, as a producer would.
void
write_media_file (RecordingEntry *entry, const gchar *block_id, gsize size)
{
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
  if (stem == nullptr)
    return;
  std::string path = std::string (stem) + ".mkv";
  std::string data (size, '\x1a');
  g_file_set_contents (path.c_str (), data.data (), (gssize) data.size (), nullptr);
  g_free (stem);
}

// One recording with @n_blocks contiguous one-minute blocks.
RecordingEntry *
record (const char *group_id, GTimeVal start, int n_blocks, const char *trigger)
{
  RecordingEntry *entry = group_id != nullptr
                              ? rec_indexer_new_recording_with_group (group_id, nullptr, kStorageId, &start)
                              : rec_indexer_new_recording (nullptr, kStorageId, &start);
  if (entry == nullptr) {
    g_printerr ("could not create a recording on %s\n", kStorageId);
    return nullptr;
  }
  rec_indexer_add_source (entry, "Camera1");
  rec_indexer_add_trigger_data (entry, "Motion", trigger, "Event");
  rec_indexer_add_video_stream_properties (entry, "H264", 1920, 1080, 30000, 1001);
  rec_indexer_add_audio_stream_properties (entry, "AAC", 64000, 48000);
  for (int i = 0; i < n_blocks; i++) {
    GTimeVal block_start = seconds_after (start, 60 * i);
    GTimeVal block_stop = seconds_after (start, 60 * (i + 1));
    gchar *block_id = rec_indexer_get_new_recording_block (entry, &block_start);
    if (block_id == nullptr)
      continue;
    write_media_file (entry, block_id, 65536 * (gsize) (i + 1));
    rec_indexer_set_recording_block_stop_time (entry, block_id, &block_stop);
    g_free (block_id);
  }
  GTimeVal stop = seconds_after (start, 60 * n_blocks);
  rec_indexer_set_recording_stop_time (entry, &stop);
  return entry;
}

void
print_tree (const std::string &dir, const std::string &indent, std::vector<std::string> &metafiles)
{
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d == nullptr)
    return;
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name (d))
    names.emplace_back (name);
  g_dir_close (d);
  std::sort (names.begin (), names.end ());
  for (const auto &name : names) {
    std::string path = dir + "/" + name;
    GStatBuf st;
    if (g_stat (path.c_str (), &st) != 0)
      continue;
    if (S_ISDIR (st.st_mode)) {
      g_print ("%s%s/\n", indent.c_str (), name.c_str ());
      print_tree (path, indent + "    ", metafiles);
    } else {
      g_print ("%s%s  (%lld bytes)\n", indent.c_str (), name.c_str (), (long long) st.st_size);
      if (g_str_has_suffix (name.c_str (), ".xml"))
        metafiles.push_back (path);
    }
  }
}

void
print_events (EventRecorder *recorder)
{
  for (guint i = 0; i < event_recorder_count (recorder); i++) {
    gchar **keys = event_recorder_get_keys (recorder, i);
    g_print ("  %2u %s\n", i + 1, event_recorder_get_value (recorder, i, "EventName"));
    for (gchar **k = keys; k && *k; k++) {
      if (g_str_equal (*k, "Category") || g_str_equal (*k, "EventName") ||
          g_str_equal (*k, "topic0") || g_str_equal (*k, "topic1"))
        continue;
      gchar *value = g_strescape (event_recorder_get_value (recorder, i, *k), nullptr);
      g_print ("       %s = \"%s\"\n", *k, value);
      g_free (value);
    }
    g_strfreev (keys);
  }
}

void
walk (RecordingEntry *entry)
{
  GTimeVal start;
  if (!rec_indexer_get_start_stop_times (entry, &start, nullptr))
    return;
  GTimeVal from = seconds_after (start, 30);
  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time (entry, &from);
  gint offset = 0;
  gchar *block_id;
  while ((block_id = rec_indexer_recording_block_iter_block_id (entry, iter, &offset)) != nullptr) {
    GTimeVal bstart, bstop;
    rec_indexer_get_recording_block_times (entry, block_id, &bstart, &bstop);
    gchar *a = g_time_val_to_iso8601 (&bstart);
    gchar *b = rec_indexer_valid_time (bstop) ? g_time_val_to_iso8601 (&bstop) : g_strdup ("-");
    g_print ("  %s  %s .. %s  offset %d us\n", block_id, a, b, offset);
    g_free (a);
    g_free (b);
    g_free (block_id);
    rec_indexer_recording_block_iter_next (entry, iter);
  }
  rec_indexer_recording_block_iter_free (entry, iter);
}

std::string g_mount;

bool
volume_listed ()
{
  gchar *path = rec_indexer_get_mount_path (kStorageId);
  bool listed = path != nullptr;
  g_free (path);
  return listed;
}

bool
volume_database_ready ()
{
  return rec_indexer_database_ready (kStorageId);
}

void
remove_tree (const std::string &dir)
{
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d != nullptr) {
    while (const gchar *name = g_dir_read_name (d)) {
      std::string path = dir + "/" + name;
      if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR))
        remove_tree (path);
      else
        g_unlink (path.c_str ());
    }
    g_dir_close (d);
  }
  g_rmdir (dir.c_str ());
}

} // namespace

int
main ()
{
  gchar *tmp = g_dir_make_tmp ("recindex-demo-XXXXXX", nullptr);
  if (tmp == nullptr) {
    g_printerr ("recindex-demo: cannot make a temporary volume\n");
    return 1;
  }
  g_mount = tmp;
  g_free (tmp);

  EventRecorder *recording_events = event_recorder_new ("Category", "Recording", nullptr);

  g_print ("== rec_indexer_init\n");
  if (!rec_indexer_init ()) {
    g_printerr ("recindex-demo: rec_indexer_init failed\n");
    return 1;
  }

  g_print ("== storage daemon: %s is available at %s\n", kStorageId, g_mount.c_str ());
  StorageDaemon daemon;
  daemon.storage_status (g_mount, false);
  daemon.indexer_active ();
  if (!wait_until (volume_listed, 5000) || !wait_until (volume_database_ready, 5000)) {
    g_printerr ("recindex-demo: the volume was not announced\n");
    return 1;
  }
  g_print ("  writable: %s, database ready: %s\n",
           rec_indexer_is_writable (kStorageId) ? "yes" : "no",
           rec_indexer_database_ready (kStorageId) ? "yes" : "no");

  g_print ("== producer: two recordings, one in group GROUP_1\n");
  gulong full_handler = rec_indexer_add_storage_full_callback (on_storage_full, nullptr);
  StopSeen seen;
  g_mutex_init (&seen.lock);
  g_cond_init (&seen.cond);

  GTimeVal now;
  g_get_current_time (&now);
  now.tv_usec = 0;
  RecordingEntry *first = record (nullptr, seconds_after (now, -600), 3, "Door");
  RecordingEntry *second = record ("GROUP_1", seconds_after (now, -300), 2, "Window");
  if (first == nullptr || second == nullptr)
    return 1;
  gulong stop_handler = rec_indexer_add_recording_entry_stop_recording_callback (
      first, on_stop_recording, &seen, nullptr);

  if (!event_recorder_wait (recording_events, 20, 5000))
    g_printerr ("recindex-demo: fewer events than expected arrived\n");

  g_print ("\n== the volume\n%s/\n", g_mount.c_str ());
  std::vector<std::string> metafiles;
  print_tree (g_mount, "    ", metafiles);

  g_print ("\n== the metafiles\n");
  for (const auto &path : metafiles) {
    gchar *content = nullptr;
    if (g_file_get_contents (path.c_str (), &content, nullptr, nullptr))
      g_print ("%s\n  %s\n", path.c_str () + g_mount.size () + 1, content);
    g_free (content);
  }

  g_print ("\n== the recording events on the bus, in order\n");
  print_events (recording_events);

  g_print ("\n== storage daemon: %s is full\n", kStorageId);
  daemon.storage_status (g_mount, true);
  g_mutex_lock (&seen.lock);
  gint64 end = g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND;
  while (seen.reasons.empty () && g_cond_wait_until (&seen.cond, &seen.lock, end))
    ;
  for (const auto &reason : seen.reasons)
    g_print ("  producer: \"stop_recording\" %s\n", reason.c_str ());
  if (seen.reasons.empty ())
    g_print ("  producer: no \"stop_recording\" arrived\n");
  g_mutex_unlock (&seen.lock);

  g_print ("\n== walking the first recording from 30 s after its start\n");
  walk (first);

  rec_indexer_remove_recording_entry_stop_recording_callback (first, stop_handler);
  rec_indexer_remove_storage_callback (full_handler);
  g_object_unref (first);
  g_object_unref (second);
  event_recorder_free (recording_events);
  g_print ("\n== rec_indexer_cleanup\n");
  rec_indexer_cleanup ();
  remove_tree (g_mount);
  g_mutex_clear (&seen.lock);
  g_cond_clear (&seen.cond);
  return 0;
}

G_GNUC_END_IGNORE_DEPRECATIONS
