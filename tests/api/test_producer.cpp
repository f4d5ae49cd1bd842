// SPDX-License-Identifier: LGPL-2.1-or-later
// A producer's whole recording through the public interface only: what
// lands on the volume and what goes out on the event bus, in order.
#include <sys/stat.h>

#include <string>

#include <eventlib_control.h>

#include "rec_indexer.h"
#include "volume_fixture.h"

namespace {

constexpr guint WAIT_MS = 10000;

// The caller owns the text and frees it with g_free. GLib ends it with a NUL byte, so it can be
// compared as a string.
gchar *
read_file (const gchar *path)
{
  gchar *text = nullptr;
  g_assert_true (g_file_get_contents (path, &text, nullptr, nullptr));
  return text;
}

// The space a file takes, as the library measures block files.
guint64
taken (const std::string &path)
{
  struct stat st;
  g_assert_cmpint (stat (path.c_str (), &st), ==, 0);
  // st_blocks counts units of 512 bytes, so the result is allocated space, not length: with
  // filesystem blocks of 4096 bytes, a file of 3000 bytes gives 8 * 512 = 4096. The length is used
  // when no blocks are reported for the file.
  return st.st_blocks != 0 ? (guint64) st.st_blocks * 512 : (guint64) st.st_size;
}

// GLib leaves the fraction out when tv_usec is 0: the first block starts at
// 2016-01-01T01:00:00.500000Z but stops at 2016-01-01T01:01:00Z. The cast is needed because the
// GLib function takes a non-const pointer.
std::string
iso (const GTimeVal &t)
{
  gchar *text = g_time_val_to_iso8601 (const_cast<GTimeVal *> (&t));
  std::string s (text);
  g_free (text);
  return s;
}

// The block's media file, as the producer writes it.
void
write_media (const std::string &stem, gsize size)
{
  std::string data (size, 'x');
  g_assert_true (g_file_set_contents ((stem + ".mkv").c_str (), data.data (), size, nullptr));
}

void
count_stop (RecordingEntry *, const gchar *, gpointer data)
{
  (*static_cast<guint *> (data))++;
}

// The test owns id and frees it at the end, because paths and expected events are still built from
// it long after the block is closed.
struct Block {
  gchar *id;
  std::string stem;
  GTimeVal start;
  GTimeVal stop;
};

void
test_whole_recording ()
{
  TestVolume *volume = test_volume_new ("producer-volume");
  const gchar *storage_id = test_volume_storage_id (volume);
  EventRecorder *events = event_recorder_new ("Category", "Recording", nullptr);

  const GTimeVal start = { 1451610000, 500000 };  // 2016-01-01T01:00:00.5Z
  gchar *recording_id = rec_indexer_get_new_recording_id ();
  RecordingEntry *entry = rec_indexer_new_recording (recording_id, storage_id, &start);
  g_assert_nonnull (entry);
  guint stops = 0;
  gulong stop_handler =
      rec_indexer_add_recording_entry_stop_recording_callback (entry, count_stop, &stops, nullptr);
  g_assert_true (rec_indexer_add_source (entry, "Camera & 1"));
  g_assert_true (rec_indexer_add_trigger_data (entry, "Motion", "window 1", "motion"));
  g_assert_true (rec_indexer_add_video_stream_properties (entry, "h264", 1920, 1080, 30000, 1001));
  g_assert_true (rec_indexer_add_audio_stream_properties (entry, "aac", 64000, 48000));

  Block blocks[2] = {
    { nullptr, "", start, { start.tv_sec + 60, 0 } },
    { nullptr, "", { start.tv_sec + 60, 0 }, { start.tv_sec + 120, 250000 } },
  };
  const gsize media_sizes[2] = { 1048576, 3000 };
  for (int i = 0; i < 2; i++) {
    Block &b = blocks[i];
    b.id = rec_indexer_get_new_recording_block (entry, &b.start);
    g_assert_nonnull (b.id);
    gchar *stem = rec_indexer_get_recording_block_filename (entry, b.id);
    g_assert_nonnull (stem);
    b.stem = stem;
    g_free (stem);
    write_media (b.stem, media_sizes[i]);
    g_assert_true (rec_indexer_set_recording_block_stop_time (entry, b.id, &b.stop));
  }
  const GTimeVal stop = blocks[1].stop;
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &stop));

  // The recording metafile, whole.
  gchar *metafile = rec_indexer_get_recording_metafile_filename (entry);
  std::string expected_dir =
      std::string (test_volume_mount_path (volume)) + "/20160101/01/" + recording_id;
  std::string expected_metafile = expected_dir + "/recording.xml";
  g_assert_cmpstr (metafile, ==, expected_metafile.c_str ());
  gchar *text = read_file (metafile);
  std::string expected =
      std::string ("<Recording RecordingToken=\"") + recording_id
      + "\" >"
        "<RecordingGroup> </RecordingGroup><SourceToken>Camera &amp; 1</SourceToken>"
        "<StartTime>2016-01-01T01:00:00.500000Z</StartTime>"
        "<StopTime>2016-01-01T01:02:00.250000Z</StopTime><Content></Content>"
        "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>1920</Width>  <Height>1080</Height>"
        "  <Framerate>29.97003</Framerate>  <Framerate_fraction>30000:1001</Framerate_fraction>"
        "  <Encoding>h264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
        "<Track TrackToken=\"Audio\"><AudioAttributes> <Encoding>aac</Encoding>"
        " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
        "<Application>VelkCamera</Application><CustomAttributes>"
        "  <TriggerTrigger>window 1</TriggerTrigger>  <TriggerName>Motion</TriggerName>"
        "  <TriggerType>motion</TriggerType></CustomAttributes></Recording>";
  g_assert_cmpstr (text, ==, expected.c_str ());
  g_free (text);
  g_free (metafile);

  // The block metafiles, complete, beside their media files.
  for (const Block &b : blocks) {
    std::string expected_stem = expected_dir + "/20160101_01/" + b.id;
    g_assert_cmpstr (b.stem.c_str (), ==, expected_stem.c_str ());
    text = read_file ((b.stem + ".xml").c_str ());
    std::string block_expected = std::string ("<RecordingBlock RecordingBlockToken=\"") + b.id
                                 + "\" ><RecordingToken>" + recording_id
                                 + "</RecordingToken><StartTime>" + iso (b.start)
                                 + "</StartTime><StopTime>" + iso (b.stop)
                                 + "</StopTime><Status>Complete</Status>"
                                   "</RecordingBlock>";
    g_assert_cmpstr (text, ==, block_expected.c_str ());
    g_free (text);
  }

  // The events, in the order the calls made them.
  struct Expected {
    const gchar *name;
    const gchar *key;
    std::string value;
  };
  const Expected order[] = {
    { "CreateRecording", "Source", "Camera & 1" },
    { "StartedRecording", "StartTime", iso (start) },
    { "AddRecordingStream", "StreamIdentifier", "video" },
    { "AddRecordingStream", "StreamIdentifier", "audio" },
    { "NewRecordingBlock", "RecordingBlockId", blocks[0].id },
    { "FinishedRecordingBlock", "FileSize",
      std::to_string (taken (blocks[0].stem + ".mkv") + taken (blocks[0].stem + ".xml")) },
    { "NewRecordingBlock", "RecordingBlockId", blocks[1].id },
    { "FinishedRecordingBlock", "FileSize",
      std::to_string (taken (blocks[1].stem + ".mkv") + taken (blocks[1].stem + ".xml")) },
    { "FinishedRecording", "StopTime", iso (stop) },
  };
  g_assert_true (event_recorder_wait (events, G_N_ELEMENTS (order), WAIT_MS));
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (events), ==, G_N_ELEMENTS (order));
  for (guint i = 0; i < G_N_ELEMENTS (order); i++) {
    g_test_message ("event %u", i);
    g_assert_cmpstr (event_recorder_get_value (events, i, "EventName"), ==, order[i].name);
    g_assert_cmpstr (event_recorder_get_value (events, i, "RecordingId"), ==, recording_id);
    g_assert_cmpstr (event_recorder_get_value (events, i, order[i].key), ==,
                     order[i].value.c_str ());
  }
  g_assert_cmpstr (event_recorder_get_value (events, 0, "DiskID"), ==, storage_id);
  g_assert_cmpstr (event_recorder_get_value (events, 0, "RecordingGroupId"), ==, "");
  g_assert_cmpstr (event_recorder_get_value (events, 2, "StreamProperties"), ==,
                   "\"width\"=\"1920\"\n\"height\"=\"1080\"\n\"framerate\"=\"30000:1001\"\n"
                   " \"resolution\"=\"1920x1080\" ");
  std::string block_path = std::string ("20160101_01/") + blocks[0].id;
  g_assert_cmpstr (event_recorder_get_value (events, 4, "RecordingBlockPath"), ==,
                   block_path.c_str ());

  // The producer stops itself.
  rec_indexer_stop_recording (entry);
  g_assert_cmpuint (stops, ==, 1);
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, stop_handler);
  rec_indexer_stop_recording (entry);
  g_assert_cmpuint (stops, ==, 1);

  for (Block &b : blocks)
    g_free (b.id);
  g_free (recording_id);
  g_object_unref (entry);
  event_recorder_free (events);
  test_volume_free (volume);
}

}  // namespace

int
main (int argc, char **argv)
{
  // With the zone pinned, 01:00:00Z belongs to directory 20160101/01 whether a name is built from
  // local time or from UTC.
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);
  g_assert_true (rec_indexer_init ());

  g_test_add_func ("/producer/whole-recording", test_whole_recording);
  int rc = g_test_run ();

  g_assert_true (rec_indexer_cleanup ());
  return rc;
}
