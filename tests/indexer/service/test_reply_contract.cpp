// SPDX-License-Identifier: LGPL-2.1-or-later
// The reply contract between the service and the library: the records the
// service builds from its index, asked for with the library's own requests
// and read by the library's own converters, give back every field by value
// (a field in the wrong position reads as another field's text, not only
// as a record of the wrong width).
#include <gio/gio.h>

#include <string>

#include "dbus/reply_records.h"
#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "service_fixture.h"
#include "store_fixture.h"
#include "util/glib_ptr.h"

using namespace indexer_test;

namespace {

constexpr gint64 MIN = 60 * SEC;

// Every text of a field distinct from every other, so that two swapped
// positions cannot read as each other.
Recording
distinct_recording (const std::string &id, gint64 start_us, gint64 stop_us)
{
  Recording r = recording (id, "SD_DISK", start_us, "grp");
  r.base_path = "20200913/12/" + id;
  r.source = "source of " + id;
  r.trigger_name = "event of " + id;
  r.trigger_trigger = "trigger of " + id;
  r.trigger_type = "type of " + id;
  r.stop_us = stop_us;
  return r;
}

// SD_DISK: group "grp" of m1 (T0 + 0.25 s to 2 min and 0.5 s, blocks g1
// complete and g2 running) and m2 (10 to 12 min, block g3).
struct Service {
  TempDir dir;
  TestVolumes volumes;
  std::unique_ptr<ServiceThread> thread;

  Service ()
  {
    auto store = std::shared_ptr<Store> (open_store (dir.db (), "SD_DISK"));
    Block g1 = block ("m1", "g1", T0 + 250000, T0 + MIN + 125000, 1111);
    Block g2 = block ("m1", "g2", T0 + MIN + 125000, std::nullopt, 2222);
    Block g3 = block ("m2", "g3", T0 + 10 * MIN, T0 + 12 * MIN, 3333);
    g3.hour_dir = "20200913_13";
    ingest (*store,
            { distinct_recording ("m1", T0 + 250000, T0 + 2 * MIN + 500000),
              distinct_recording ("m2", T0 + 10 * MIN, T0 + 12 * MIN) },
            { g1, g2, g3 });
    volumes.add (store);
    thread = std::make_unique<ServiceThread> (volumes);
  }
};

void
assert_time (const GTimeVal &time, gint64 expected_us)
{
  g_assert_cmpint (time.tv_sec, ==, expected_us / G_USEC_PER_SEC);
  g_assert_cmpint (time.tv_usec, ==, expected_us % G_USEC_PER_SEC);
}

void
assert_text (GdbusMsgResp *reply, guint position, const char *expected)
{
  g_assert_cmpstr (gdbus_msg_get_string (reply, position), ==, expected);
}

struct RecordCase {
  const char *name;
  bool group;
  gint64 stop_us;  // the first member's, or the group's last stop
};

const RecordCase record_cases[] = {
  { "recording", false, T0 + 2 * MIN + 500000 },
  { "group", true, T0 + 12 * MIN },
};

GdbusMsgResp *
ask_recording_record (bool group)
{
  if (group)
    return dbus_get_recording_group_information ("grp", "SD_DISK");
  GdbusMsg *msg = gdbus_msg_new (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                 "GetRecordingInformation", "(ss)");
  GdbusMsgResp *reply = gdbus_msg_send (msg, "m1", "SD_DISK");
  gdbus_msg_destroy (msg);
  return reply;
}

// A recording record names m1 (a group's record its first member) in
// every field; the entry made of it holds them all.
void
test_recording_record (gconstpointer data)
{
  const auto *c = static_cast<const RecordCase *> (data);
  Service service;
  GdbusMsgResp *reply = ask_recording_record (c->group);
  g_assert_false (gdbus_msg_send_failed (reply));
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (reply), ==, REC_RECORD_WIDTH);
  // The two fields no entry takes over from a reply.
  assert_text (reply, REC_SOURCE, "source of m1");
  assert_text (reply, REC_GROUP_ID, "grp");

  RecordingEntry *entry = dbus_to_recording_entry (reply);
  gdbus_msg_resp_free (reply);
  g_assert_nonnull (entry);
  g_assert_cmpstr (entry->recording_id, ==, "m1");
  g_assert_cmpstr (entry->storage_id, ==, "SD_DISK");
  g_assert_cmpstr (recording_entry_get_base_path (entry), ==, "20200913/12/m1");
  g_assert_cmpstr (entry->trigger_name, ==, "event of m1");
  g_assert_cmpstr (entry->trigger_trigger, ==, "trigger of m1");
  g_assert_cmpstr (entry->trigger_type, ==, "type of m1");
  GTimeVal start, stop;
  g_assert_true (recording_entry_get_start_stop_times (entry, &start, &stop));
  assert_time (start, T0 + 250000);
  assert_time (stop, c->stop_us);
  g_object_unref (entry);
}

// An entry of m1 holding the blocks @convert reads from @reply (freed).
RecordingEntry *
m1_with_blocks_of (GdbusMsgResp *reply, void (*convert) (RecordingEntry *, GdbusMsgResp *))
{
  GTimeVal start = { static_cast<glong> (T0 / SEC), 250000 };
  RecordingEntry *entry = recording_entry_new ("m1", "SD_DISK", &start);
  g_mutex_lock (entry->lock);
  convert (entry, reply);
  g_mutex_unlock (entry->lock);
  gdbus_msg_resp_free (reply);
  return entry;
}

RecordingBlockEntry *
block_of (RecordingEntry *entry, const char *block_id)
{
  auto *block =
      static_cast<RecordingBlockEntry *> (g_hash_table_lookup (entry->block_table, block_id));
  g_assert_nonnull (block);
  return block;
}

// The block's path joined to its recording's directory, and its volume.
void
assert_block_path (RecordingEntry *entry, const char *block_id, const char *expected)
{
  gchar *storage_id = nullptr;
  GCharPtr path (recording_entry_get_block_path (entry, block_id, &storage_id));
  GCharPtr owned_storage_id (storage_id);
  g_assert_cmpstr (path.get (), ==, expected);
  g_assert_cmpstr (storage_id, ==, "SD_DISK");
}

// A block record gives back the block's volume, times, path and id; its
// size and state are the service's own texts.
void
test_block_records ()
{
  Service service;
  GdbusMsgResp *reply = dbus_get_recording_blocks_information_by_range (
      "m1", "SD_DISK", "2020-09-13T12:00:00Z", "2020-09-13T13:00:00Z");
  g_assert_false (gdbus_msg_send_failed (reply));
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (reply), ==, 2 * BLOCK_RECORD_WIDTH);
  assert_text (reply, BLOCK_FILE_SIZE, "1111");
  assert_text (reply, BLOCK_STATE, "Complete");
  assert_text (reply, BLOCK_RECORD_WIDTH + BLOCK_FILE_SIZE, "2222");
  assert_text (reply, BLOCK_RECORD_WIDTH + BLOCK_STATE, "Recording");

  RecordingEntry *entry = m1_with_blocks_of (reply, dbus_to_recording_block_list);
  g_assert_cmpuint (g_hash_table_size (entry->block_table), ==, 2);
  assert_time (block_of (entry, "g1")->start_time, T0 + 250000);
  assert_time (block_of (entry, "g1")->stop_time, T0 + MIN + 125000);
  assert_time (block_of (entry, "g2")->start_time, T0 + MIN + 125000);
  g_assert_false (rec_indexer_valid_time (block_of (entry, "g2")->stop_time));
  assert_block_path (entry, "g1", "20200913/12/m1/20200913_12/g1");
  assert_block_path (entry, "g2", "20200913/12/m1/20200913_12/g2");
  g_object_unref (entry);
}

// A group block record gives back, beside the block's own fields, its
// member and the member's directory.
void
test_group_block_records ()
{
  Service service;
  GdbusMsgResp *reply = dbus_get_recording_group_blocks_information_after_time (
      "grp", "SD_DISK", "2020-09-13T12:00:00Z");
  g_assert_false (gdbus_msg_send_failed (reply));
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (reply), ==, 3 * GROUP_RECORD_WIDTH);
  assert_text (reply, GROUP_FILE_SIZE, "1111");
  assert_text (reply, GROUP_STATE, "Complete");
  assert_text (reply, GROUP_RECORD_WIDTH + GROUP_STATE, "Recording");
  assert_text (reply, 2 * GROUP_RECORD_WIDTH + GROUP_FILE_SIZE, "3333");

  RecordingEntry *entry = m1_with_blocks_of (reply, dbus_to_recording_group_block_list);
  g_assert_cmpuint (g_hash_table_size (entry->block_table), ==, 3);
  RecordingBlockEntry *g3 = block_of (entry, "g3");
  g_assert_cmpstr (g3->recording_id, ==, "m2");
  g_assert_cmpstr (g3->recording_path, ==, "20200913/12/m2");
  assert_time (g3->start_time, T0 + 10 * MIN);
  assert_time (g3->stop_time, T0 + 12 * MIN);
  g_assert_cmpstr (block_of (entry, "g1")->recording_id, ==, "m1");
  assert_time (block_of (entry, "g1")->stop_time, T0 + MIN + 125000);
  g_assert_false (rec_indexer_valid_time (block_of (entry, "g2")->stop_time));
  assert_block_path (entry, "g3", "20200913/12/m2/20200913_13/g3");
  assert_block_path (entry, "g1", "20200913/12/m1/20200913_12/g1");
  g_object_unref (entry);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  for (const RecordCase &c : record_cases)
    g_test_add_data_func ((std::string ("/reply-contract/recording-record/") + c.name).c_str (), &c,
                          test_recording_record);
  g_test_add_func ("/reply-contract/block-records", test_block_records);
  g_test_add_func ("/reply-contract/group-block-records", test_group_block_records);
  return g_test_run ();
}
