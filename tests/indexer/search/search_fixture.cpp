// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search_fixture.h"

#include "eventlib_control.h"
#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "storagemgr_control.h"
#include "volume_fixture.h"

namespace {

// Holds tables of made-up recordings and plays them into the indexer through its producer calls.
// role_search_producer starts the indexer, announces the volume, waits as asked and hands the
// table to record_all, which writes the recordings one after another and then shuts the indexer
// down. Times in the tables are seconds relative to base_s, so the same table can be placed at any
// date.
constexpr guint WAIT_MS = 20000;

GTimeVal
at (gint64 seconds)
{
  GTimeVal t = { (glong) seconds, 0 };
  return t;
}

void
record (const FixtureRecording &f, gint64 base_s)
{
  // Needs at least one block, since the recording starts with its first: with a base of 1000,
  // REC_B starts at 1600.
  GTimeVal start = at (base_s + f.blocks.front ().start_s);
  RecordingEntry *entry = rec_indexer_new_recording (f.id, SEARCH_STORAGE_ID, &start);
  g_assert_nonnull (entry);
  g_assert_true (rec_indexer_add_source (entry, f.source));
  g_assert_true (
      rec_indexer_add_trigger_data (entry, f.trigger_name, f.trigger_trigger, f.trigger_type));
  if (f.video)
    g_assert_true (rec_indexer_add_video_stream_properties (entry, "H264", 1920, 1080, 30, 1));
  if (f.audio)
    g_assert_true (rec_indexer_add_audio_stream_properties (entry, "AAC", 64000, 48000));
  for (const FixtureBlock &b : f.blocks) {
    GTimeVal block_start = at (base_s + b.start_s);
    // The id and the stem are both allocated for the caller and freed at the end of each pass.
    gchar *block_id = rec_indexer_get_new_recording_block (entry, &block_start);
    g_assert_nonnull (block_id);
    gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
    std::string media = std::string (stem) + ".mkv";
    std::string data (f.media_bytes, '\x1a');
    g_assert_true (
        g_file_set_contents (media.c_str (), data.data (), (gssize) data.size (), nullptr));
    // A negative stop leaves the block open, and the same goes for the recording below. REC_D has
    // -1 for both, so neither gets a stop time.
    if (b.stop_s >= 0) {
      GTimeVal stop = at (base_s + b.stop_s);
      g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block_id, &stop));
    }
    g_free (stem);
    g_free (block_id);
  }
  if (f.stop_s >= 0) {
    GTimeVal stop = at (base_s + f.stop_s);
    g_assert_true (rec_indexer_set_recording_stop_time (entry, &stop));
  }
  g_object_unref (entry);
}

void
record_all (const std::vector<FixtureRecording> &recordings, gint64 base_s)
{
  for (const FixtureRecording &f : recordings)
    record (f, base_s);
  // The flush has to come before the cleanup, which ends what rec_indexer_init began; record_all
  // therefore runs once per init.
  event_stand_in_flush ();
  g_assert_true (rec_indexer_cleanup ());
}

}  // namespace

const std::vector<FixtureRecording> &
search_fixture ()
{
  // REC_A has a hole from 1800 to 3000 and overlaps REC_B from 600 to 1800. REC_C shares cam1 with
  // REC_A but has no video, and REC_D stays open.
  static const std::vector<FixtureRecording> fixture = {
    { "REC_A",
      "cam1",
      "Motion",
      "Door",
      "Event",
      true,
      true,
      { { 0, 600 }, { 600, 1200 }, { 1200, 1800 }, { 3000, 3600 }, { 3600, 4200 } },
      4200 },
    { "REC_B",
      "cam2",
      "Schedule",
      "Timer",
      "Continuous",
      true,
      false,
      { { 600, 1200 }, { 1200, 1800 } },
      1800 },
    { "REC_C", "cam1", "Sound", "Mic", "Event", false, true, { { 5000, 5600 } }, 5600 },
    { "REC_D", "cam3", "Motion", "Gate", "Event", true, false, { { 6000, -1 } }, -1 },
  };
  return fixture;
}

const std::vector<FixtureRecording> &
retention_fixture_old ()
{
  // Six blocks of 600 seconds with 65536 media bytes each, 393216 in all, and a hole from 2400 to
  // 3000.
  static const std::vector<FixtureRecording> fixture = {
    { "REC_OLD",
      "cam1",
      "Motion",
      "Door",
      "Event",
      true,
      false,
      { { 0, 600 }, { 600, 1200 }, { 1200, 1800 }, { 1800, 2400 }, { 3000, 3600 }, { 3600, 4200 } },
      4200,
      65536 },
  };
  return fixture;
}

const std::vector<FixtureRecording> &
retention_fixture_new ()
{
  // With the same base, this starts at 5000, after REC_OLD has ended at 4200. It has as much
  // media, in blocks that follow each other without a hole.
  static const std::vector<FixtureRecording> fixture = {
    { "REC_NEW",
      "cam1",
      "Motion",
      "Hall",
      "Event",
      true,
      false,
      { { 5000, 5600 },
        { 5600, 6200 },
        { 6200, 6800 },
        { 6800, 7400 },
        { 7400, 8000 },
        { 8000, 8600 } },
      8600,
      65536 },
  };
  return fixture;
}

// The microseconds are zero, so GLib writes no fraction: 1451610000 gives 2016-01-01T01:00:00Z.
std::string
iso_time (gint64 seconds)
{
  GTimeVal t = at (seconds);
  gchar *text = g_time_val_to_iso8601 (&t);
  std::string s (text);
  g_free (text);
  return s;
}

void
role_search_producer (const char *mount, gint64 base_s,
                      const std::vector<FixtureRecording> &recordings, bool wait_ready)
{
  g_assert_true (rec_indexer_init ());
  TestStorageStatus status = test_storage_status (SEARCH_STORAGE_ID, mount);
  test_send_storage_status (&status);
  event_stand_in_flush ();
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  // The service must have the volume open before the first event, or the
  // events wait for it (they would still arrive, but later). A volume it
  // opened before this process started is not announced again.
  if (!wait_ready) {
    record_all (recordings, base_s);
    return;
  }
  // The monotonic clock counts microseconds, hence the factor of 1000, and a change of the wall
  // clock does not move the deadline.
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  while (!rec_indexer_database_ready (SEARCH_STORAGE_ID) && g_get_monotonic_time () < deadline)
    g_usleep (10000);
  // The loop also ends when time runs out, so the state is asked for once more before anything is
  // recorded.
  g_assert_true (rec_indexer_database_ready (SEARCH_STORAGE_ID));
  record_all (recordings, base_s);
}
