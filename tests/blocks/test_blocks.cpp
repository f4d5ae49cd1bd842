// SPDX-License-Identifier: LGPL-2.1-or-later
// Blocks of a recording: the block entry, its metafile and size, and the
// entry's block registry (table, ordered list, removal, purge, lookup),
// on a real temporary volume with the events observed on the bus.
#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr.h>
#include <storagemgr_control.h>

#include "assert_text.h"
#include "event_capture.h"
#include "rec_indexer_events.h"
#include "rec_indexer_identifiers.h"
#include "rec_indexer_time.h"
#include "recording/block_directory_names.h"
#include "recording/recording_entry_private.h"
#include "recording_block_entry.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

const GTimeVal START = { 1451608200, 250000 };  // 2016-01-01T00:30:00.25Z
const GTimeVal STOP = { 1451608210, 0 };        // ten seconds later, minus a quarter
// Means "no time": string properties read NULL for it, and it sorts before any valid time.
const GTimeVal INVALID = { -1, -1 };

// Made in main before the tests run and freed after them. Since the tests share it, counters kept
// for the volume carry over from one test to the next.
TestVolume *volume;

const gchar *
volume_id ()
{
  return test_volume_storage_id (volume);
}

const gchar *
volume_mount ()
{
  return test_volume_mount_path (volume);
}

GTimeVal
at (glong sec, glong usec = 0)
{
  return GTimeVal{ sec, usec };
}

// An entry with its start time set, so its recording metafile and base
// path exist as for every recording the producer opens.
RecordingEntry *
recording_on_volume (const gchar *recording_id, const GTimeVal &start = START)
{
  RecordingEntry *entry = recording_entry_new (recording_id, volume_id (), &start);
  g_assert_nonnull (entry);
  g_assert_true (recording_entry_set_recording_start_time (entry, &start));
  return entry;
}

// Counts the sorted queue. It can be lower than the table count, because a block without an
// accepted start time is in the table but not in the queue.
guint
listed (RecordingEntry *entry)
{
  return g_queue_get_length (&entry->blocks);
}

guint
tabled (RecordingEntry *entry)
{
  return g_hash_table_size (entry->block_table);
}

// The pointer is borrowed from the table and must not be used after the block is removed. An
// unknown id gives NULL, which the cast macro lets through.
RecordingBlockEntry *
block_in_table (RecordingEntry *entry, const gchar *block_id)
{
  return RECORDING_BLOCK_ENTRY (g_hash_table_lookup (entry->block_table, block_id));
}

// Runs from head to tail, so the block with the earliest start comes first.
std::vector<std::string>
listed_ids (RecordingEntry *entry)
{
  std::vector<std::string> ids;
  for (GList *l = entry->blocks.head; l != nullptr; l = l->next)
    ids.push_back (RECORDING_BLOCK_ENTRY (l->data)->block_id);
  return ids;
}

void
add_listed_block (RecordingEntry *entry, const gchar *block_id, const GTimeVal &start,
                  const GTimeVal &stop, const gchar *block_path = nullptr,
                  const gchar *recording_id = nullptr, const gchar *recording_path = nullptr,
                  const gchar *storage_id = nullptr)
{
  MutexLock lock (entry->lock);
  recording_entry_new_block_full_locked (entry, recording_id, recording_path, block_id,
                                         or_text (storage_id, entry->storage_id), block_path,
                                         &start, &stop);
}

// Every listed block knows the node that holds it, and a block of the
// table that is not listed knows none: placing and removing trust it.
void
assert_nodes_match_list (RecordingEntry *entry)
{
  guint linked = 0;
  for (GList *l = entry->blocks.head; l != nullptr; l = l->next) {
    g_assert_true (RECORDING_BLOCK_ENTRY (l->data)->list_node == l);
    linked++;
  }
  g_assert_cmpuint (linked, ==, entry->blocks.length);
  GHashTableIter it;
  gpointer value = nullptr;
  g_hash_table_iter_init (&it, entry->block_table);
  while (g_hash_table_iter_next (&it, nullptr, &value)) {
    GList *node = RECORDING_BLOCK_ENTRY (value)->list_node;
    if (node != nullptr)
      g_assert_cmpint (g_queue_link_index (&entry->blocks, node), >=, 0);
  }
}

// "<mount>/<recording dir>/<block dir>/<block id>"
std::string
block_stem (RecordingEntry *entry, const gchar *block_id, const gchar *block_dir = "20160101_00")
{
  return std::string (volume_mount ()) + "/" + recording_entry_get_base_path (entry) + "/"
         + block_dir + "/" + block_id;
}

std::string
file_text (const std::string &path)
{
  gchar *contents = nullptr;
  if (!g_file_get_contents (path.c_str (), &contents, nullptr, nullptr))
    return "<missing>";
  GCharPtr owned (contents);
  return contents;
}

void
write_media_file (const std::string &path, gsize size)
{
  std::string data (size, 'm');
  g_assert_true (g_file_set_contents (path.c_str (), data.data (), data.size (), nullptr));
}

// What a file takes on the volume, as the block measures it.
guint64
space_of (const std::string &path)
{
  struct stat st;
  g_assert_cmpint (stat (path.c_str (), &st), ==, 0);
  // Allocated space in units of 512 bytes is what counts; with 4096-byte filesystem blocks, a
  // single byte takes 8 * 512 = 4096. The length stands in when no blocks are reported.
  return st.st_blocks != 0 ? static_cast<guint64> (st.st_blocks) * 512
                           : static_cast<guint64> (st.st_size);
}

// Builds the whole expected file. Having a stop time decides the status too: with one the block
// reads Complete, without one it reads Recording and has no StopTime element. A NULL start leaves
// out StartTime.
std::string
block_metafile (const gchar *block_id, const gchar *recording_id, const gchar *start,
                const gchar *stop)
{
  std::string text = std::string ("<RecordingBlock RecordingBlockToken=\"") + block_id
                     + "\" ><RecordingToken>" + recording_id + "</RecordingToken>";
  if (start != nullptr)
    text += std::string ("<StartTime>") + start + "</StartTime>";
  if (stop != nullptr)
    text += std::string ("<StopTime>") + stop + "</StopTime><Status>Complete</Status>";
  else
    text += "<Status>Recording</Status>";
  return text + "</RecordingBlock>";
}

guint64
file_size_property (RecordingBlockEntry *block)
{
  guint64 size = 1;
  g_object_get (block, "filesize", &size, nullptr);
  return size;
}

// The text of a string property; "<NULL>" when it reads NULL.
std::string
string_property (gpointer object, const gchar *name)
{
  gchar *value = nullptr;
  g_object_get (object, name, &value, nullptr);
  GCharPtr owned (value);
  return or_text (value, "<NULL>");
}

// --- the block entry on its own ---------------------------------------

void
test_new_block_is_untimed ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_NEW"));
  GObjectPtr<RecordingBlockEntry> block (recording_block_entry_new (entry.get (), &START));
  g_assert_nonnull (block);

  g_assert_true (
      g_str_has_prefix (recording_block_entry_get_filename (block.get ()), "20160101_003000_"));
  assert_text (string_property (block.get (), "block_id"),
               recording_block_entry_get_filename (block.get ()));
  assert_text (string_property (block.get (), "filename"),
               recording_block_entry_get_filename (block.get ()));
  assert_text (string_property (block.get (), "storage_id"), volume_id ());
  assert_text (string_property (block.get (), "start_time"), "<NULL>");
  assert_text (string_property (block.get (), "stop_time"), "<NULL>");
  assert_text (string_property (block.get (), "base_path"), "<NULL>");
  g_assert_cmpuint (file_size_property (block.get ()), ==, 0);
  g_assert_null (block->base_path);
}

void
test_properties_cannot_be_set ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_PROPS"));
  GObjectPtr<RecordingBlockEntry> block (recording_block_entry_new (entry.get (), &START));
  GCharPtr id (g_strdup (recording_block_entry_get_filename (block.get ())));

  const gchar *names[] = { "block_id",  "storage_id", "start_time",
                           "stop_time", "base_path",  "filename" };
  for (const gchar *name : names) {
    // GLib names the property in its canonical form, with '-' for '_'.
    GCharPtr canonical (g_strdelimit (g_strdup (name), "_", '-'));
    GCharPtr pattern (
        g_strdup_printf ("*invalid property id*\"%s\"*RecordingBlockEntry*", canonical.get ()));
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, pattern.get ());
    g_object_set (block.get (), name, "2000-01-01T00:00:00Z", nullptr);
    g_test_assert_expected_messages ();
  }
  g_test_expect_message ("GLib-GObject", G_LOG_LEVEL_WARNING, "*'filesize'*not writable*");
  g_object_set (block.get (), "filesize", G_GUINT64_CONSTANT (77), nullptr);
  g_test_assert_expected_messages ();

  g_assert_cmpstr (recording_block_entry_get_filename (block.get ()), ==, id.get ());
  assert_text (string_property (block.get (), "storage_id"), volume_id ());
  assert_text (string_property (block.get (), "start_time"), "<NULL>");
  assert_text (string_property (block.get (), "base_path"), "<NULL>");
  g_assert_cmpuint (file_size_property (block.get ()), ==, 0);
}

// Sets times in an order that brings out the rules: a stop needs a start, a start is accepted
// once, and a stop may not precede the start but may be changed later. A refused call leaves the
// earlier values as they were.
void
test_start_and_stop_rules ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_RULES"));
  GObjectPtr<RecordingBlockEntry> block (recording_block_entry_new (entry.get (), &START));
  RecordingBlockEntry *b = block.get ();
  // Declared after the two smart pointers, so it is released before they drop the block and the
  // entry that owns the lock.
  MutexLock lock (entry->lock);  // as the registry calls them

  GTimeVal stop = STOP;
  g_assert_false (recording_block_entry_set_stop_time (b, &stop, TRUE));  // no start yet
  // Microseconds run from 0 to 999999, so 1000000 is just out of range. The next case has a
  // negative second. Neither may leave a base path behind.
  GTimeVal bad_usec = at (100, 1000000);
  g_assert_false (recording_block_entry_set_start_time (b, &bad_usec));
  GTimeVal bad_sec = at (-5, 0);
  g_assert_false (recording_block_entry_set_start_time (b, &bad_sec));
  g_assert_null (b->base_path);

  GTimeVal start = START;
  g_assert_true (recording_block_entry_set_start_time (b, &start));
  g_assert_cmpstr (b->base_path, ==, "20160101_00");
  // Two hours later is 02:30, which would give the directory 20160101_02. The unchanged base path
  // below shows that the refused start did not move the block.
  GTimeVal later = at (START.tv_sec + 7200, 0);
  g_assert_false (recording_block_entry_set_start_time (b, &start));  // even the same value
  g_assert_false (recording_block_entry_set_start_time (b, &later));
  g_assert_cmpint (b->start_time.tv_sec, ==, START.tv_sec);
  g_assert_cmpint (b->start_time.tv_usec, ==, START.tv_usec);
  g_assert_cmpstr (b->base_path, ==, "20160101_00");

  // The comparison goes down to the microsecond: a start of .250000 refuses a stop at .249999 in
  // the same second and accepts one at .250000.
  GTimeVal one_usec_early = at (START.tv_sec, START.tv_usec - 1);
  g_assert_false (recording_block_entry_set_stop_time (b, &one_usec_early, TRUE));
  g_assert_false (recording_block_entry_set_stop_time (b, &bad_usec, TRUE));
  g_assert_true (rec_indexer_valid_time (b->stop_time) == FALSE);
  g_assert_true (recording_block_entry_set_stop_time (b, &start, TRUE));  // equal is fine
  g_assert_cmpint (b->stop_time.tv_usec, ==, START.tv_usec);
  g_assert_true (recording_block_entry_set_stop_time (b, &stop, TRUE));
  g_assert_cmpint (b->stop_time.tv_sec, ==, STOP.tv_sec);
}

void
test_compare_and_next ()
{
  struct Case {
    GTimeVal a, b;
    gint expected;
  } cases[] = {
    { { 10, 5 }, { 10, 5 }, 0 },      { { 9, 999999 }, { 10, 0 }, -1 },
    { { 10, 1 }, { 10, 0 }, 1 },      { { -1, -1 }, { 0, 0 }, -1 },  // the invalid time sorts first
    { { 11, 0 }, { 10, 999999 }, 1 },
  };
  for (const Case &c : cases) {
    g_assert_cmpint (recording_block_start_time_data_compare_func (&c.a, &c.b, nullptr), ==,
                     c.expected);
    g_assert_cmpint (recording_block_start_time_data_compare_func (&c.b, &c.a, nullptr), ==,
                     -c.expected);
  }

  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_NEXT"));
  add_listed_block (entry.get (), "N1", at (100, 0), at (110, 500));
  add_listed_block (entry.get (), "N2", at (110, 500), at (120, 0));
  add_listed_block (entry.get (), "N3", at (120, 1), INVALID);
  RecordingBlockEntry *n1 = block_in_table (entry.get (), "N1");
  RecordingBlockEntry *n2 = block_in_table (entry.get (), "N2");
  RecordingBlockEntry *n3 = block_in_table (entry.get (), "N3");
  g_assert_true (recording_block_is_next_block (n1, n2));
  g_assert_false (recording_block_is_next_block (n2, n1));
  g_assert_false (recording_block_is_next_block (n2, n3));  // one microsecond apart
  g_assert_cmpint (recording_block_start_time_compare_func (n1, n2), ==, -1);
  g_assert_cmpint (recording_block_start_time_compare_func (n3, n2), ==, 1);
}

// --- a block's life through the registry --------------------------------

void
test_block_lifecycle ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_LIFE"));
  Recorder created ("NewRecordingBlock");
  Recorder finished ("FinishedRecordingBlock");

  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  g_assert_nonnull (id);
  g_assert_cmpuint (tabled (entry.get ()), ==, 1);
  g_assert_cmpuint (listed (entry.get ()), ==, 1);
  RecordingBlockEntry *block = block_in_table (entry.get (), id.get ());
  g_assert_true (entry->blocks.head->data == block);
  g_assert_true (block->recording == entry.get ());

  g_assert_true (event_recorder_wait (created.r, 1, 5000));
  std::string block_path = std::string ("20160101_00/") + id.get ();
  g_assert_cmpstr (created.get ("RecordingId"), ==, "REC_LIFE");
  g_assert_cmpstr (created.get ("RecordingBlockId"), ==, id.get ());
  g_assert_cmpstr (created.get ("DiskID"), ==, volume_id ());
  g_assert_cmpstr (created.get ("StartTime"), ==, "2016-01-01T00:30:00.250000Z");
  g_assert_cmpstr (created.get ("RecordingBlockPath"), ==, block_path.c_str ());

  std::string stem = block_stem (entry.get (), id.get ());
  std::string recording_text =
      block_metafile (id.get (), "REC_LIFE", "2016-01-01T00:30:00.250000Z", nullptr);
  assert_text (file_text (stem + ".xml"), recording_text);

  gchar *storage_id = nullptr;
  GCharPtr filename (recording_entry_get_block_filename (entry.get (), id.get (), &storage_id));
  GCharPtr owned_storage_id (storage_id);
  g_assert_cmpstr (filename.get (), ==, block_path.c_str ());
  g_assert_cmpstr (storage_id, ==, volume_id ());

  write_media_file (stem + ".mkv", 1048576);

  // A stop time alone changes neither the file nor the size, and says nothing.
  GTimeVal stop = STOP;
  g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, TRUE));
  assert_text (file_text (stem + ".xml"), recording_text);
  g_assert_cmpuint (file_size_property (block), ==, 0);
  g_assert_cmpuint (finished.count (), ==, 0);

  g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE));
  assert_text (file_text (stem + ".xml"),
               block_metafile (id.get (), "REC_LIFE", "2016-01-01T00:30:00.250000Z",
                               "2016-01-01T00:30:10Z"));
  guint64 expected_size = space_of (stem + ".mkv") + space_of (stem + ".xml");
  g_assert_cmpuint (expected_size, >=, 1048576);
  g_assert_cmpuint (file_size_property (block), ==, expected_size);
  g_assert_true (event_recorder_wait (finished.r, 1, 5000));
  GCharPtr size_text (g_strdup_printf ("%" G_GUINT64_FORMAT, expected_size));
  g_assert_cmpstr (finished.get ("RecordingId"), ==, "REC_LIFE");
  g_assert_cmpstr (finished.get ("RecordingBlockId"), ==, id.get ());
  g_assert_cmpstr (finished.get ("StopTime"), ==, "2016-01-01T00:30:10Z");
  g_assert_cmpstr (finished.get ("FileSize"), ==, size_text.get ());

  // A later stop time rewrites the file and is announced again.
  GTimeVal later = at (STOP.tv_sec + 5, 500000);
  g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &later, FALSE));
  assert_text (file_text (stem + ".xml"),
               block_metafile (id.get (), "REC_LIFE", "2016-01-01T00:30:00.250000Z",
                               "2016-01-01T00:30:15.500000Z"));
  g_assert_true (event_recorder_wait (finished.r, 2, 5000));
  g_assert_cmpstr (finished.get ("StopTime", 1), ==, "2016-01-01T00:30:15.500000Z");
  g_assert_cmpuint (created.count (), ==, 1);
  g_assert_false (g_file_test ((stem + ".temp").c_str (), G_FILE_TEST_EXISTS));

  GTimeVal start_out, stop_out;
  g_assert_true (
      recording_entry_get_recording_block_times (entry.get (), id.get (), &start_out, &stop_out));
  g_assert_cmpint (start_out.tv_sec, ==, START.tv_sec);
  g_assert_cmpint (start_out.tv_usec, ==, START.tv_usec);
  g_assert_cmpint (stop_out.tv_sec, ==, later.tv_sec);
  g_assert_cmpint (stop_out.tv_usec, ==, later.tv_usec);
  g_assert_false (
      recording_entry_get_recording_block_times (entry.get (), "NOPE", &start_out, &stop_out));
  g_assert_cmpint (start_out.tv_sec, ==, START.tv_sec);

  // An earlier stop than the start is refused and keeps the last one.
  GTimeVal early = at (START.tv_sec - 1, 0);
  g_assert_false (recording_entry_set_block_stop_time (entry.get (), id.get (), &early, FALSE));
  g_assert_cmpint (block->stop_time.tv_sec, ==, later.tv_sec);
}

// Without media content the size is 0, although the metafile exists and takes space: the metafile
// is not counted alone. The block still closes successfully and its event carries "0".
void
test_unmeasured_sizes ()
{
  struct Case {
    const gchar *what;
    // Signed, so that -1 can mean no file while 0 means an empty one.
    gssize media_size;  // -1: no media file
  } cases[] = {
    { "no media file", -1 },
    { "empty media file", 0 },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_UNMEASURED"));
    Recorder finished ("FinishedRecordingBlock");
    GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
    std::string stem = block_stem (entry.get (), id.get ());
    if (c.media_size >= 0)
      write_media_file (stem + ".mkv", c.media_size);

    GTimeVal stop = STOP;
    g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE));
    g_assert_true (g_file_test ((stem + ".xml").c_str (), G_FILE_TEST_IS_REGULAR));
    g_assert_cmpuint (file_size_property (block_in_table (entry.get (), id.get ())), ==, 0);
    g_assert_true (event_recorder_wait (finished.r, 1, 5000));
    g_assert_cmpstr (finished.get ("FileSize"), ==, "0");
  }
}

void
test_deleted_recording_writes_nothing ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_DELETED"));
  // Marked after the recording was opened, so the writes of the block are what the mark has to
  // suppress.
  recording_entry_set_deleted (entry.get ());

  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  g_assert_nonnull (id);
  std::string stem = block_stem (entry.get (), id.get ());
  g_assert_false (g_file_test ((stem + ".xml").c_str (), G_FILE_TEST_EXISTS));
  GTimeVal stop = STOP;
  // The stop succeeds although no file is written: for a deleted recording a skipped write is not
  // an error.
  g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE));
  g_assert_false (g_file_test ((stem + ".xml").c_str (), G_FILE_TEST_EXISTS));
}

// The stop time is stored before the write is tried and is not taken back when the write fails.
// The call returns FALSE, memory shows the new stop, and the size remains 0.
void
test_failed_write_keeps_stop_time ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_FAIL"));
  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  RecordingBlockEntry *block = block_in_table (entry.get (), id.get ());
  {
    // The block's volume is one the volume manager does not list.
    MutexLock lock (block->lock);
    // The block owns this string, so the old one is freed and the new one allocated. The scope
    // ends the lock before the registry is called.
    g_free (block->storage_id);
    block->storage_id = g_strdup ("no-such-volume");
  }
  GTimeVal stop = STOP;
  g_assert_false (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE));
  assert_text (string_property (block, "stop_time"), "2016-01-01T00:30:10Z");
  g_assert_cmpuint (file_size_property (block), ==, 0);
}

// A recording without a start time has no directory, so its blocks have
// nowhere to go: each write fails as every failed metafile write does,
// logged and reported to the storage manager.
void
test_block_without_directory_fails_like_any_write ()
{
  GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_NODIR", volume_id (), nullptr));
  g_assert_null (recording_entry_get_base_path (entry.get ()));
  const guint reports_before = storage_stand_in_read_write_errors (volume_id ());

  const std::string no_dir = "Block * of recording REC_NODIR has no directory on the volume";
  const std::string failed =
      std::string ("Could not save metafile '*.xml' due to error: ") + g_strerror (ENOENT);
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, no_dir.c_str ());
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, failed.c_str ());
  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  g_test_assert_expected_messages ();
  g_assert_nonnull (id);
  g_assert_cmpuint (storage_stand_in_read_write_errors (volume_id ()) - reports_before, ==, 1);

  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, no_dir.c_str ());
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, failed.c_str ());
  GTimeVal stop = STOP;
  g_assert_false (recording_entry_set_block_stop_time (entry.get (), id.get (), &stop, FALSE));
  g_test_assert_expected_messages ();
  g_assert_cmpuint (storage_stand_in_read_write_errors (volume_id ()) - reports_before, ==, 2);
}

void
test_invalid_start_stays_in_table ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_INVALID"));
  Recorder created ("NewRecordingBlock");

  g_assert_null (recording_entry_get_new_block (entry.get (), &INVALID));
  g_assert_cmpuint (tabled (entry.get ()), ==, 1);
  g_assert_cmpuint (listed (entry.get ()), ==, 0);
  GHashTableIter it;
  gpointer key = nullptr;
  g_hash_table_iter_init (&it, entry->block_table);
  g_assert_true (g_hash_table_iter_next (&it, &key, nullptr));
  GCharPtr id (g_strdup (static_cast<const gchar *> (key)));

  g_assert_false (recording_entry_remove_block (entry.get (), id.get ()));
  g_assert_cmpuint (tabled (entry.get ()), ==, 1);
  g_assert_cmpuint (created.count (), ==, 0);

  GTimeVal start = START;
  g_assert_true (recording_entry_set_block_start_time (entry.get (), id.get (), &start));
  g_assert_cmpuint (listed (entry.get ()), ==, 1);
  g_assert_false (recording_entry_set_block_start_time (entry.get (), id.get (), &start));
  g_assert_cmpuint (listed (entry.get ()), ==, 1);
  g_assert_true (event_recorder_wait (created.r, 1, 5000));
  g_assert_cmpuint (created.count (), ==, 1);
  g_assert_cmpstr (created.get ("RecordingBlockId"), ==, id.get ());
  assert_text (file_text (block_stem (entry.get (), id.get ()) + ".xml"),
               block_metafile (id.get (), "REC_INVALID", "2016-01-01T00:30:00.250000Z", nullptr));
  g_assert_true (recording_entry_remove_block (entry.get (), id.get ()));
  g_assert_cmpuint (tabled (entry.get ()), ==, 0);
  g_assert_true (recording_entry_remove_block (entry.get (), id.get ()));  // no longer held
}

// The names in the recording's directory on the volume, sorted.
std::vector<std::string>
recording_directory_names (RecordingEntry *entry)
{
  std::string path = std::string (volume_mount ()) + "/" + recording_entry_get_base_path (entry);
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  g_assert_nonnull (dir);
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name (dir))
    names.push_back (name);
  g_dir_close (dir);
  std::sort (names.begin (), names.end ());
  return names;
}

// A start time no metafile can hold is refused with a warning naming the
// block and its recording: no block is listed, announced or written.
void
test_start_without_text_refused ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_NO_TEXT"));
  Recorder created ("NewRecordingBlock");
  const GTimeVal no_text[] = { { G_MAXLONG / 2, 0 },
                               { G_GINT64_CONSTANT (253402300800), 0 },
                               { G_MAXLONG, 999999 } };
  for (const GTimeVal &start : no_text) {
    g_test_message ("case: %ld s", start.tv_sec);
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                           "Refusing start time of block '*' of recording 'REC_NO_TEXT'*");
    g_assert_null (recording_entry_get_new_block (entry.get (), &start));
    g_test_assert_expected_messages ();
  }
  g_assert_cmpuint (listed (entry.get ()), ==, 0);
  g_assert_cmpuint (created.count (), ==, 0);
  g_assert_true (recording_directory_names (entry.get ())
                 == std::vector<std::string>{ "recording.xml" });

  // A refused block can still be given a start time that has a text.
  GHashTableIter it;
  gpointer key = nullptr;
  g_hash_table_iter_init (&it, entry->block_table);
  g_assert_true (g_hash_table_iter_next (&it, &key, nullptr));
  GCharPtr id (g_strdup (static_cast<const gchar *> (key)));
  GTimeVal start = START;
  g_assert_true (recording_entry_set_block_start_time (entry.get (), id.get (), &start));
  g_assert_cmpuint (listed (entry.get ()), ==, 1);
}

// Among blocks with the same start, a newcomer goes before those already listed, so the second id
// is expected at the head.
void
test_equal_start_times_newest_first ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_EQUAL"));
  GCharPtr first (recording_entry_get_new_block (entry.get (), &START));
  GCharPtr second (recording_entry_get_new_block (entry.get (), &START));
  g_assert_nonnull (first);
  g_assert_nonnull (second);
  std::vector<std::string> expected = { second.get (), first.get () };
  g_assert_true (listed_ids (entry.get ()) == expected);
}

// Every arrival order gives the order of "before the first block that
// starts at the same time or later", built here from the head.
void
test_sorted_placement ()
{
  struct Case {
    const gchar *what;
    std::vector<GTimeVal> starts;
  } cases[] = {
    { "in order", { at (1), at (2), at (3), at (4) } },
    { "reversed", { at (4), at (3), at (2), at (1) } },
    { "all equal", { at (5), at (5), at (5) } },
    { "microsecond ties", { at (5, 1), at (5, 0), at (5, 1), at (4, 999999), at (5, 0) } },
    { "mixed with invalid", { at (3), INVALID, at (1), at (3), INVALID, at (2), at (0) } },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_SORT"));
    std::vector<std::pair<GTimeVal, std::string>> reference;
    for (gsize i = 0; i < c.starts.size (); i++) {
      std::string id = "S" + std::to_string (i);
      add_listed_block (entry.get (), id.c_str (), c.starts[i], INVALID, "20160101_00/x");
      auto pos = std::find_if (reference.begin (), reference.end (), [&] (const auto &r) {
        return recording_block_start_time_data_compare_func (&r.first, &c.starts[i], nullptr) >= 0;
      });
      reference.insert (pos, { c.starts[i], id });
    }
    std::vector<std::string> expected;
    for (const auto &r : reference)
      expected.push_back (r.second);
    g_assert_true (listed_ids (entry.get ()) == expected);
    g_assert_true (RECORDING_BLOCK_ENTRY (entry->blocks.tail->data)->block_id == expected.back ());
    g_assert_cmpuint (entry->blocks.length, ==, c.starts.size ());
    assert_nodes_match_list (entry.get ());
  }
}

// --- removal ------------------------------------------------------------

struct RemovalSeen {
  RecordingEntry *entry;
  GList *node = nullptr;
  gboolean linked = FALSE;
  gboolean lock_held = FALSE;
  guint count = 0;
};

// Observes the state in which handlers of delete_recording_block run: the node is still linked in
// the queue and the entry's lock is held. A handler can therefore still reach the neighbours of
// the node, and must not take the lock itself.
void
on_delete_recording_block (RecordingEntry *entry, gpointer node, gpointer user_data)
{
  auto *seen = static_cast<RemovalSeen *> (user_data);
  seen->count++;
  seen->node = static_cast<GList *> (node);
  seen->linked = g_queue_link_index (&entry->blocks, seen->node) >= 0;
  // A failed try means that the lock is held. If the try succeeds, this handler has just taken the
  // lock and has to give it back.
  seen->lock_held = !g_mutex_trylock (entry->lock);
  if (!seen->lock_held)
    g_mutex_unlock (entry->lock);
}

void
test_start_time_moves_for_contiguous_head ()
{
  struct Case {
    const gchar *what;
    GTimeVal second_start;
    const gchar *removed;
    gboolean group;
    gboolean signal;
    glong expected_start;
  } cases[] = {
    { "contiguous head", at (110), "H1", FALSE, TRUE, 110 },
    { "gap after head", at (111), "H1", FALSE, TRUE, 100 },
    { "second block", at (110), "H2", FALSE, TRUE, 100 },
    { "group entry", at (110), "H1", TRUE, TRUE, 100 },
    { "without signal", at (110), "H1", FALSE, FALSE, 100 },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_MOVE", volume_id (), nullptr));
    {
      MutexLock lock (entry->lock);
      entry->start_time = at (100);
    }
    if (c.group)
      recording_entry_add_to_recording_group (entry.get (), "GROUP_MOVE");
    add_listed_block (entry.get (), "H1", at (100), at (110));
    add_listed_block (entry.get (), "H2", c.second_start, at (120));
    RemovalSeen seen{ entry.get () };
    g_signal_connect (entry.get (), "delete_recording_block",
                      G_CALLBACK (on_delete_recording_block), &seen);
    RecordingBlockEntry *removed = block_in_table (entry.get (), c.removed);
    GList *node = g_queue_find (&entry->blocks, removed);

    if (c.signal) {
      g_assert_true (recording_entry_remove_block (entry.get (), c.removed));
    } else {
      MutexLock lock (entry->lock);
      g_assert_true (recording_entry_remove_block_locked (entry.get (), c.removed, FALSE));
    }
    g_assert_cmpint (entry->start_time.tv_sec, ==, c.expected_start);
    g_assert_cmpuint (seen.count, ==, c.signal ? 1 : 0);
    if (c.signal) {
      g_assert_true (seen.node == node);
      g_assert_true (seen.linked);
      g_assert_true (seen.lock_held);
    }
    g_assert_cmpuint (tabled (entry.get ()), ==, 1);
    g_assert_cmpuint (listed (entry.get ()), ==, 1);
    g_assert_cmpint (entry->removed_duration.tv_sec, ==, 10);
  }
}

// Removal goes straight to the block's own node: whichever node it is,
// only that one leaves, its neighbours meet, and the block forgets it.
void
test_remove_through_own_node ()
{
  struct Case {
    const gchar *removed;
    std::vector<std::string> left;
  } cases[] = {
    { "N0", { "N1", "N2", "N3", "N4" } },
    { "N2", { "N0", "N1", "N3", "N4" } },
    { "N4", { "N0", "N1", "N2", "N3" } },
  };
  for (const Case &c : cases) {
    g_test_message ("removing %s", c.removed);
    GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_NODE", volume_id (), nullptr));
    for (gint i = 0; i < 5; i++) {
      GCharPtr id (g_strdup_printf ("N%d", i));
      add_listed_block (entry.get (), id.get (), at (100 + 10 * i), at (110 + 10 * i),
                        "20160101_00/x");
    }
    GObjectPtr<RecordingBlockEntry> removed (
        RECORDING_BLOCK_ENTRY (g_object_ref (block_in_table (entry.get (), c.removed))));
    g_assert_nonnull (removed->list_node);

    g_assert_true (recording_entry_remove_block (entry.get (), c.removed));
    g_assert_null (removed->list_node);
    g_assert_true (listed_ids (entry.get ()) == c.left);
    g_assert_cmpstr (RECORDING_BLOCK_ENTRY (entry->blocks.head->data)->block_id, ==,
                     c.left.front ().c_str ());
    g_assert_cmpstr (RECORDING_BLOCK_ENTRY (entry->blocks.tail->data)->block_id, ==,
                     c.left.back ().c_str ());
    g_assert_cmpuint (tabled (entry.get ()), ==, 4);
    assert_nodes_match_list (entry.get ());
    g_assert_cmpint (entry->removed_duration.tv_sec, ==, 10);

    // The rest still leave one by one through their nodes.
    for (const std::string &id : c.left)
      g_assert_true (recording_entry_remove_block (entry.get (), id.c_str ()));
    g_assert_null (entry->blocks.head);
    g_assert_null (entry->blocks.tail);
    g_assert_cmpuint (listed (entry.get ()), ==, 0);
    g_assert_cmpuint (tabled (entry.get ()), ==, 0);
  }
}

// A listed block without a start time, given one later, moves to its
// place in its own node (an iterator standing on it stays on it); the
// node then serves its removal.
void
test_replace_keeps_own_node ()
{
  struct Case {
    const gchar *what;
    GTimeVal start;
    std::vector<std::string> order;
  } cases[] = {
    { "between", at (115), { "A", "U", "B", "C" } },
    { "first", at (90), { "U", "A", "B", "C" } },
    { "last", at (200), { "A", "B", "C", "U" } },
    { "equal start", at (120), { "A", "U", "B", "C" } },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_REPLACE"));
    add_listed_block (entry.get (), "A", at (100), at (110), "20160101_00/x");
    add_listed_block (entry.get (), "B", at (120), at (130), "20160101_00/x");
    add_listed_block (entry.get (), "C", at (130), at (140), "20160101_00/x");
    add_listed_block (entry.get (), "U", INVALID, INVALID, "20160101_00/x");
    std::vector<std::string> untimed_first = { "U", "A", "B", "C" };
    g_assert_true (listed_ids (entry.get ()) == untimed_first);
    RecordingBlockEntry *untimed = block_in_table (entry.get (), "U");
    GList *node = untimed->list_node;
    g_assert_true (node == entry->blocks.head);

    GTimeVal start = c.start;
    g_assert_true (recording_entry_set_block_start_time (entry.get (), "U", &start));
    g_assert_true (listed_ids (entry.get ()) == c.order);
    g_assert_true (untimed->list_node == node);
    g_assert_true (node->data == untimed);
    assert_nodes_match_list (entry.get ());

    g_assert_true (recording_entry_remove_block (entry.get (), "U"));
    std::vector<std::string> rest = { "A", "B", "C" };
    g_assert_true (listed_ids (entry.get ()) == rest);
    assert_nodes_match_list (entry.get ());
  }
}

void
test_removed_duration ()
{
  struct Case {
    GTimeVal start, stop;
    GTimeVal expected;
  } cases[] = {
    { at (100), at (110), at (10) },
    { at (100, 700000), at (102, 200000), at (1, 500000) },
    { at (100), INVALID, at (0) },
    { INVALID, at (100), at (0) },
  };
  for (const Case &c : cases) {
    GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_DUR", volume_id (), nullptr));
    add_listed_block (entry.get (), "D1", c.start, c.stop, "20160101_00/D1");
    g_assert_true (recording_entry_remove_block (entry.get (), "D1"));
    g_assert_cmpint (entry->removed_duration.tv_sec, ==, c.expected.tv_sec);
    g_assert_cmpint (entry->removed_duration.tv_usec, ==, c.expected.tv_usec);
    g_assert_cmpuint (tabled (entry.get ()), ==, 0);
    g_assert_cmpuint (listed (entry.get ()), ==, 0);
  }
}

void
test_purge_oldest_first ()
{
  GObjectPtr<RecordingEntry> entry (recording_entry_new ("REC_PURGE", volume_id (), nullptr));
  {
    MutexLock lock (entry->lock);
    entry->start_time = at (1000);
  }
  // Entered newest first, so the list order is the registry's work.
  for (gint i = 599; i >= 0; i--) {
    GCharPtr id (g_strdup_printf ("P%03d", i));
    add_listed_block (entry.get (), id.get (), at (1000 + 10 * i), at (1010 + 10 * i),
                      "20160101_00/x");
  }
  RemovalSeen seen{ entry.get () };
  g_signal_connect (entry.get (), "delete_recording_block", G_CALLBACK (on_delete_recording_block),
                    &seen);

  recording_entry_purge_cache (entry.get ());
  g_assert_cmpuint (tabled (entry.get ()), ==, 576);
  g_assert_cmpuint (listed (entry.get ()), ==, 576);
  g_assert_cmpstr (RECORDING_BLOCK_ENTRY (entry->blocks.head->data)->block_id, ==, "P024");
  g_assert_cmpstr (RECORDING_BLOCK_ENTRY (entry->blocks.tail->data)->block_id, ==, "P599");
  g_assert_null (block_in_table (entry.get (), "P023"));
  g_assert_nonnull (block_in_table (entry.get (), "P024"));
  g_assert_cmpint (entry->removed_duration.tv_sec, ==, 240);
  g_assert_cmpint (entry->start_time.tv_sec, ==, 1000);  // no move through a purge
  g_assert_cmpuint (seen.count, ==, 0);

  recording_entry_purge_cache (entry.get ());
  g_assert_cmpuint (tabled (entry.get ()), ==, 576);
  g_assert_cmpstr (RECORDING_BLOCK_ENTRY (entry->blocks.head->data)->block_id, ==, "P024");
  g_assert_cmpint (entry->removed_duration.tv_sec, ==, 240);
}

// In a group entry, a new block drives out the ones already held, far below the limit of 576:
// three go in, and the new block alone remains.
void
test_group_new_block_purges_all ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_GROUPED"));
  recording_entry_add_to_recording_group (entry.get (), "GROUP_ALL");
  for (gint i = 0; i < 3; i++) {
    GCharPtr id (g_strdup_printf ("G%d", i));
    add_listed_block (entry.get (), id.get (), at (START.tv_sec - 100 + i), INVALID,
                      "20160101_00/x");
  }
  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  g_assert_nonnull (id);
  std::vector<std::string> expected = { id.get () };
  g_assert_true (listed_ids (entry.get ()) == expected);
  g_assert_cmpuint (tabled (entry.get ()), ==, 1);
}

// --- new block ids -------------------------------------------------------

// Ten ids at another second: the last-ten rule no longer hides a repeat.
void
push_out_of_recent_ids ()
{
  const GTimeVal elsewhere = at (START.tv_sec + 7200);
  for (int i = 0; i < 10; i++)
    g_free (utils_create_block_id (&elsewhere));
}

// A new block's id is none its recording has, in memory or on the volume:
// with the random numbers seeded, the draw at the same second repeats the
// id of the first block once ten other ids have pushed it out of the
// last-ten rule, and the later block's files would replace the earlier
// one's.
void
test_new_block_id_untaken ()
{
  constexpr guint32 SEED = 21;
  struct Case {
    const char *taken_by;
    const char *file_suffix;  // nullptr: a block held in memory
  } cases[] = {
    { "a block held in memory", nullptr },
    { "a metafile on the volume", ".xml" },
    { "a metafile's temporary on the volume", ".temp" },
    { "a media file on the volume", ".mkv" },
  };
  for (const Case &c : cases) {
    g_test_message ("id taken by %s", c.taken_by);
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_IDS"));
    push_out_of_recent_ids ();
    g_random_set_seed (SEED);
    GCharPtr taken (c.file_suffix == nullptr ? recording_entry_get_new_block (entry.get (), &START)
                                             : utils_create_block_id (&START));
    g_assert_nonnull (taken);
    if (c.file_suffix != nullptr) {
      std::string stem = block_stem (entry.get (), taken.get ());
      GCharPtr directory (g_path_get_dirname (stem.c_str ()));
      g_assert_cmpint (g_mkdir_with_parents (directory.get (), 0775), ==, 0);
      write_media_file (stem + c.file_suffix, 1);
    }

    // The generator on its own repeats the id.
    push_out_of_recent_ids ();
    g_random_set_seed (SEED);
    GCharPtr repeat (utils_create_block_id (&START));
    assert_text (repeat.get (), taken.get ());

    push_out_of_recent_ids ();
    g_random_set_seed (SEED);
    GCharPtr again (recording_entry_get_new_block (entry.get (), &START));
    g_assert_nonnull (again);
    g_assert_cmpstr (again.get (), !=, taken.get ());
    // Same form: date, time, random number.
    g_assert_cmpint (strlen (again.get ()), ==, strlen (taken.get ()));
    g_assert_true (strncmp (again.get (), taken.get (), strlen ("YYYYMMDD_HHMMSS_")) == 0);
    g_assert_cmpuint (tabled (entry.get ()), ==, c.file_suffix == nullptr ? 2 : 1);
    test_remove_tree (
        (std::string (volume_mount ()) + "/" + recording_entry_get_base_path (entry.get ()))
            .c_str ());
  }
}

// The id the generator gives at @time with the random numbers seeded as
// the id tests seed them, and a new block of @entry drawn the same way.
constexpr guint32 ID_SEED = 21;

GCharPtr
seeded_id (const GTimeVal &time)
{
  push_out_of_recent_ids ();
  g_random_set_seed (ID_SEED);
  return GCharPtr (utils_create_block_id (&time));
}

GCharPtr
seeded_new_block (RecordingEntry *entry, const GTimeVal &time)
{
  push_out_of_recent_ids ();
  g_random_set_seed (ID_SEED);
  GCharPtr id (recording_entry_get_new_block (entry, &time));
  g_assert_nonnull (id);
  return id;
}

void
plant_block_file (RecordingEntry *entry, const gchar *name, const gchar *block_dir)
{
  std::string path = block_stem (entry, name, block_dir);
  GCharPtr directory (g_path_get_dirname (path.c_str ()));
  g_assert_cmpint (g_mkdir_with_parents (directory.get (), 0775), ==, 0);
  write_media_file (path, 1);
}

void
remove_recording_tree (RecordingEntry *entry)
{
  test_remove_tree (
      (std::string (volume_mount ()) + "/" + recording_entry_get_base_path (entry)).c_str ());
}

// A recording looks into a block directory once and then remembers the
// ids it hands out there: an id whose block left memory (its files stay
// on the volume) is still not drawn again, a directory first used after
// another one is looked into then, and a directory with more names than
// are remembered is asked about each one.
void
test_new_block_id_known_names ()
{
  g_test_message ("a handed-out id whose block left memory");
  {
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_KNOWN_0"));
    GCharPtr first (seeded_new_block (entry.get (), START));
    g_assert_true (recording_entry_remove_block (entry.get (), first.get ()));
    g_assert_cmpuint (tabled (entry.get ()), ==, 0);
    assert_text (seeded_id (START).get (), first.get ());
    GCharPtr again (seeded_new_block (entry.get (), START));
    g_assert_cmpstr (again.get (), !=, first.get ());
    remove_recording_tree (entry.get ());
  }

  g_test_message ("a file in the next hour's directory, there before its first block");
  {
    GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_KNOWN_1"));
    GCharPtr earlier (recording_entry_get_new_block (entry.get (), &START));
    g_assert_nonnull (earlier);
    const GTimeVal next_hour = at (START.tv_sec + 3600);
    GCharPtr planted (seeded_id (next_hour));
    plant_block_file (entry.get (), (std::string (planted.get ()) + ".temp").c_str (),
                      "20160101_01");
    GCharPtr drawn (seeded_new_block (entry.get (), next_hour));
    g_assert_cmpstr (drawn.get (), !=, planted.get ());
    remove_recording_tree (entry.get ());
  }

  // Up to MAX_KEPT known names the recording answers from what it knows:
  // a file that comes later under an id it never handed out is not looked
  // for (only the recording's producer makes block files there). One more
  // (the new block's id, or already in the listing) and every name is
  // asked of the file system again.
  for (gsize known : { BlockDirectoryNames::MAX_KEPT, BlockDirectoryNames::MAX_KEPT + 1,
                       BlockDirectoryNames::MAX_KEPT + 2 }) {
    g_test_message ("%" G_GSIZE_FORMAT " names known in the directory", known);
    GCharPtr recording_id (g_strdup_printf ("REC_KNOWN_%" G_GSIZE_FORMAT, known));
    GObjectPtr<RecordingEntry> entry (recording_on_volume (recording_id.get ()));
    for (gsize i = 0; i + 1 < known; i++) {
      GCharPtr filler (g_strdup_printf ("20151231_230000_%04" G_GSIZE_MODIFIER "X.mkv", i));
      plant_block_file (entry.get (), filler.get (), "20160101_00");
    }
    // The listing's names and this block's id: @known in all. A second
    // later than the planted name, so it cannot be that one.
    const GTimeVal second_later = at (START.tv_sec + 1);
    GCharPtr first (recording_entry_get_new_block (entry.get (), &second_later));
    g_assert_nonnull (first);
    GCharPtr planted (seeded_id (START));
    plant_block_file (entry.get (), (std::string (planted.get ()) + ".mkv").c_str (),
                      "20160101_00");
    GCharPtr drawn (seeded_new_block (entry.get (), START));
    if (known <= BlockDirectoryNames::MAX_KEPT)
      g_assert_cmpstr (drawn.get (), ==, planted.get ());
    else
      g_assert_cmpstr (drawn.get (), !=, planted.get ());
    remove_recording_tree (entry.get ());
  }
}

// --- blocks from the indexer --------------------------------------------

void
test_new_block_full ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_FULL"));
  Recorder created ("NewRecordingBlock");
  GTimeVal five = at (START.tv_sec + 5 * 3600, 0);  // 05:30

  add_listed_block (entry.get (), "F1", five, at (five.tv_sec + 10), "20160101_00/F1");
  add_listed_block (entry.get (), "F2", five, INVALID, nullptr, nullptr, nullptr, "vol-other");
  add_listed_block (entry.get (), "F3", INVALID, INVALID, "", "REC_MEMBER",
                    "20160101/00/REC_MEMBER");
  RecordingBlockEntry *f1 = block_in_table (entry.get (), "F1");
  RecordingBlockEntry *f2 = block_in_table (entry.get (), "F2");
  RecordingBlockEntry *f3 = block_in_table (entry.get (), "F3");
  g_assert_cmpuint (listed (entry.get ()), ==, 3);

  g_assert_cmpstr (f1->base_path, ==, "20160101_00");  // the path wins over the start hour
  g_assert_cmpstr (f2->base_path, ==, "20160101_05");  // derived from the start time
  g_assert_null (f3->base_path);                       // no piece, no valid start
  g_assert_null (f1->storage_id);                      // the entry's stands for it
  assert_text (string_property (f1, "storage_id"), volume_id ());
  g_assert_cmpstr (f2->storage_id, ==, "vol-other");
  g_assert_cmpstr (f1->recording_id, ==, "REC_FULL");
  g_assert_null (f1->recording_path);
  g_assert_cmpstr (f3->recording_id, ==, "REC_MEMBER");
  g_assert_cmpstr (f3->recording_path, ==, "20160101/00/REC_MEMBER");
  g_assert_true (f1->recording == entry.get ());
  g_assert_cmpint (f1->stop_time.tv_sec, ==, five.tv_sec + 10);

  // An id already held changes nothing.
  add_listed_block (entry.get (), "F1", at (1), at (2), "20990101_00/F1", nullptr, nullptr,
                    "vol-x");
  g_assert_true (block_in_table (entry.get (), "F1") == f1);
  g_assert_cmpint (f1->start_time.tv_sec, ==, five.tv_sec);
  g_assert_cmpstr (f1->base_path, ==, "20160101_00");
  g_assert_null (f1->storage_id);
  g_assert_cmpuint (tabled (entry.get ()), ==, 3);
  g_assert_cmpuint (listed (entry.get ()), ==, 3);

  // No event and no file for blocks the indexer already knows.
  g_assert_cmpuint (created.count (), ==, 0);
  std::string f1_xml = block_stem (entry.get (), "F1") + ".xml";
  g_assert_false (g_file_test (f1_xml.c_str (), G_FILE_TEST_EXISTS));
}

void
test_unsafe_blocks_skipped ()
{
  struct Case {
    const gchar *block_id;
    const gchar *block_path;
    const gchar *recording_id;
    const gchar *recording_path;
  } cases[] = {
    { nullptr, nullptr, nullptr, nullptr },
    { "", nullptr, nullptr, nullptr },
    { "..", nullptr, nullptr, nullptr },
    { ".", nullptr, nullptr, nullptr },
    { "a/b", nullptr, nullptr, nullptr },
    { "../x", nullptr, nullptr, nullptr },
    { "U1", "../U1", nullptr, nullptr },
    { "U1", "/U1", nullptr, nullptr },
    { "U1", "./U1", nullptr, nullptr },
    { "U1", "20160101_00/U1", "REC_M", "../../etc" },
    { "U1", "20160101_00/U1", "REC_M", "/etc/x" },
    { "U1", "20160101_00/U1", "REC_M", "a//b" },
    { "U1", "20160101_00/U1", "REC_M", "a/../b" },
  };
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_UNSAFE"));
  for (const Case &c : cases) {
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, "Skipping block*unsafe block id or path");
    add_listed_block (entry.get (), c.block_id, START, STOP, c.block_path, c.recording_id,
                      c.recording_path);
    g_test_assert_expected_messages ();
    g_assert_cmpuint (tabled (entry.get ()), ==, 0);
    g_assert_cmpuint (listed (entry.get ()), ==, 0);
  }
  // The same pieces in their safe form are taken.
  add_listed_block (entry.get (), "U1", START, STOP, "20160101_00/U1", "REC_M",
                    "20160101/00/REC_M");
  g_assert_cmpuint (tabled (entry.get ()), ==, 1);
}

// --- lookup ----------------------------------------------------------------

void
test_group_lookup_names_member ()
{
  GObjectPtr<RecordingEntry> group (recording_entry_new ("GROUP_L", volume_id (), &START));
  recording_entry_add_to_recording_group (group.get (), "GROUP_L");
  add_listed_block (group.get (), "M1B", at (100), at (110), "20160101_00/M1B", "MEMBER_1",
                    "20160101/00/MEMBER_1");
  add_listed_block (group.get (), "M2B", at (110), at (120), "20160101_01/M2B", "MEMBER_2",
                    "20160101/01/MEMBER_2");

  GTimeVal start_out, stop_out;
  g_assert_true (
      recording_entry_get_recording_block_times (group.get (), "M2B", &start_out, &stop_out));
  g_assert_cmpstr (group->recording_id, ==, "MEMBER_2");
  g_assert_cmpstr (group->base_path, ==, "20160101/01/MEMBER_2");

  gchar *storage_id = nullptr;
  GCharPtr filename (recording_entry_get_block_filename (group.get (), "M1B", &storage_id));
  GCharPtr owned (storage_id);
  g_assert_cmpstr (filename.get (), ==, "20160101_00/M1B");
  g_assert_cmpstr (group->recording_id, ==, "MEMBER_1");
  g_assert_cmpstr (group->base_path, ==, "20160101/00/MEMBER_1");

  // A miss renames nothing.
  g_assert_false (
      recording_entry_get_recording_block_times (group.get (), "NONE", &start_out, &stop_out));
  // The name from the last successful lookup remains, so an entry's recording id always has to be
  // read together with the lookup it belongs to.
  g_assert_cmpstr (group->recording_id, ==, "MEMBER_1");
}

void
test_block_filename_misses ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_MISS"));
  gchar stale[] = "stale";
  gchar *storage_id = stale;  // cleared before any check

  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                         "recording_entry_get_block_filename: assertion 'block_entry' failed");
  g_assert_null (recording_entry_get_block_filename (entry.get (), "NOPE", &storage_id));
  g_test_assert_expected_messages ();
  g_assert_null (storage_id);
  g_assert_true (g_mutex_trylock (entry->lock));
  g_mutex_unlock (entry->lock);

  // Held, but without a start time: no base path, no name.
  add_listed_block (entry.get (), "NO_START", INVALID, INVALID);
  g_assert_null (recording_entry_get_block_filename (entry.get (), "NO_START", &storage_id));
  g_assert_null (storage_id);
}

// A GLib print handler receives the text and no user data, so the buffer has to be reachable from
// here. It is set while a dump is being captured and NULL otherwise.
GString *printed;

void
capture_print (const gchar *text)
{
  g_string_append (printed, text);
}

std::string
debug_dump_of (RecordingBlockEntry *block)
{
  printed = g_string_new (nullptr);
  GPrintFunc previous = g_set_print_handler (capture_print);
  recording_block_debug (block);
  g_set_print_handler (previous);
  std::string text (printed->str);
  g_string_free (printed, TRUE);
  printed = nullptr;
  return text;
}

std::string
expected_dump (RecordingBlockEntry *block, const std::string &body)
{
  const std::string rule = "-----------------------\n";
  // The address is formatted with the same kind of conversion as other GLib output, so the text
  // can be compared exactly.
  GCharPtr address (g_strdup_printf ("%p", static_cast<void *> (block)));
  return rule + "RecordingBlockEntry: " + address.get () + "\n" + rule + body + rule;
}

// Compares complete dumps for two kinds of block. One made by the registry knows its recording
// path and has both times; one entered with data from the indexer shows (null) for the path and
// Invalid for the times.
void
test_block_debug_dump ()
{
  GObjectPtr<RecordingEntry> entry (recording_on_volume ("REC_DEBUG"));
  GCharPtr id (recording_entry_get_new_block (entry.get (), &START));
  // TRUE keeps the change in memory, which is enough for a dump and avoids another write of the
  // metafile.
  g_assert_true (recording_entry_set_block_stop_time (entry.get (), id.get (), &STOP, TRUE));
  RecordingBlockEntry *timed = block_in_table (entry.get (), id.get ());
  assert_text (debug_dump_of (timed),
               expected_dump (timed, std::string ("  block id ") + id.get () + "\n"
                                         + "  recording id REC_DEBUG\n"
                                         + "  recording path 20160101/00/REC_DEBUG\n"
                                         + "  start time 2016-01-01T00:30:00.250000Z\n"
                                         + "  stop time 2016-01-01T00:30:10Z\n"));

  // A block entered from the indexer for a single recording has no
  // recording path of its own, and this one no times either.
  add_listed_block (entry.get (), "FROM_INDEXER", INVALID, INVALID);
  RecordingBlockEntry *untimed = block_in_table (entry.get (), "FROM_INDEXER");
  assert_text (debug_dump_of (untimed),
               expected_dump (untimed, "  block id FROM_INDEXER\n  recording id REC_DEBUG\n"
                                       "  recording path (null)\n  start time Invalid\n"
                                       "  stop time Invalid\n"));
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);

  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  rec_indexer_start_event_server ();
  volume = test_volume_new ("blocks-volume");

  g_test_add_func ("/blocks/entry/new-is-untimed", test_new_block_is_untimed);
  g_test_add_func ("/blocks/entry/properties-cannot-be-set", test_properties_cannot_be_set);
  g_test_add_func ("/blocks/entry/start-and-stop-rules", test_start_and_stop_rules);
  g_test_add_func ("/blocks/entry/compare-and-next", test_compare_and_next);
  g_test_add_func ("/blocks/lifecycle-metafile-and-events", test_block_lifecycle);
  g_test_add_func ("/blocks/unmeasured-size-is-zero", test_unmeasured_sizes);
  g_test_add_func ("/blocks/deleted-recording-writes-nothing",
                   test_deleted_recording_writes_nothing);
  g_test_add_func ("/blocks/failed-write-keeps-stop-time", test_failed_write_keeps_stop_time);
  g_test_add_func ("/blocks/failed-write/no-directory-takes-failure-step",
                   test_block_without_directory_fails_like_any_write);
  g_test_add_func ("/blocks/invalid-start-stays-in-table", test_invalid_start_stays_in_table);
  g_test_add_func ("/blocks/start-without-text-refused", test_start_without_text_refused);
  g_test_add_func ("/blocks/equal-start-newest-first", test_equal_start_times_newest_first);
  g_test_add_func ("/blocks/sorted-placement", test_sorted_placement);
  g_test_add_func ("/blocks/remove/start-time-moves-for-contiguous-head",
                   test_start_time_moves_for_contiguous_head);
  g_test_add_func ("/blocks/remove/removed-duration", test_removed_duration);
  g_test_add_func ("/blocks/remove/through-own-node", test_remove_through_own_node);
  g_test_add_func ("/blocks/replace-keeps-own-node", test_replace_keeps_own_node);
  g_test_add_func ("/blocks/purge/oldest-first-down-to-576", test_purge_oldest_first);
  g_test_add_func ("/blocks/purge/group-new-block-purges-all", test_group_new_block_purges_all);
  g_test_add_func ("/blocks/new-id/none-the-recording-has", test_new_block_id_untaken);
  g_test_add_func ("/blocks/new-id/known-names", test_new_block_id_known_names);
  g_test_add_func ("/blocks/indexer/new-block-full", test_new_block_full);
  g_test_add_func ("/blocks/indexer/unsafe-blocks-skipped", test_unsafe_blocks_skipped);
  g_test_add_func ("/blocks/lookup/group-names-member", test_group_lookup_names_member);
  g_test_add_func ("/blocks/lookup/filename-misses", test_block_filename_misses);
  g_test_add_func ("/blocks/debug-dump", test_block_debug_dump);

  int rc = g_test_run ();

  test_volume_free (volume);
  rec_indexer_stop_event_server ();
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  return rc;
}
