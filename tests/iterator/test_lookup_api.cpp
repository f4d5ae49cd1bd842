// SPDX-License-Identifier: LGPL-2.1-or-later
// The lookups of the public interface hand out only recordings whose
// volume may be used, whether the caller names the volume or not; the
// recordings come from the indexer double.
#include <glib.h>

#include <eventlib_control.h>

#include "indexer_double.h"
#include "rec_indexer.h"
#include "volume_fixture.h"

namespace {

IndexerDouble *indexer;
TestVolume *volume;

// A recording record of 10 texts on @storage_id.
GVariant *
recording_record (const char *storage_id, const char *recording_id)
{
  // The storage id goes first and the recording id fifth. The result is a floating reference, so
  // whoever receives it has to sink it.
  return g_variant_new ("(ssssssssss)", storage_id, "2020-09-13T12:26:40Z", "", "", recording_id,
                        "type", "", "name", "", "trigger");
}

RecordingEntry *
look_up (bool group, const char *id, const char *storage_id)
{
  return group ? rec_indexer_get_recording_group (id, storage_id)
               : rec_indexer_get_recording (id, storage_id);
}

void
set_available (const char *available)
{
  // Starting from the volume's own status means that only the availability differs in what is
  // sent.
  TestStorageStatus status = test_volume_status (volume);
  status.available = available;
  test_send_storage_status (&status);
  event_stand_in_flush ();
}

void
test_usable_volumes_only ()
{
  const char *disk = test_volume_storage_id (volume);
  struct {
    const char *name;
    bool group;
    const char *id;
    const char *method;
  } kinds[] = {
    { "recording", false, "REC_LOOKUP", "GetRecordingInformation" },
    { "group", true, "GROUP_LOOKUP", "GetRecordingGroupInformation" },
  };
  for (const auto &k : kinds) {
    g_test_message ("%s", k.name);
    indexer_double_reset (indexer);
    indexer_double_reply (indexer, k.method, recording_record (disk, k.id));

    // A volume nobody announced: refused before anything is asked.
    g_assert_null (look_up (k.group, k.id, "unknown-disk"));
    // A null method name counts the requests of all methods together.
    g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);

    // With no storage id given, the record in the reply is what ties the recording to the usable
    // volume.
    RecordingEntry *entry = look_up (k.group, k.id, nullptr);
    g_assert_nonnull (entry);
    g_object_unref (entry);
    entry = look_up (k.group, k.id, disk);
    g_assert_nonnull (entry);
    g_object_unref (entry);

    // Once the volume is no longer available, neither form finds it.
    set_available ("No");
    g_assert_null (look_up (k.group, k.id, nullptr));
    g_assert_null (look_up (k.group, k.id, disk));
    // The volume is shared, so the next round and the next test need it available again.
    set_available ("Yes");
  }
}

// The iterator and removal pass-throughs reach the entry and the cache.
void
test_pass_throughs ()
{
  const char *disk = test_volume_storage_id (volume);
  indexer_double_reset (indexer);
  indexer_double_reply (indexer, "GetRecordingInformation", recording_record (disk, "REC_ITER"));
  // A null builder for the array makes an empty one: the recording has no blocks.
  indexer_double_reply (indexer, "GetRecordingBlocksInformationByRange",
                        g_variant_new ("(a(sssssss))", nullptr));
  RecordingEntry *entry = rec_indexer_get_recording ("REC_ITER", nullptr);
  g_assert_nonnull (entry);
  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_relative_time (entry, 0);
  g_assert_nonnull (iter);
  gint offset = 0;
  g_assert_null (rec_indexer_recording_block_iter_block_id (entry, iter, &offset));
  g_assert_true (rec_indexer_recording_block_iter_is_last (entry, iter));
  // Moving on from the last position still reports success, and all these calls together cost one
  // block request.
  g_assert_true (rec_indexer_recording_block_iter_next (entry, iter));
  g_assert_cmpuint (indexer_double_call_count (indexer, "GetRecordingBlocksInformationByRange"), ==,
                    1);
  rec_indexer_recording_block_iter_free (entry, iter);
  g_object_unref (entry);

  indexer_double_reply_error (indexer, "RemoveRecording", "not removable");
  GError *error = nullptr;
  g_assert_false (rec_indexer_recording_remove ("REC_ITER", &error));
  g_assert_nonnull (error);
  g_clear_error (&error);
  indexer_double_reply (indexer, "RemoveRecording", nullptr);
  // g_clear_error has set the pointer back to null, as GLib requires before it is reused. The
  // count of 2 below includes the failed attempt.
  g_assert_true (rec_indexer_recording_remove ("REC_ITER", &error));
  g_assert_no_error (error);
  g_assert_cmpuint (indexer_double_call_count (indexer, "RemoveRecording"), ==, 2);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/lookup/usable-volumes-only", test_usable_volumes_only);
  g_test_add_func ("/lookup/pass-throughs", test_pass_throughs);

  indexer = indexer_double_start ();
  g_assert_true (rec_indexer_init ());
  volume = test_volume_new ("lookup-volume");
  // The result is kept so that the teardown runs before the exit code is returned.
  int rc = g_test_run ();
  test_volume_free (volume);
  rec_indexer_cleanup ();
  indexer_double_stop (indexer);
  return rc;
}
