// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library says about what it does, through the public interface:
// the debug traces of one recording's road (shown with G_MESSAGES_DEBUG,
// set here before the library starts), and the warning a failed
// rec_indexer_new_recording gives once per volume and cause.
#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "assert_text.h"
#include "eventlib_control.h"
#include "log_capture.h"
#include "rec_indexer.h"
#include "storagemgr_control.h"
#include "volume_fixture.h"

namespace {

// The three times are 00:30:00, 00:31:00 and 00:31:10, so the recording stops ten seconds after
// its block.
const GTimeVal START = { 1451608200, 0 };  // 2016-01-01T00:30:00Z
const GTimeVal BLOCK_STOP = { 1451608260, 0 };
const GTimeVal STOP = { 1451608270, 0 };
constexpr guint WAIT_MS = 10000;

// The space a file takes, as the library measures block files.
guint64
taken (const std::string &path)
{
  // This gives allocated space in units of 512 bytes, which the line about the closed block
  // reports. The metafile lines report plain length instead, taken from length_of.
  struct stat st;
  g_assert_cmpint (stat (path.c_str (), &st), ==, 0);
  return st.st_blocks != 0 ? (guint64) st.st_blocks * 512 : (guint64) st.st_size;
}

gsize
length_of (const std::string &path)
{
  gchar *text = nullptr;
  gsize length = 0;
  g_assert_true (g_file_get_contents (path.c_str (), &text, &length, nullptr));
  g_free (text);
  return length;
}

// Takes over the string: the text is copied and the original freed, so a call that returns an
// owned string can be passed in directly. NULL fails the test.
std::string
text_of (gchar *owned)
{
  g_assert_nonnull (owned);
  std::string text (owned);
  g_free (owned);
  return text;
}

void
test_recording_road ()
{
  TestVolume *volume = test_volume_new ("traces-road");
  const std::string id = test_volume_storage_id (volume);
  const std::string mount = test_volume_mount_path (volume);
  const std::string on_storage = " of storage '" + id + "' written: ";
  LogCapture log;

  RecordingEntry *entry = rec_indexer_new_recording ("REC_ROAD", id.c_str (), &START);
  g_assert_nonnull (entry);
  const std::string block_id = text_of (rec_indexer_get_new_recording_block (entry, &START));
  const std::string stem =
      text_of (rec_indexer_get_recording_block_filename (entry, block_id.c_str ()));
  const std::string media (4096, 'm');
  g_assert_true (
      g_file_set_contents ((stem + ".mkv").c_str (), media.data (), media.size (), nullptr));
  g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block_id.c_str (), &BLOCK_STOP));
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &STOP));

  const std::string recording_metafile = mount + "/20160101/00/REC_ROAD/recording.xml";
  assert_text (text_of (rec_indexer_get_recording_metafile_filename (entry)), recording_metafile);
  const std::string block_metafile = stem + ".xml";
  const std::string block_size = std::to_string (taken (stem + ".mkv") + taken (block_metafile));
  log.assert_in_order ({
      "DEBUG: Metafile '" + recording_metafile + "'" + on_storage + "* bytes in * us",
      "DEBUG: Recording 'REC_ROAD' opened on storage '" + id + "', starting 2016-01-01T00:30:00Z",
      "DEBUG: Metafile '" + block_metafile + "'" + on_storage + "* bytes in * us",
      "DEBUG: Block '" + block_id + "' of recording 'REC_ROAD' opened on storage '" + id
          + "', starting 2016-01-01T00:30:00Z",
      "DEBUG: Metafile '" + block_metafile + "'" + on_storage
          + std::to_string (length_of (block_metafile)) + " bytes in * us",
      "DEBUG: Block '" + block_id + "' of recording 'REC_ROAD' closed on storage '" + id
          + "', stopping 2016-01-01T00:31:00Z: " + block_size + " bytes (media file and metafile)",
      "DEBUG: Metafile '" + recording_metafile + "'" + on_storage
          + std::to_string (length_of (recording_metafile)) + " bytes in * us",
  });
  g_assert_cmpuint (log.count ("WARNING: *"), ==, 0);

  g_object_unref (entry);
  test_volume_free (volume);
}

void
test_volume_status_change ()
{
  TestVolume *volume = test_volume_new ("traces-status");
  const std::string id = test_volume_storage_id (volume);
  LogCapture log;
  test_volume_set_full (volume, TRUE);
  test_volume_set_full (volume, FALSE);
  // The flags name the direction of the change: filling the volume sets full_changed alone, and
  // emptying it sets writable_changed alone. Neither step sets both.
  log.assert_in_order ({
      "DEBUG: Volume '" + id + "' status changed: full_changed TRUE, writable_changed FALSE",
      "DEBUG: Volume '" + id + "' status changed: full_changed FALSE, writable_changed TRUE",
  });
  test_volume_free (volume);
}

// A lookup that finds nothing because of its volume says which volume and
// why: never announced (or gone), or still listed while its storage
// daemon exits (its set-up held, so the record stays).
void
test_lookup_on_unusable_volume ()
{
  storage_stand_in_set_hold (TRUE);
  TestStorageStatus pending = test_storage_status ("traces-pending", "/nonexistent/pending");
  test_send_storage_status (&pending);
  pending.available = "Exiting";
  test_send_storage_status (&pending);
  event_stand_in_flush ();
  LogCapture log;
  g_assert_null (rec_indexer_get_recording ("REC_X", "traces-never"));
  g_assert_null (rec_indexer_get_recording_group ("GROUP_X", "traces-pending"));
  log.assert_in_order ({
      "DEBUG: Lookup of recording 'REC_X' on volume 'traces-never' found nothing: no storage "
      "status lists the volume as available",
      "DEBUG: Lookup of recording group 'GROUP_X' on volume 'traces-pending' found nothing: the "
      "volume at '/nonexistent/pending' is not usable (announced exiting, removed or not "
      "available)",
  });
  storage_stand_in_set_hold (FALSE);
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
}

// --- a failed new recording ----------------------------------------------

// A volume in the state a case needs; @why is the text the warning ends
// with.
struct FailingVolume {
  TestVolume *volume = nullptr;
  std::string storage_id;
  std::string why;
};

// No volume is created, so the id is one the library cannot find.
FailingVolume
unknown_volume ()
{
  FailingVolume f;
  f.storage_id = "traces-unknown";
  f.why = "the storage is not usable: no volume of this id is listed with a mount path";
  return f;
}

FailingVolume
full_volume ()
{
  FailingVolume f;
  f.volume = test_volume_new ("traces-full");
  f.storage_id = test_volume_storage_id (f.volume);
  test_volume_set_full (f.volume, TRUE);
  f.why = std::string ("the storage mounted at '") + test_volume_mount_path (f.volume)
          + "' is not writable: it is full, locked or read-only";
  return f;
}

// A file where the recording's date directory belongs: its metafile
// cannot be written.
FailingVolume
blocked_volume ()
{
  FailingVolume f;
  f.volume = test_volume_new ("traces-blocked");
  f.storage_id = test_volume_storage_id (f.volume);
  const std::string mount = test_volume_mount_path (f.volume);
  g_assert_true (g_file_set_contents ((mount + "/20160101").c_str (), "x", 1, nullptr));
  f.why = "its metafile '" + mount
          + "/20160101/00/*/recording.xml' could not be written: " + g_strerror (ENOTDIR);
  return f;
}

struct FailureCase {
  const gchar *path;
  FailingVolume (*make) ();
};

const FailureCase failure_cases[] = {
  { "/traces/new-recording-failure/unknown-volume", unknown_volume },
  { "/traces/new-recording-failure/not-writable-volume", full_volume },
  { "/traces/new-recording-failure/metafile-not-written", blocked_volume },
};

// The warning and its later debug form share this text and differ in the level, and in the suffix
// of the debug line.
std::string
refusal (const gchar *recording_id, const FailingVolume &f)
{
  return std::string ("Could not create recording '") + recording_id + "' on storage '"
         + f.storage_id + "': " + f.why;
}

// Expects the call to return NULL with the given number of warnings, 0 or 1. The capture is new
// for this call, so earlier warnings are not counted. The second count, over any warning, catches
// one with a different text.
void
assert_refused (const gchar *recording_id, const FailingVolume &f, guint warnings)
{
  LogCapture log;
  g_assert_null (rec_indexer_new_recording (recording_id, f.storage_id.c_str (), &START));
  const std::string warning = "WARNING: " + refusal (recording_id, f);
  g_assert_cmpuint (log.count (warning.c_str ()), ==, warnings);
  g_assert_cmpuint (log.count ("WARNING: *"), ==, warnings);
  // A failure that is not warned about still has to leave one debug line with the full reason and
  // the remark that it was reported before.
  if (warnings == 0) {
    const std::string trace = "DEBUG: " + refusal (recording_id, f) + " (reported before*";
    g_assert_cmpuint (log.count (trace.c_str ()), ==, 1);
  }
}

void
test_new_recording_failure (gconstpointer data)
{
  auto *c = static_cast<const FailureCase *> (data);
  FailingVolume f = c->make ();
  assert_refused ("REC_FIRST", f, 1);
  // The recording id differs but volume and cause are the same, so no second warning is due: the
  // id plays no part in deciding what is news.
  assert_refused ("REC_SECOND", f, 0);
  if (f.volume != nullptr)
    test_volume_free (f.volume);
}

// A full volume made writable again, or a recording made on a volume: the
// next failure there is news again.
void
test_new_recording_failure_new_episode ()
{
  // The expected warnings run 1, 0, 1, 0. The fall from full to writable and back between the
  // second and third calls is what makes the third a new episode.
  FailingVolume f = full_volume ();
  assert_refused ("REC_FULL_1", f, 1);
  assert_refused ("REC_FULL_2", f, 0);
  test_volume_set_full (f.volume, FALSE);
  test_volume_set_full (f.volume, TRUE);
  assert_refused ("REC_FULL_3", f, 1);
  assert_refused ("REC_FULL_4", f, 0);
  test_volume_free (f.volume);
}

void
test_new_recording_failure_ends_with_a_recording ()
{
  FailingVolume f = blocked_volume ();
  const std::string date_dir = std::string (test_volume_mount_path (f.volume)) + "/20160101";
  assert_refused ("REC_BLOCKED_1", f, 1);
  // Removing the file that blocks the path lets the next recording create its directories there,
  // and that success ends the episode.
  g_assert_cmpint (g_remove (date_dir.c_str ()), ==, 0);
  RecordingEntry *made = rec_indexer_new_recording ("REC_MADE", f.storage_id.c_str (), &START);
  g_assert_nonnull (made);
  g_object_unref (made);

  // The successful recording has left a directory of this name, and a file cannot take its place
  // until the whole tree is gone.
  test_remove_tree (date_dir.c_str ());
  g_assert_true (g_file_set_contents (date_dir.c_str (), "x", 1, nullptr));
  assert_refused ("REC_BLOCKED_2", f, 1);
  assert_refused ("REC_BLOCKED_3", f, 0);
  test_volume_free (f.volume);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  g_test_init (&argc, &argv, nullptr);
  log_capture_install ();
  g_assert_true (rec_indexer_init ());

  g_test_add_func ("/traces/recording-road", test_recording_road);
  g_test_add_func ("/traces/volume-status-change", test_volume_status_change);
  g_test_add_func ("/traces/lookup-on-unusable-volume", test_lookup_on_unusable_volume);
  for (const FailureCase &c : failure_cases)
    g_test_add_data_func (c.path, &c, test_new_recording_failure);
  g_test_add_func ("/traces/new-recording-failure/new-episode-when-writable-again",
                   test_new_recording_failure_new_episode);
  g_test_add_func ("/traces/new-recording-failure/episode-ends-with-a-recording",
                   test_new_recording_failure_ends_with_a_recording);
  int rc = g_test_run ();

  g_assert_true (rec_indexer_cleanup ());
  return rc;
}
