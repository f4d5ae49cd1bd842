// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-demo: the whole recording system, for real, as separate
// processes on one bus.
//
// Starts the processes in the order a device does, none announcing
// anything by hand: recindex-storaged (the storage daemon stand-in, on two
// tmpfs volumes it mounts when run as root, on two plain directories it
// takes as always mounted otherwise), recindex-indexerd, which learns the
// volumes from the storage daemon's state, then this program again as a
// producer and a reader. The producer finds the volume usable and its
// database ready from the states it receives at rec_indexer_init, records
// through the public API and shows what the library produced: the files
// on the volume, the metafiles, the events on the bus, a full card (as
// root: a file fills the tmpfs under the storage daemon's floor) reaching
// the producer and a walk over a recording's blocks. The reader, a process that never
// saw those recordings, finds them through the indexer service: the
// recording, its blocks, its estimated size and a recording group's time
// line. Then the retention story: a second volume, which the service
// takes to hold eight blocks (a space budget in its configuration, so no
// real disk has to fill), is filled by a third process; the service
// deletes the oldest blocks, the producer's library applies the deletion
// events and the recording goes on; recindex-volume writes the volume's
// time line as SVG and its path is printed; recindex-search shows the
// service's recording search of it. Last the service is stopped
// and says "Paused". Run it on a private bus:
//   tests/with-private-bus.sh build/tools/recindex-demo
// With --keep the volumes are plain directories left behind afterwards
// (under $RECINDEX_DEMO_OUT, else the current directory) for
// recindex-volume ls, verify and timeline.
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <eventlib.h>
#include <eventlib_control.h>
#include <rec_indexer.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char *kStorageId = "SD_DISK";
constexpr const char *kGroupId = "GROUP_1";
// The volume of the retention story: the service takes it to hold
// kSmallBudget bytes only (a space budget in its configuration), so a
// few blocks fill it.
constexpr const char *kSmallStorageId = "SD_SMALL";
// 557056 bytes: eight times 69632, which is the 65536 media bytes of one block plus 4096 on top.
// run_demo writes this number into the service's configuration, so both sides work from the same
// value.
constexpr guint64 kSmallBudget = 8 * (65536 + 4096);
constexpr gsize kSmallBlockBytes = 65536;

// Below this the storage daemon says "DiskFull", above the second again
// not full; the tmpfs volumes are much larger.
constexpr guint64 kFullBelow = 4 << 20;
constexpr guint64 kNotFullAbove = 8 << 20;
constexpr const char *kTmpfsSize = "size=64m";

// Polls every 5 ms until the condition holds or the time is up. The condition is tested before the
// clock, so one that already holds succeeds at once. It is a plain function pointer without an
// argument, which is why the conditions below read constants or globals.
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

// Shared between on_stop_recording, which appends, and the producer functions, which wait and
// print. Reasons may be touched only with the lock held, and the struct must outlive the handler
// registered with it.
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
  // The text is built into an own string, so nothing in the list points into the entry or the
  // reason once the handler has returned.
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

// The mount point without a trailing slash. Printed paths drop it by skipping its length plus one:
// with "/tmp/x/volume", 13 characters, the text starts at character 14, just after the slash.
std::string g_mount;

// A file takes the card's space down to under the storage daemon's floor:
// the daemon says "DiskFull", the producer's recordings are told to stop;
// the file goes and the card is announced not full again.
void
fill_until_stopped (StopSeen &seen)
{
  std::string filler = g_mount + "/filler";
  struct statvfs fs;
  guint64 free_bytes =
      statvfs (g_mount.c_str (), &fs) == 0 ? (guint64) fs.f_bavail * fs.f_frsize : 0;
  g_print ("\n== a file fills %s (%" G_GUINT64_FORMAT " bytes free) under %" G_GUINT64_FORMAT
           " bytes\n",
           kStorageId, free_bytes, kFullBelow);
  int fd = open (filler.c_str (), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || free_bytes <= kFullBelow / 2
      || posix_fallocate (fd, 0, (off_t) (free_bytes - kFullBelow / 2)) != 0)
    g_printerr ("recindex-demo: could not fill %s\n", g_mount.c_str ());
  if (fd >= 0)
    close (fd);
  g_mutex_lock (&seen.lock);
  gint64 end = g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND;
  while (seen.reasons.empty () && g_cond_wait_until (&seen.cond, &seen.lock, end))
    ;
  for (const auto &reason : seen.reasons)
    g_print ("  producer: \"stop_recording\" %s\n", reason.c_str ());
  if (seen.reasons.empty ())
    g_print ("  producer: no \"stop_recording\" arrived\n");
  g_mutex_unlock (&seen.lock);
  g_unlink (filler.c_str ());
  if (!wait_until ([] { return rec_indexer_is_writable (kStorageId) != FALSE; }, 5000))
    g_printerr ("recindex-demo: %s was not announced writable again\n", kStorageId);
}

// Takes the time by value, so the caller's copy is unchanged. Only whole seconds move; negative
// values go back in time.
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
  // A null name means there is nowhere to write, and the block is left without a media file.
  // Otherwise the string is owned here, and the file name is this stem plus the extension.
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
  RecordingEntry *entry =
      group_id != nullptr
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

// Walks the directory depth first, printing as it goes, and gathers the path of each .xml file in
// metafiles, so that run_producer can show their contents without a second walk.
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
  // g_dir_read_name gives names in no defined order; sorting makes the listing the same for the
  // same tree.
  std::sort (names.begin (), names.end ());
  for (const auto &name : names) {
    std::string path = dir + "/" + name;
    // An entry that vanished between the reading and this call is left out rather than ending the
    // listing.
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
      if (g_str_equal (*k, "Category") || g_str_equal (*k, "EventName")
          || g_str_equal (*k, "topic0") || g_str_equal (*k, "topic1"))
        continue;
      gchar *value = g_strescape (event_recorder_get_value (recorder, i, *k), nullptr);
      g_print ("       %s = \"%s\"\n", *k, value);
      g_free (value);
    }
    g_strfreev (keys);
  }
}

void
walk_from (RecordingEntry *entry, GTimeVal from)
{
  RecordingEntryBlockIter *iter =
      rec_indexer_recording_block_iter_new_by_absolute_time (entry, &from);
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

// Starts 30 s into the recording. The first block from record() lasts 60 s, so the walk begins
// inside it and not on its edge.
void
walk (RecordingEntry *entry)
{
  GTimeVal start;
  if (!rec_indexer_get_start_stop_times (entry, &start, nullptr))
    return;
  walk_from (entry, seconds_after (start, 30));
}

std::string
time_text (GTimeVal t)
{
  // Checked before the conversion because an unset time has no meaningful ISO text, and a null
  // result could not be turned into a std::string.
  if (!rec_indexer_valid_time (t))
    return "-";
  gchar *text = g_time_val_to_iso8601 (&t);
  std::string s (text);
  g_free (text);
  return s;
}

// Set by run_producer once both recordings exist and read by indexer_has_everything, which cannot
// take an argument because wait_until calls it.
std::string g_last_recording;

// The recording's record in the service, as texts; empty when unknown.
std::vector<std::string>
indexer_record (const std::string &recording_id)
{
  std::vector<std::string> texts;
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr)
    return texts;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "com.velk.Indexer", "/com/velk/Indexer/Db", "com.velk.Indexer.Db",
      "GetRecordingInformation", g_variant_new ("(ss)", recording_id.c_str (), kStorageId), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) {
    for (gsize i = 0; i < g_variant_n_children (reply); i++) {
      GVariant *child = g_variant_get_child_value (reply, i);
      texts.emplace_back (g_variant_is_of_type (child, G_VARIANT_TYPE_STRING)
                              ? g_variant_get_string (child, nullptr)
                              : "");
      g_variant_unref (child);
    }
    g_variant_unref (reply);
  }
  g_object_unref (bus);
  return texts;
}

// The last recording made has its stop time in the service.
bool
indexer_has_everything ()
{
  // The stop time is read from the third text. No bus, a failed call, a short reply and an empty
  // stop time all count as not yet, and wait_until simply asks again.
  std::vector<std::string> record = indexer_record (g_last_recording);
  return record.size () > 2 && !record[2].empty ();
}

// Only the first recording's id has to travel between the processes. The reader finds the second
// one through its group, whose id is a constant both know.
void
save_ids (const char *path, RecordingEntry *first)
{
  gchar *id = nullptr;
  g_object_get (first, "recording_id", &id, nullptr);
  GKeyFile *ids = g_key_file_new ();
  g_key_file_set_string (ids, "demo", "recording", id);
  g_key_file_save_to_file (ids, path, nullptr);
  g_key_file_free (ids);
  g_free (id);
}

void
print_recording (RecordingEntry *entry)
{
  gchar *id = nullptr, *storage = nullptr, *trigger = nullptr;
  g_object_get (entry, "recording_id", &id, "storage_id", &storage, "trigger_name", &trigger,
                nullptr);
  GTimeVal start, stop;
  rec_indexer_get_start_stop_times (entry, &start, &stop);
  gchar *metafile = rec_indexer_get_recording_metafile_filename (entry);
  g_print ("  found through the indexer: %s on %s, trigger \"%s\"\n", id, storage, trigger);
  g_print ("  %s .. %s\n", time_text (start).c_str (), time_text (stop).c_str ());
  g_print ("  metafile %s\n", metafile != nullptr ? metafile + g_mount.size () + 1 : "-");
  g_free (metafile);
  g_free (trigger);
  g_free (storage);
  g_free (id);
}

// The group's relative time line counts its blocks only: the gap between
// its members does not count.
void
print_group_time_line (RecordingEntry *group)
{
  GTimeVal start, stop;
  rec_indexer_get_start_stop_times (group, &start, &stop);
  g_print ("  %s .. %s\n", time_text (start).c_str (), time_text (stop).c_str ());
  GTimeVal from = seconds_after (start, 30), to = seconds_after (start, 90);
  GTimeVal rel_from, rel_to, back_from, back_to;
  GError *error = nullptr;
  if (!rec_indexer_recording_entry_convert_range_from_utc (group, from, to, &rel_from, &rel_to,
                                                           &error)) {
    g_print ("  conversion failed: %s\n", error->message);
    g_error_free (error);
    return;
  }
  g_print ("  UTC %s .. %s is %ld.%06ld s .. %ld.%06ld s on the group's time line\n",
           time_text (from).c_str (), time_text (to).c_str (), (long) rel_from.tv_sec,
           (long) rel_from.tv_usec, (long) rel_to.tv_sec, (long) rel_to.tv_usec);
  if (rec_indexer_recording_entry_convert_range_to_utc (group, rel_from, rel_to, &back_from,
                                                        &back_to, &error)) {
    g_print ("  and back: %s .. %s\n", time_text (back_from).c_str (),
             time_text (back_to).c_str ());
  } else {
    g_print ("  back conversion failed: %s\n", error->message);
    g_error_free (error);
  }
}

// True once the library in this process knows a mount path for the volume, which shows that the
// storage event has arrived. It says nothing yet about the service's database.
bool
volume_listed ()
{
  gchar *path = rec_indexer_get_mount_path (kStorageId);
  bool listed = path != nullptr;
  g_free (path);
  return listed;
}

// The second half of the wait: the volume can be listed while the service is still opening its
// database.
bool
volume_database_ready ()
{
  return rec_indexer_database_ready (kStorageId);
}

// Children go before their directory because g_rmdir removes only empty ones. A directory that
// cannot be opened falls through to g_rmdir, and failures are not reported.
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

// The producer process: the storage daemon's announcement, two
// recordings, what they left on the volume and the bus, a full volume.
// The ids go to @ids_path for the reader.
int
run_producer (const char *mount, const char *ids_path, bool can_fill)
{
  g_mount = mount;
  EventRecorder *recording_events = event_recorder_new ("Category", "Recording", nullptr);

  g_print ("== producer: rec_indexer_init\n");
  if (!rec_indexer_init ()) {
    g_printerr ("recindex-demo: rec_indexer_init failed\n");
    return 1;
  }

  // Nothing is announced to this process: the storage daemon's and the
  // service's states arrive with its subscriptions.
  if (!wait_until (volume_listed, 5000) || !wait_until (volume_database_ready, 10000)) {
    g_printerr ("recindex-demo: the volume was not announced ready by the indexer service\n");
    return 1;
  }
  g_print ("  writable: %s, database ready (said recindex-indexerd): %s\n",
           rec_indexer_is_writable (kStorageId) ? "yes" : "no",
           rec_indexer_database_ready (kStorageId) ? "yes" : "no");

  g_print ("== producer: two recordings, one in group %s\n", kGroupId);
  gulong full_handler = rec_indexer_add_storage_full_callback (on_storage_full, nullptr);
  StopSeen seen;
  g_mutex_init (&seen.lock);
  g_cond_init (&seen.cond);

  GTimeVal now;
  g_get_current_time (&now);
  now.tv_usec = 0;
  RecordingEntry *first = record (nullptr, seconds_after (now, -600), 3, "Door");
  RecordingEntry *second = record (kGroupId, seconds_after (now, -300), 2, "Window");
  if (first == nullptr || second == nullptr)
    return 1;
  gchar *second_id = nullptr;
  g_object_get (second, "recording_id", &second_id, nullptr);
  g_last_recording = second_id != nullptr ? second_id : "";
  g_free (second_id);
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

  if (can_fill)
    fill_until_stopped (seen);
  else
    g_print ("\n== (not root: the volume is a plain directory, it cannot be filled)\n");

  g_print ("\n== walking the first recording from 30 s after its start\n");
  walk (first);

  save_ids (ids_path, first);
  // The reader must not come before the service has seen the end of the
  // recordings: the events are on their way on the bus.
  if (!wait_until (indexer_has_everything, 10000))
    g_printerr ("recindex-demo: the indexer service did not index the recordings in time\n");

  rec_indexer_remove_recording_entry_stop_recording_callback (first, stop_handler);
  rec_indexer_remove_storage_callback (full_handler);
  g_object_unref (first);
  g_object_unref (second);
  event_recorder_free (recording_events);
  g_print ("\n== producer: rec_indexer_cleanup\n");
  rec_indexer_cleanup ();
  g_mutex_clear (&seen.lock);
  g_cond_clear (&seen.cond);
  return 0;
}

// The reader process: it never saw the recordings; everything comes from
// the indexer service.
int
run_reader (const char *mount, const char *ids_path)
{
  g_mount = mount;
  GKeyFile *ids = g_key_file_new ();
  if (!g_key_file_load_from_file (ids, ids_path, G_KEY_FILE_NONE, nullptr)) {
    g_printerr ("recindex-demo: the producer left no recording ids\n");
    return 1;
  }
  gchar *recording_id = g_key_file_get_string (ids, "demo", "recording", nullptr);
  g_key_file_free (ids);

  g_print (
      "== reader: rec_indexer_init (nothing announced: %s comes as the storage daemon's state)\n",
      kStorageId);
  if (!rec_indexer_init ())
    return 1;
  if (!wait_until (volume_listed, 5000)) {
    g_printerr ("recindex-demo: the volume was not announced\n");
    return 1;
  }

  int status = 0;
  g_print ("== reader: rec_indexer_get_recording (\"%s\", \"%s\")\n", recording_id, kStorageId);
  RecordingEntry *entry = rec_indexer_get_recording (recording_id, kStorageId);
  if (entry == nullptr) {
    g_print ("  not found\n");
    status = 1;
  } else {
    print_recording (entry);
    g_print ("\n== reader: walking its blocks from its start (blocks from the indexer)\n");
    GTimeVal start, stop;
    rec_indexer_get_start_stop_times (entry, &start, &stop);
    walk_from (entry, start);
    gint64 size = -1;
    if (rec_indexer_get_recording_estimated_size_by_range (kStorageId, recording_id, &start, &stop,
                                                           &size))
      g_print ("\n== reader: estimated size of the whole recording: %" G_GINT64_FORMAT " bytes\n",
               size);
    g_object_unref (entry);
  }

  g_print ("\n== reader: recording group %s\n", kGroupId);
  RecordingEntry *group = rec_indexer_get_recording_group (kGroupId, kStorageId);
  if (group == nullptr) {
    g_print ("  not found\n");
    status = 1;
  } else {
    print_group_time_line (group);
    g_object_unref (group);
  }

  g_print ("\n== reader: rec_indexer_cleanup\n");
  rec_indexer_cleanup ();
  g_free (recording_id);
  return status;
}

bool
small_volume_ready ()
{
  return rec_indexer_database_ready (kSmallStorageId);
}

// Both times start as zero, so a failed query gives a defined value that can still be compared
// with an earlier start.
GTimeVal
start_of (RecordingEntry *entry)
{
  GTimeVal start = { 0, 0 }, stop = { 0, 0 };
  rec_indexer_get_start_stop_times (entry, &start, &stop);
  return start;
}

// Records one block of @entry at @start; asks the service something
// afterwards, so that it has taken the block in (and checked the space)
// before the next one: a camera records far slower than this.
void
record_small_block (RecordingEntry *entry, GTimeVal start)
{
  GTimeVal stop = seconds_after (start, 60);
  gchar *block_id = rec_indexer_get_new_recording_block (entry, &start);
  if (block_id == nullptr)
    return;
  write_media_file (entry, block_id, kSmallBlockBytes);
  rec_indexer_set_recording_block_stop_time (entry, block_id, &stop);
  g_free (block_id);
  // The order matters: the block's stop time is set first, then the events are flushed, and only
  // then is the service asked. The size that comes back is not used.
  event_stand_in_flush ();
  gint64 size = 0;
  rec_indexer_get_recording_estimated_size_by_range (kSmallStorageId, "", &start, &stop, &size);
}

// The retention story: a volume with room for eight blocks fills up; the
// service deletes the oldest blocks and says so; this producer's library
// applies the deletion events, and the recording goes on.
int
run_retention_producer (const char *mount)
{
  EventRecorder *deletions = event_recorder_new ("Category", "RecordingIndexer", nullptr);
  if (!rec_indexer_init ())
    return 1;
  g_print ("== retention producer: %s at %s (the service gives it %" G_GUINT64_FORMAT " bytes)\n",
           kSmallStorageId, mount, kSmallBudget);
  if (!wait_until (small_volume_ready, 10000)) {
    g_printerr ("recindex-demo: %s was not announced ready by the indexer service\n",
                kSmallStorageId);
    return 1;
  }
  StopSeen seen;
  g_mutex_init (&seen.lock);
  g_cond_init (&seen.cond);
  GTimeVal now;
  g_get_current_time (&now);
  now.tv_usec = 0;
  GTimeVal t = seconds_after (now, -60 * 20);

  g_print ("== producer: recording 'old', 3 blocks, stopped (its stop_recording handler stays)\n");
  RecordingEntry *old = rec_indexer_new_recording (nullptr, kSmallStorageId, &t);
  RecordingEntry *live = nullptr;
  if (old == nullptr)
    return 1;
  rec_indexer_add_trigger_data (old, "Motion", "Door", "Event");
  gulong old_handler = rec_indexer_add_recording_entry_stop_recording_callback (
      old, on_stop_recording, &seen, nullptr);
  for (int i = 0; i < 3; i++, t = seconds_after (t, 60))
    record_small_block (old, t);
  rec_indexer_set_recording_stop_time (old, &t);

  g_print ("== producer: recording 'live', 64 KiB blocks, one a minute\n");
  live = rec_indexer_new_recording (nullptr, kSmallStorageId, &t);
  if (live == nullptr)
    return 1;
  rec_indexer_add_trigger_data (live, "Motion", "Hall", "Event");
  rec_indexer_add_video_stream_properties (live, "H264", 1280, 720, 25, 1);
  GTimeVal live_start = start_of (live);
  for (int i = 0; i < 12; i++, t = seconds_after (t, 60))
    record_small_block (live, t);
  event_stand_in_flush ();
  // The service deletes after it has committed the finished blocks: wait
  // until its deletions have reached the producer (the stopped recording
  // told to stop, the live one's start moved), at most 15 s.
  gint64 deadline = g_get_monotonic_time () + 15 * G_USEC_PER_SEC;
  for (;;) {
    g_mutex_lock (&seen.lock);
    bool stopped = !seen.reasons.empty ();
    g_mutex_unlock (&seen.lock);
    GTimeVal current = start_of (live);
    bool moved_on = current.tv_sec != live_start.tv_sec || current.tv_usec != live_start.tv_usec;
    if ((stopped && moved_on) || g_get_monotonic_time () > deadline)
      break;
    g_usleep (10000);
  }

  g_print ("== deletion events the service sent (Category RecordingIndexer)\n");
  print_events (deletions);
  g_mutex_lock (&seen.lock);
  for (const std::string &r : seen.reasons)
    g_print ("  producer: \"stop_recording\" on %s\n", r.c_str ());
  g_mutex_unlock (&seen.lock);
  gchar *before = g_time_val_to_iso8601 (&live_start);
  GTimeVal moved = start_of (live);
  gchar *after = g_time_val_to_iso8601 (&moved);
  g_print ("  producer: 'live' started at %s; its cached start is now %s\n", before, after);
  g_free (after);
  g_free (before);

  g_print ("== producer: 'live' keeps recording\n");
  record_small_block (live, t);
  t = seconds_after (t, 60);
  rec_indexer_set_recording_stop_time (live, &t);
  g_print ("  %u deletion events in all\n", event_recorder_count (deletions));
  rec_indexer_remove_recording_entry_stop_recording_callback (old, old_handler);
  g_object_unref (live);
  g_object_unref (old);
  event_recorder_free (deletions);
  rec_indexer_cleanup ();
  return 0;
}

// The programs the demo runs, where the build put them: @parts below
// this program's directory.
std::string
built_program (const char *self, std::initializer_list<const char *> parts)
{
  gchar *dir = g_path_get_dirname (self);
  std::string path = dir;
  for (const char *part : parts)
    path += std::string ("/") + part;
  g_free (dir);
  return path;
}

std::string
indexerd_path (const char *self)
{
  return built_program (self, { "..", "indexer", "recindex-indexerd" });
}

std::string
inspector_path (const char *self)
{
  return built_program (self, { "volume", "recindex-volume" });
}

std::string
storaged_path (const char *self)
{
  return built_program (self, { "storaged", "recindex-storaged" });
}

std::string
search_client_path (const char *self)
{
  return built_program (self, { "search", "recindex-search" });
}

bool
indexer_name_owned ()
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr)
    return false;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new ("(s)", "com.velk.Indexer"), G_VARIANT_TYPE ("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get (reply, "(b)", &owned);
    g_variant_unref (reply);
  }
  g_object_unref (bus);
  return owned;
}

GPid
spawn (const std::vector<std::string> &args)
{
  std::vector<gchar *> argv;
  for (const std::string &a : args)
    argv.push_back (const_cast<gchar *> (a.c_str ()));
  argv.push_back (nullptr);
  GPid pid = 0;
  GError *error = nullptr;
  if (!g_spawn_async (nullptr, argv.data (), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                      &pid, &error)) {
    g_printerr ("recindex-demo: cannot start %s: %s\n", args[0].c_str (), error->message);
    g_error_free (error);
    return 0;
  }
  return pid;
}

// Folds both ways of ending into one number, as a shell does: exit status 3 gives 3, and death by
// SIGTERM, signal 15, gives 143. Each pid may be passed only once, since waiting reaps the child.
int
wait_child (GPid pid)
{
  int status = 0;
  waitpid (pid, &status, 0);
  g_spawn_close_pid (pid);
  return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}

// Runs a system command (found in PATH) to its end. Returns: whether it
// exited 0; its error output is the user's to see.
bool
run_system (const std::vector<std::string> &args)
{
  std::vector<gchar *> argv;
  for (const std::string &a : args)
    argv.push_back (const_cast<gchar *> (a.c_str ()));
  argv.push_back (nullptr);
  gint wait_status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     nullptr, &wait_status, &error)) {
    g_printerr ("recindex-demo: cannot run %s: %s\n", args[0].c_str (), error->message);
    g_error_free (error);
    return false;
  }
  return WIFEXITED (wait_status) && WEXITSTATUS (wait_status) == 0;
}

// As root the volumes are real file systems (tmpfs) that the storage
// daemon finds in the mount table; otherwise plain directories it takes
// as always mounted.
bool
mount_tmpfs (const std::string &dir)
{
  if (geteuid () != 0)
    return false;
  return run_system ({ "mount", "-t", "tmpfs", "-o", kTmpfsSize, "recindex-demo", dir });
}

// The token of the first recording the service's search finds for
// @filter, or "" (the demo prints what the client says in any case).
std::string
first_recording_token (const char *filter)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr)
    return "";
  auto call = [bus] (const char *method, GVariant *args) {
    return g_dbus_connection_call_sync (bus, "com.velk.Indexer", "/com/velk/Indexer/Db",
                                        "com.velk.Indexer.Search1", method, args, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  };
  std::string token;
  GVariant *found =
      call ("FindRecordings", g_variant_new ("((@as@ass)iu)", g_variant_new_strv (nullptr, 0),
                                             g_variant_new_strv (nullptr, 0), filter, 1, 10000u));
  if (found != nullptr) {
    const gchar *search = nullptr;
    g_variant_get (found, "(&s)", &search);
    GVariant *page =
        call ("GetRecordingSearchResults", g_variant_new ("(siiu)", search, 1, 1, 1000u));
    if (page != nullptr) {
      GVariant *results = g_variant_get_child_value (page, 1);
      if (g_variant_n_children (results) > 0) {
        const gchar *t = nullptr;
        GVariant *first = g_variant_get_child_value (results, 0);
        g_variant_get_child (first, 0, "&s", &t);
        token = t;
        g_variant_unref (first);
      }
      g_variant_unref (results);
      g_variant_unref (page);
    }
    GVariant *ended = call ("EndSearch", g_variant_new ("(s)", search));
    if (ended != nullptr)
      g_variant_unref (ended);
    g_variant_unref (found);
  }
  g_object_unref (bus);
  return token;
}

// The recording search over what the demo left: the summary, the live
// recording of the retention story (found by its trigger text) and its
// history since @story_start, where retention deleted its first blocks.
int
run_search_story (const char *self, const std::string &story_start)
{
  std::string client = search_client_path (self);
  const char *filter = "boolean(//RecordingInformation[contains(Content, \"Hall\")])";
  g_print ("\n== recindex-search summary\n");
  int status = wait_child (spawn ({ client, "summary" }));
  g_print ("\n== recindex-search recordings --filter '%s'\n", filter);
  if (status == 0)
    status = wait_child (spawn ({ client, "recordings", "--filter", filter }));
  std::string token = first_recording_token (filter);
  g_print ("\n== recindex-search info %s\n", token.c_str ());
  if (status == 0)
    status = wait_child (spawn ({ client, "info", token }));
  g_print ("\n== recindex-search events --from %s --recording %s --start-state\n"
           "   (no data at the start: retention deleted the oldest blocks)\n",
           story_start.c_str (), token.c_str ());
  if (status == 0)
    status = wait_child (
        spawn ({ client, "events", "--from", story_start, "--recording", token, "--start-state" }));
  return status;
}

// @path as an absolute path, "." and ".." resolved: GFile makes a relative
// path absolute from the current directory (what g_canonicalize_filename
// does, which is newer than the GLib this tree builds against).
gchar *
absolute_path (const gchar *path)
{
  GFile *file = g_file_new_for_path (path);
  gchar *absolute = g_file_get_path (file);
  g_object_unref (file);
  return absolute;
}

// Where the demo's volumes go: a temporary directory, or with --keep one
// that outlives the private bus's own temporary directory.
gchar *
make_demo_directory (bool keep)
{
  if (!keep)
    return g_dir_make_tmp ("recindex-demo-XXXXXX", nullptr);
  const char *out = g_getenv ("RECINDEX_DEMO_OUT");
  gchar *dir = out != nullptr ? absolute_path (out) : g_get_current_dir ();
  gchar *path = g_build_filename (dir, "recindex-demo-XXXXXX", nullptr);
  g_free (dir);
  if (g_mkdtemp (path) == nullptr) {
    g_free (path);
    return nullptr;
  }
  return path;
}

// Three processes on the bus: the service, the producer, the reader.
int
run_demo (const char *self, bool keep)
{
  gchar *tmp = make_demo_directory (keep);
  if (tmp == nullptr) {
    g_printerr ("recindex-demo: cannot make a temporary directory\n");
    return 1;
  }
  std::string top = tmp;
  g_free (tmp);
  std::string volume = top + "/volume", state = top + "/indexer-state", ids = top + "/ids";
  std::string small = top + "/small-volume", config = top + "/indexerd.conf";
  g_mkdir (volume.c_str (), 0755);
  g_mkdir (small.c_str (), 0755);
  std::string conf = std::string ("[retention ") + kSmallStorageId + "]\nspace-budget-bytes="
                     + std::to_string (kSmallBudget) + "\nmin-free-percent=50\n";
  g_file_set_contents (config.c_str (), conf.c_str (), -1, nullptr);

  // Kept volumes are plain directories: a tmpfs would go with its mount.
  bool mounted = !keep && mount_tmpfs (volume);
  if (mounted && !mount_tmpfs (small)) {
    run_system ({ "umount", volume });
    mounted = false;
  }
  std::vector<std::string> storaged = { storaged_path (self),
                                        "--volume",
                                        std::string (kStorageId) + "=" + volume,
                                        "--volume",
                                        std::string (kSmallStorageId) + "=" + small,
                                        "--full-below",
                                        std::to_string (kFullBelow),
                                        "--not-full-above",
                                        std::to_string (kNotFullAbove) };
  if (!mounted) {
    storaged.insert (storaged.end (),
                     { "--always-mounted", kStorageId, "--always-mounted", kSmallStorageId });
    g_print ("== not root: the volumes are plain directories, announced as always mounted\n");
  } else {
    g_print ("== root: the volumes are tmpfs file systems (%s) mounted at %s and %s\n", kTmpfsSize,
             volume.c_str (), small.c_str ());
  }
  // A device's order: the storage daemon, then the service, then the
  // producers and readers; each learns what came before it from states.
  g_print ("== recindex-storaged --volume %s=%s --volume %s=%s%s\n", kStorageId, volume.c_str (),
           kSmallStorageId, small.c_str (), mounted ? "" : " --always-mounted ...");
  GPid storage_daemon = spawn (storaged);
  if (storage_daemon == 0)
    return 1;

  EventRecorder *status_events =
      event_recorder_new ("topic0", "Indexer", "topic1", "Status", nullptr);
  g_print ("== recindex-indexerd --state-dir %s --config %s\n", state.c_str (), config.c_str ());
  GPid indexer = spawn ({ indexerd_path (self), "--state-dir", state, "--config", config });
  if (indexer == 0 || !wait_until (indexer_name_owned, 10000)) {
    g_printerr ("recindex-demo: the indexer service did not start\n");
    return 1;
  }
  g_print ("  owns com.velk.Indexer on the bus\n\n");

  int status =
      wait_child (spawn ({ self, "--producer", volume, ids, mounted ? "fill" : "no-fill" }));
  if (status == 0) {
    g_print ("\n");
    status = wait_child (spawn ({ self, "--reader", volume, ids }));
  }
  std::string svg;
  std::string story_start;
  if (status == 0) {
    g_print ("\n");
    // A little before the retention story's first block (20 minutes ago).
    GTimeVal start;
    g_get_current_time (&start);
    start.tv_sec -= 25 * 60;
    start.tv_usec = 0;
    gchar *text = g_time_val_to_iso8601 (&start);
    story_start = text;
    g_free (text);
    status = wait_child (spawn ({ self, "--retention-producer", small }));
  }
  if (status == 0) {
    // Outside the temporary tree, which goes with the demo's private bus.
    const char *out = g_getenv ("RECINDEX_DEMO_OUT");
    gchar *path =
        g_build_filename (out != nullptr ? out : ".", "recindex-demo-timeline.svg", nullptr);
    gchar *absolute = absolute_path (path);
    svg = absolute;
    g_free (absolute);
    g_free (path);
    g_print ("\n== recindex-volume timeline %s -o %s\n", small.c_str (), svg.c_str ());
    status = wait_child (spawn ({ inspector_path (self), "timeline", small, "-o", svg }));
  }
  if (status == 0)
    status = run_search_story (self, story_start);

  g_print ("\n== stopping recindex-indexerd (SIGTERM)\n");
  kill (indexer, SIGTERM);
  int indexer_status = wait_child (indexer);
  event_stand_in_flush ();
  guint n = event_recorder_count (status_events);
  for (guint i = 0; i < n; i++) {
    const gchar *user_data = event_recorder_get_user_data (status_events, i);
    g_print (
        "  status event %u: %s%s%s\n", i + 1, event_recorder_get_value (status_events, i, "status"),
        user_data != nullptr ? ", ready volumes: " : "", user_data != nullptr ? user_data : "");
  }
  g_print ("  exit status %d\n", indexer_status);
  event_recorder_free (status_events);
  g_print ("\n== stopping recindex-storaged (SIGTERM: it says \"Exiting\" for each volume)\n");
  kill (storage_daemon, SIGTERM);
  int storage_status = wait_child (storage_daemon);
  if (storage_status != 0)
    g_printerr ("recindex-demo: recindex-storaged exited with %d\n", storage_status);
  if (mounted) {
    run_system ({ "umount", volume });
    run_system ({ "umount", small });
  }
  if (keep)
    g_print ("\nThe volumes are kept: %s and %s (try recindex-volume ls %s)\n", volume.c_str (),
             small.c_str (), volume.c_str ());
  else
    remove_tree (top);
  if (!svg.empty () && status == 0)
    g_print ("\nThe small volume's time line: %s\n", svg.c_str ());
  return status != 0 ? status : indexer_status;
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc == 5 && g_str_equal (argv[1], "--producer"))
    return run_producer (argv[2], argv[3], g_str_equal (argv[4], "fill"));
  if (argc == 4 && g_str_equal (argv[1], "--reader"))
    return run_reader (argv[2], argv[3]);
  if (argc == 3 && g_str_equal (argv[1], "--retention-producer"))
    return run_retention_producer (argv[2]);
  if (argc == 2 && g_str_equal (argv[1], "--keep"))
    return run_demo (argv[0], true);
  if (argc != 1) {
    g_printerr ("usage: recindex-demo [--keep]\n");
    return 2;
  }
  return run_demo (argv[0], false);
}
