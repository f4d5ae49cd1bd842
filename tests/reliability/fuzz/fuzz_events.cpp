// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's event handlers (storage status, indexer status and the
// three deletion events) fed events of any keys and values: keys missing,
// unknown keys, every status text, huge and arbitrary values, in any
// order, against a cache that holds a recording and a group with blocks.
// Nothing may crash or log a critical. The events are handed to the event
// stand-in's dispatch in this process, as its delivery thread hands over
// what arrives on the bus, so a run costs no bus round trip.
#include <gio/gio.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/api_private.h"
#include "cache/cache_private.h"
#include "event_wire.h"
#include "eventlib_control.h"
#include "eventlib_private.h"
#include "fuzz_support.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"
#include "storagemgr_control.h"
#include "util/glib_ptr.h"

namespace {

gchar *mount_dir = nullptr;
RecordingEntry *recording = nullptr;
RecordingEntry *group = nullptr;

const std::initializer_list<const char *> flag_texts = { "Yes",     "No", "Exiting", "yes", "NO",
                                                         "exiting", "",   "Y",       "Yes " };

// One event as key/value texts, kept until it has been delivered.
struct EventTexts {
  std::vector<std::string> texts;  // key, value, ...
  bool has_user_data = false;
  std::string user_data;

  void add (const char *key, const std::string &value)
  {
    texts.emplace_back (key);
    texts.push_back (value);
  }
};

void
deliver (const EventTexts &event)
{
  std::vector<const gchar *> pairs;
  for (const std::string &text : event.texts)
    pairs.push_back (text.c_str ());
  eventlib::EventView view;
  view.producer = "fuzz";
  view.user_data = event.has_user_data ? event.user_data.c_str () : nullptr;
  view.pairs = std::span<const gchar *const> (pairs.data (), pairs.size ());
  eventlib::deliver_event (view);
}

// A value: a known text, any text, or a huge one.
std::string
value (FuzzedDataProvider &in, std::initializer_list<const char *> known)
{
  if (in.ConsumeIntegralInRange (0, 15) == 0)
    return std::string (in.ConsumeIntegralInRange<size_t> (1, 256) * 1024,
                        static_cast<char> (in.ConsumeIntegralInRange ('A', 'z')));
  return fuzz::utf8 (fuzz::text_or_known (in, known, 128));
}

// Each key is left out now and then.
void
maybe_add (FuzzedDataProvider &in, EventTexts &event, const char *key,
           std::initializer_list<const char *> known)
{
  if (in.ConsumeIntegralInRange (0, 7) != 0)
    event.add (key, value (in, known));
}

void
add_unknown_keys (FuzzedDataProvider &in, EventTexts &event)
{
  for (int n = in.ConsumeIntegralInRange (0, 2); n > 0; n--) {
    std::string key = fuzz::utf8 (in.ConsumeRandomLengthString (16));
    event.add (key.c_str (), fuzz::utf8 (in.ConsumeRandomLengthString (32)));
  }
}

EventTexts
storage_status (FuzzedDataProvider &in, std::set<std::string> &disks)
{
  EventTexts event;
  event.add ("Category", "Storage");
  event.add ("EventName", "StorageStatus");
  // Few disk ids, so the disk table stays small over millions of runs.
  std::string disk = in.ConsumeIntegralInRange (0, 9) == 0
                         ? fuzz::utf8 (in.ConsumeRandomLengthString (8))
                         : in.PickValueInArray ({ "disk-a", "disk-b", "" });
  if (in.ConsumeIntegralInRange (0, 7) != 0) {
    event.add ("DiskID", disk);
    disks.insert (disk);
  }
  maybe_add (in, event, "DiskMountPoint", { mount_dir, "/nonexistent", "", "relative", "/" });
  maybe_add (in, event, "DiskAvailable", flag_texts);
  maybe_add (in, event, "DiskRemoved", flag_texts);
  maybe_add (in, event, "DiskFull", flag_texts);
  maybe_add (in, event, "DiskLocked", flag_texts);
  maybe_add (in, event, "DiskReadOnly", flag_texts);
  maybe_add (in, event, "DiskStorageDisk", flag_texts);
  return event;
}

EventTexts
indexer_status (FuzzedDataProvider &in, std::set<std::string> &disks)
{
  EventTexts event;
  event.add ("topic0", "Indexer");
  event.add ("topic1", "Status");
  maybe_add (in, event, "status", { "Active", "Paused", "active", "", "Stopped" });
  if (in.ConsumeBool ()) {
    event.has_user_data = true;
    event.user_data =
        in.ConsumeIntegralInRange (0, 9) == 0
            ? fuzz::utf8 (in.ConsumeRandomLengthString (24))
            : in.PickValueInArray ({ "disk-a", "disk-a,disk-b", ",,", "", "disk-b,,disk-a," });
    gchar **ids = g_strsplit (event.user_data.c_str (), ",", -1);
    for (gchar **id = ids; *id != nullptr; id++)
      disks.insert (*id);
    g_strfreev (ids);
  }
  return event;
}

EventTexts
deletion (FuzzedDataProvider &in)
{
  EventTexts event;
  event.add ("Category", "RecordingIndexer");
  const char *name = in.PickValueInArray (
      { "DeletedRecording", "DeletedRecordingBlock", "DeletedRecordingGroup" });
  event.add ("EventName", name);
  maybe_add (in, event, "RecordingId", { "R1", "R2", "", "R3" });
  maybe_add (in, event, "RecordingBlockId", { "B1", "B2", "B3", "" });
  maybe_add (in, event, "RecordingGroupId", { "G1", "", "G2" });
  maybe_add (in, event, "RecordingNewStartTime",
             { "2024-01-01T10:30:00Z", "2024-01-01T10:30:00.25Z", "", "yesterday",
               "99999-01-01T00:00:00Z", "1969-12-31T23:59:59Z", "2024-13-45T99:99:99Z" });
  return event;
}

void
add_block (RecordingEntry *entry, const char *member, const char *member_path, const char *id,
           const char *dir, glong start)
{
  GTimeVal from = { start, 0 };
  GTimeVal to = { start + 60, 0 };
  std::string path = std::string (dir) + "/" + id;
  MutexLock lock (entry->lock);
  recording_entry_new_block_full_locked (entry, member, member_path, id, "disk-a", path.c_str (),
                                         &from, &to);
}

// What the deletion events work on: a recording with two blocks and a
// group with a member's block, each put back once an event took it out.
void
fill_cache (RecordingEntryCache *cache)
{
  const GTimeVal start = { 1704103200, 0 };
  if (recording == nullptr || !cache_holds_recording (cache, "R1")) {
    if (recording != nullptr)
      g_object_unref (recording);
    recording = recording_entry_new ("R1", "disk-a", &start);
    add_block (recording, nullptr, nullptr, "B1", "20240101_10", start.tv_sec);
    add_block (recording, nullptr, nullptr, "B2", "20240101_10", start.tv_sec + 60);
    recording_entry_cache_insert (cache, recording);
  }
  if (group == nullptr || !cache_holds_group (cache, "G1")) {
    if (group != nullptr)
      g_object_unref (group);
    group = recording_entry_new ("R2", "disk-a", &start);
    recording_entry_add_to_recording_group (group, "G1");
    add_block (group, "R2", "20240101/10/R2", "B3", "20240101_10", start.tv_sec);
    add_block (group, "R1", "20240101/10/R1", "B1", "20240101_10", start.tv_sec);
    recording_entry_cache_insert (cache, group);
  }
}

EventTexts
storage_event_for (const std::string &disk, const char *available)
{
  EventTexts event;
  event.add ("Category", "Storage");
  event.add ("EventName", "StorageStatus");
  event.add ("DiskID", disk);
  event.add ("DiskMountPoint", mount_dir);
  event.add ("DiskAvailable", available);
  for (const char *key : { "DiskRemoved", "DiskFull", "DiskLocked", "DiskReadOnly" })
    event.add (key, "No");
  event.add ("DiskStorageDisk", "Yes");
  return event;
}

// Every disk a run named goes again (disk-a comes back usable), so the
// table does not grow from run to run.
void
settle (const std::set<std::string> &disks)
{
  for (const std::string &disk : disks)
    deliver (storage_event_for (disk, "No"));
  deliver (storage_event_for ("disk-a", "Yes"));
  storage_stand_in_wait_idle (5000);
  // The stand-ins log every call for tests; millions of runs would fill
  // the memory with it.
  storage_stand_in_clear_call_log ();
  event_stand_in_clear_call_log ();
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz::quiet_but_strict_log ();
  if (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
    g_printerr ("fuzz_events needs a bus: run it under tests/with-private-bus.sh\n");
    abort ();
  }
  mount_dir = g_dir_make_tmp ("fuzz-events-XXXXXX", nullptr);
  if (mount_dir == nullptr || !rec_indexer_init ())
    abort ();
  settle ({});
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  fill_cache (rec_indexer_library_cache ());
  std::set<std::string> disks;
  for (int n = in.ConsumeIntegralInRange (1, 8); n > 0 && in.remaining_bytes () > 0; n--) {
    EventTexts event;
    switch (in.ConsumeIntegralInRange (0, 2)) {
    case 0:
      event = storage_status (in, disks);
      break;
    case 1:
      event = indexer_status (in, disks);
      break;
    default:
      event = deletion (in);
    }
    add_unknown_keys (in, event);
    deliver (event);
  }
  settle (disks);
  return 0;
}
