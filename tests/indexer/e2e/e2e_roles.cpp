// SPDX-License-Identifier: LGPL-2.1-or-later
// The producer, reader and listener processes of the end-to-end tests.
// Each is a real client of librecindex with the real stand-ins; nothing
// is scripted.
#include "e2e_roles.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "entry_recording_id.h"
#include "eventlib_control.h"
#include "path_join.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "service_calls.h"
#include "storagemgr_control.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

constexpr guint WAIT_MS = 20000;
constexpr gint64 BLOCK_S = 600;  // ten-minute blocks
constexpr int LONG_BLOCKS = 30;  // five hours: several two-hour windows
constexpr int GROUP_FIRST_BLOCKS = 3;
constexpr int GROUP_SECOND_BLOCKS = 2;
constexpr gint64 GROUP_GAP_S = 1800;  // between the two members

std::string
volume_path (const char *shared_dir)
{
  return path_join (shared_dir, "volume");
}

std::string
result_path (const char *shared_dir)
{
  return path_join (shared_dir, "recorded.ini");
}

GTimeVal
at (gint64 seconds)
{
  GTimeVal t = { (glong) seconds, 0 };
  return t;
}

// The volume as this process's volume manager must know it before it
// records on it or looks anything up there.
void
announce_volume (const char *shared_dir)
{
  std::string mount = volume_path (shared_dir);
  TestStorageStatus status = test_storage_status (E2E_STORAGE_ID, mount.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  g_assert_true (rec_indexer_is_writable (E2E_STORAGE_ID));
}

// The signals of the library's volume manager, as they arrive.
struct Signals {
  GMutex lock;
  GCond cond;
  std::vector<std::string> seen;  // "database SD_E2E 1", "indexer 0", ...

  Signals ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Signals ()
  {
    g_cond_clear (&cond);
    g_mutex_clear (&lock);
  }
  void add (std::string what)
  {
    g_mutex_lock (&lock);
    seen.push_back (std::move (what));
    g_cond_broadcast (&cond);
    g_mutex_unlock (&lock);
  }
  bool wait_for (const std::string &what)
  {
    gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
    g_mutex_lock (&lock);
    bool found = false;
    for (;;) {
      for (const std::string &s : seen)
        found = found || s == what;
      if (found || !g_cond_wait_until (&cond, &lock, deadline))
        break;
    }
    g_mutex_unlock (&lock);
    return found;
  }
};

void
on_database_change (VolumeManager *, const gchar *storage_id, gboolean ready, gpointer data)
{
  static_cast<Signals *> (data)->add (std::string ("database ") + storage_id
                                      + (ready ? " 1" : " 0"));
}

void
on_indexer_change (VolumeManager *, gboolean ready, gpointer data)
{
  static_cast<Signals *> (data)->add (ready ? "indexer 1" : "indexer 0");
}

// The space a file takes on the volume, as the library measures a
// block's files.
gint64
file_size (const std::string &path)
{
  struct stat st;
  if (stat (path.c_str (), &st) != 0)
    return -1;
  return st.st_blocks != 0 ? (gint64) st.st_blocks * 512 : (gint64) st.st_size;
}

// Records @n_blocks contiguous blocks from @start, each with a media file
// of its own size, and stops the recording after the last.
void
record_blocks (RecordingEntry *entry, gint64 start, int n_blocks, Recorded *out)
{
  for (int i = 0; i < n_blocks; i++) {
    GTimeVal block_start = at (start + BLOCK_S * i);
    GTimeVal block_stop = at (start + BLOCK_S * (i + 1));
    gchar *block_id = rec_indexer_get_new_recording_block (entry, &block_start);
    g_assert_nonnull (block_id);
    gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
    g_assert_nonnull (stem);
    std::string media = std::string (stem) + ".mkv";
    std::string data (4096 * (i + 1), '\x1a');
    g_assert_true (
        g_file_set_contents (media.c_str (), data.data (), (gssize) data.size (), nullptr));
    g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block_id, &block_stop));
    if (out != nullptr) {
      out->block_ids.emplace_back (block_id);
      out->block_sizes.push_back (file_size (media) + file_size (std::string (stem) + ".xml"));
    }
    g_free (stem);
    g_free (block_id);
  }
  GTimeVal stop = at (start + BLOCK_S * n_blocks);
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &stop));
}

RecordingEntry *
new_recording (const char *group_id, gint64 start)
{
  GTimeVal t = at (start);
  RecordingEntry *entry =
      group_id != nullptr
          ? rec_indexer_new_recording_with_group (group_id, nullptr, E2E_STORAGE_ID, &t)
          : rec_indexer_new_recording (nullptr, E2E_STORAGE_ID, &t);
  g_assert_nonnull (entry);
  g_assert_true (rec_indexer_add_source (entry, "Camera1"));
  g_assert_true (rec_indexer_add_trigger_data (entry, "Motion", "Door", "Event"));
  g_assert_true (rec_indexer_add_video_stream_properties (entry, "H264", 1920, 1080, 30, 1));
  return entry;
}

}  // namespace

void
recorded_save (const Recorded &r, const char *path)
{
  GKeyFile *file = g_key_file_new ();
  g_key_file_set_string (file, "long", "id", r.recording_id.c_str ());
  g_key_file_set_int64 (file, "long", "start", r.start_s);
  g_key_file_set_int64 (file, "long", "stop", r.stop_s);
  std::vector<const gchar *> ids;
  for (const std::string &id : r.block_ids)
    ids.push_back (id.c_str ());
  g_key_file_set_string_list (file, "long", "blocks", ids.data (), ids.size ());
  std::vector<gint> sizes (r.block_sizes.begin (), r.block_sizes.end ());
  g_key_file_set_integer_list (file, "long", "sizes", sizes.data (), sizes.size ());
  std::vector<const gchar *> members;
  for (const std::string &id : r.group_members)
    members.push_back (id.c_str ());
  g_key_file_set_string_list (file, "group", "members", members.data (), members.size ());
  g_key_file_set_int64 (file, "group", "start", r.group_start_s);
  g_key_file_set_int64 (file, "group", "second_start", r.group_second_start_s);
  g_assert_true (g_key_file_save_to_file (file, path, nullptr));
  g_key_file_free (file);
}

Recorded
recorded_load (const char *path)
{
  GKeyFile *file = g_key_file_new ();
  g_assert_true (g_key_file_load_from_file (file, path, G_KEY_FILE_NONE, nullptr));
  Recorded r;
  gchar *id = g_key_file_get_string (file, "long", "id", nullptr);
  r.recording_id = id;
  g_free (id);
  r.start_s = g_key_file_get_int64 (file, "long", "start", nullptr);
  r.stop_s = g_key_file_get_int64 (file, "long", "stop", nullptr);
  gchar **blocks = g_key_file_get_string_list (file, "long", "blocks", nullptr, nullptr);
  for (gchar **b = blocks; b != nullptr && *b != nullptr; b++)
    r.block_ids.emplace_back (*b);
  g_strfreev (blocks);
  gsize n = 0;
  gint *sizes = g_key_file_get_integer_list (file, "long", "sizes", &n, nullptr);
  for (gsize i = 0; i < n; i++)
    r.block_sizes.push_back (sizes[i]);
  g_free (sizes);
  gchar **members = g_key_file_get_string_list (file, "group", "members", nullptr, nullptr);
  for (gchar **m = members; m != nullptr && *m != nullptr; m++)
    r.group_members.emplace_back (*m);
  g_strfreev (members);
  r.group_start_s = g_key_file_get_int64 (file, "group", "start", nullptr);
  r.group_second_start_s = g_key_file_get_int64 (file, "group", "second_start", nullptr);
  g_key_file_free (file);
  return r;
}

void
role_producer (const char *shared_dir)
{
  g_assert_true (rec_indexer_init ());
  Signals signals;
  gulong handler = rec_indexer_database_availability_change_callback (on_database_change, &signals);
  announce_volume (shared_dir);
  // The service opened the volume's database and said so.
  g_assert_true (signals.wait_for (std::string ("database ") + E2E_STORAGE_ID + " 1"));

  GTimeVal now;
  g_get_current_time (&now);
  Recorded r;
  r.start_s = now.tv_sec - 6 * 3600;
  r.stop_s = r.start_s + BLOCK_S * LONG_BLOCKS;
  RecordingEntry *long_recording = new_recording (nullptr, r.start_s);
  r.recording_id = recording_id_of (long_recording);
  record_blocks (long_recording, r.start_s, LONG_BLOCKS, &r);

  r.group_start_s = r.stop_s + 600;
  r.group_second_start_s = r.group_start_s + BLOCK_S * GROUP_FIRST_BLOCKS + GROUP_GAP_S;
  RecordingEntry *first = new_recording (E2E_GROUP_ID, r.group_start_s);
  record_blocks (first, r.group_start_s, GROUP_FIRST_BLOCKS, nullptr);
  RecordingEntry *second = new_recording (E2E_GROUP_ID, r.group_second_start_s);
  record_blocks (second, r.group_second_start_s, GROUP_SECOND_BLOCKS, nullptr);
  r.group_members = { recording_id_of (first), recording_id_of (second) };

  recorded_save (r, result_path (shared_dir).c_str ());
  // Everything is in the service before the producer goes.
  event_stand_in_flush ();
  g_assert_true (service_wait_recording_stopped (r.recording_id.c_str (), E2E_STORAGE_ID, WAIT_MS));
  for (const std::string &member : r.group_members)
    g_assert_true (service_wait_recording_stopped (member.c_str (), E2E_STORAGE_ID, WAIT_MS));

  g_object_unref (second);
  g_object_unref (first);
  g_object_unref (long_recording);
  rec_indexer_remove_database_callback (handler);
  g_assert_true (rec_indexer_cleanup ());
}

void
role_reader (const char *shared_dir)
{
  Recorded r = recorded_load (result_path (shared_dir).c_str ());
  g_assert_true (rec_indexer_init ());
  announce_volume (shared_dir);

  // This process never made the recording: the entry comes from the
  // service's record.
  RecordingEntry *entry = rec_indexer_get_recording (r.recording_id.c_str (), E2E_STORAGE_ID);
  g_assert_nonnull (entry);
  GTimeVal start, stop;
  g_assert_true (rec_indexer_get_start_stop_times (entry, &start, &stop));
  g_assert_cmpint (start.tv_sec, ==, r.start_s);
  g_assert_cmpint (stop.tv_sec, ==, r.stop_s);
  g_assert_null (rec_indexer_get_recording ("NO_SUCH_RECORDING", E2E_STORAGE_ID));

  // A walk over five hours: the iterator asks for block windows as it
  // goes, every block comes from the service.
  GTimeVal from = at (r.start_s);
  RecordingEntryBlockIter *iter =
      rec_indexer_recording_block_iter_new_by_absolute_time (entry, &from);
  g_assert_nonnull (iter);
  std::vector<std::string> walked;
  for (int guard = 0; guard < 2 * LONG_BLOCKS; guard++) {
    gint offset = -1;
    gchar *block_id = rec_indexer_recording_block_iter_block_id (entry, iter, &offset);
    if (block_id == nullptr)
      break;
    walked.emplace_back (block_id);
    g_free (block_id);
    // TRUE only says the step reached the last block held so far; the
    // walk goes on until the iterator stands on none.
    rec_indexer_recording_block_iter_next (entry, iter);
  }
  rec_indexer_recording_block_iter_free (entry, iter);
  g_assert_cmpuint (walked.size (), ==, r.block_ids.size ());
  for (gsize i = 0; i < walked.size (); i++)
    g_assert_cmpstr (walked[i].c_str (), ==, r.block_ids[i].c_str ());

  // Estimated sizes: the whole recording, and its first half, which
  // holds the first fifteen blocks whole.
  gint64 total = 0, first_half = 0;
  for (gsize i = 0; i < r.block_sizes.size (); i++) {
    total += r.block_sizes[i];
    if (i < r.block_sizes.size () / 2)
      first_half += r.block_sizes[i];
  }
  gint64 size = -1;
  GTimeVal whole_from = at (r.start_s), whole_to = at (r.stop_s);
  g_assert_true (rec_indexer_get_recording_estimated_size_by_range (
      E2E_STORAGE_ID, r.recording_id.c_str (), &whole_from, &whole_to, &size));
  g_assert_cmpint (size, ==, total);
  GTimeVal half_to = at (r.start_s + BLOCK_S * (LONG_BLOCKS / 2));
  g_assert_true (rec_indexer_get_recording_estimated_size_by_range (
      E2E_STORAGE_ID, r.recording_id.c_str (), &whole_from, &half_to, &size));
  g_assert_cmpint (size, ==, first_half);
  g_object_unref (entry);

  // The group's time line: from inside its first member's first block to
  // inside its second member's first block; the gap between the members
  // does not count.
  RecordingEntry *group = rec_indexer_get_recording_group (E2E_GROUP_ID, E2E_STORAGE_ID);
  g_assert_nonnull (group);
  GTimeVal utc_from = at (r.group_start_s + 300);
  GTimeVal utc_to = at (r.group_second_start_s + 300);
  GTimeVal rel_from, rel_to, back_from, back_to;
  GError *error = nullptr;
  g_assert_true (rec_indexer_recording_entry_convert_range_from_utc (group, utc_from, utc_to,
                                                                     &rel_from, &rel_to, &error));
  g_assert_no_error (error);
  g_assert_cmpint (rel_from.tv_sec, ==, 300);
  g_assert_cmpint (rel_to.tv_sec, ==, BLOCK_S * GROUP_FIRST_BLOCKS + 300);
  g_assert_true (rec_indexer_recording_entry_convert_range_to_utc (group, rel_from, rel_to,
                                                                   &back_from, &back_to, &error));
  g_assert_no_error (error);
  g_assert_cmpint (back_from.tv_sec, ==, utc_from.tv_sec);
  g_assert_cmpint (back_from.tv_usec, ==, utc_from.tv_usec);
  g_assert_cmpint (back_to.tv_sec, ==, utc_to.tv_sec);
  g_assert_cmpint (back_to.tv_usec, ==, utc_to.tv_usec);
  g_object_unref (group);
  g_assert_true (rec_indexer_cleanup ());
}

void
role_database_signals (const char *shared_dir, GPid daemon)
{
  g_assert_true (rec_indexer_init ());
  Signals signals;
  gulong database =
      rec_indexer_database_availability_change_callback (on_database_change, &signals);
  gulong indexer = g_signal_connect (volume_manager (), "indexer_change",
                                     G_CALLBACK (on_indexer_change), &signals);
  announce_volume (shared_dir);
  g_assert_true (signals.wait_for (std::string ("database ") + E2E_STORAGE_ID + " 1"));
  // The service was up before this process: its "Active" may have come as
  // its state, before the handler was connected.
  g_assert_true (volume_manager_indexer_ready (volume_manager ()));

  // The service stops: it says "Paused" before it goes.
  g_assert_cmpint (kill (daemon, SIGTERM), ==, 0);
  g_assert_true (signals.wait_for (std::string ("database ") + E2E_STORAGE_ID + " 0"));
  g_assert_true (signals.wait_for ("indexer 0"));

  g_signal_handler_disconnect (volume_manager (), indexer);
  rec_indexer_remove_database_callback (database);
  g_assert_true (rec_indexer_cleanup ());
}
