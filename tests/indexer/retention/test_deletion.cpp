// SPDX-License-Identifier: LGPL-2.1-or-later
// What the service's deletions may touch, on small volumes made by hand:
// an index in a temporary directory, the tree the library would have
// written (metafiles from its own text builders) and hostile changes to
// it. Retention runs in this process with times the test chooses, so the
// limits are met exactly; its deletion events go out on the private bus
// and are watched here. fsync() is interposed (SyncWatch below) to see
// how the block directories' syncs overlap and to fail one of them.
#include <glib.h>
#include <glib/gstdio.h>

#include <dlfcn.h>
#include <errno.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "event_capture.h"
#include "log_capture.h"
#include "metafile/metafile_texts.h"
#include "private_mounts.h"
#include "reconcile/reconcile.h"
#include "retention/layout_removal.h"
#include "retention/removal_workers.h"
#include "retention/retention.h"
#include "store/block_files.h"
#include "store/log_bound.h"
#include "store/maintenance.h"
#include "store_fixture.h"
#include "util/glib_ptr.h"

using indexer::rebuild_volume;
using indexer::reconcile_volume;
using indexer::ReconcileSummary;
using indexer::Retention;
using indexer::RetentionConfig;
using indexer::RetentionOutcome;

namespace {

using namespace indexer_test;

constexpr const char *VOLUME = "SD_DISK";
constexpr const char *HOUR_DIR = "20200913_12";

// While one is set, every directory sync is counted by path, the one of
// the directory whose path ends with @failing fails with EIO, and the
// syncs of directories named HOUR_DIR are watched: how many run at once
// (the first ones are held until as many as @at_once run together, or a
// generous deadline passed, so syncs made one after the other cannot pass
// for syncs made together).
struct SyncWatch {
  SyncWatch (std::string failing_dir, guint expected_at_once)
      : failing (std::move (failing_dir)), at_once (expected_at_once)
  {
    g_mutex_init (&lock);
    g_cond_init (&moved);
  }
  ~SyncWatch ()
  {
    g_cond_clear (&moved);
    g_mutex_clear (&lock);
  }

  const std::string failing;
  const guint at_once;
  GMutex lock;
  GCond moved;
  guint running = 0, most = 0, failed = 0;
  std::map<std::string, guint> synced;
  bool met = false;  // as many ran together once: nothing is held any more
};

std::atomic<SyncWatch *> sync_watch{ nullptr };

std::string
path_of (int fd)
{
  GCharPtr link (g_strdup_printf ("/proc/self/fd/%d", fd));
  GCharPtr target (g_file_read_link (link.get (), nullptr));
  return target ? target.get () : "";
}

bool
ends_with (const std::string &text, const std::string &end)
{
  return text.size () >= end.size ()
         && text.compare (text.size () - end.size (), end.size (), end) == 0;
}

}  // namespace

extern "C" int
fsync (int fd)
{
  using SyncFn = int (*) (int);
  static SyncFn real = (SyncFn) dlsym (RTLD_NEXT, "fsync");
  SyncWatch *w = sync_watch.load ();
  const std::string dir = w != nullptr ? path_of (fd) : "";
  if (w == nullptr)
    return real (fd);
  const bool fails = ends_with (dir, w->failing);
  g_mutex_lock (&w->lock);
  w->synced[dir]++;
  if (!ends_with (dir, std::string ("/") + HOUR_DIR)) {
    w->failed += fails ? 1 : 0;
    g_mutex_unlock (&w->lock);
    if (!fails)
      return real (fd);
    errno = EIO;
    return -1;
  }
  w->running++;
  w->most = std::max (w->most, w->running);
  w->met = w->met || w->running >= w->at_once;
  g_cond_broadcast (&w->moved);
  const gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
  while (!w->met && g_cond_wait_until (&w->moved, &w->lock, deadline))
    ;
  w->met = true;
  w->failed += fails ? 1 : 0;
  g_mutex_unlock (&w->lock);
  const int result = fails ? -1 : real (fd);
  g_mutex_lock (&w->lock);
  w->running--;
  g_mutex_unlock (&w->lock);
  if (fails)
    errno = EIO;
  return result;
}

namespace {

void
put (const std::string &path, const std::string &text)
{
  GCharPtr dir (g_path_get_dirname (path.c_str ()));
  g_assert_cmpint (g_mkdir_with_parents (dir.get (), 0775), ==, 0);
  g_assert_true (g_file_set_contents (path.c_str (), text.data (), (gssize) text.size (), nullptr));
}

bool
exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
}

std::string
recording_text (const std::string &id)
{
  RecordingMetafileFields f = {};
  f.recording_id = id.c_str ();
  f.start_time = { (glong) (T0 / SEC), 0 };
  f.stop_time = { (glong) (T0 / SEC) + 3600, 0 };
  gsize length = 0;
  GCharPtr text (recording_metafile_text (f, &length));
  return text.get ();
}

std::string
block_text (const std::string &block, const std::string &recording)
{
  BlockMetafileFields f = {
    block.c_str (), recording.c_str (), { (glong) (T0 / SEC), 0 }, { (glong) (T0 / SEC) + 60, 0 }
  };
  gsize length = 0;
  GCharPtr text (block_metafile_text (f, &length));
  return text.get ();
}

// How many lines of the capture hold @text.
guint
seen (const LogCapture &log, const std::string &text)
{
  return log.count (("*" + text + "*").c_str ());
}

// A volume in a temporary directory, its index in another (as in the
// service's state directory: the byte budgets below count blocks only,
// not an index on the volume), and the retention of a service.
class Disk {
public:
  explicit Disk (RetentionConfig config = RetentionConfig (), bool index_on_volume = false)
      : store (open_store (index_on_volume ? dir.db () : index_dir.db (), VOLUME)),
        retention (std::move (config))
  {
  }

  const std::string &mount () const { return dir.path (); }
  std::string recording_dir (const std::string &id) const
  {
    return mount () + "/20200913/12/" + id;
  }
  std::string stem (const std::string &recording, const std::string &block) const
  {
    return recording_dir (recording) + "/" + HOUR_DIR + "/" + block;
  }

  // The recording's directory and metafile, as the library writes them.
  void put_recording (const std::string &id) const
  {
    put (recording_dir (id) + "/recording.xml", recording_text (id));
  }
  // A block's files in @recording's directory; its metafile names
  // @named_block of @named_recording.
  void put_block (const std::string &recording, const std::string &block,
                  const std::string &named_recording, const std::string &named_block) const
  {
    put (stem (recording, block) + ".xml", block_text (named_block, named_recording));
    put (stem (recording, block) + ".mkv", "media");
  }
  void put_block (const std::string &recording, const std::string &block) const
  {
    put_block (recording, block, recording, block);
  }
  bool block_there (const std::string &recording, const std::string &block) const
  {
    return exists (stem (recording, block) + ".mkv") || exists (stem (recording, block) + ".xml");
  }

  gint64 pending () const
  {
    indexer::Store::Maintenance m (*store);
    std::vector<indexer::PendingDeletion> out;
    GError *error = nullptr;
    g_assert_true (m.pending_deletions (&out, &error));
    return (gint64) out.size ();
  }
  gint64 rows () const
  {
    indexer::Store::Maintenance m (*store);
    gint64 recordings = 0, blocks = 0;
    GError *error = nullptr;
    g_assert_true (m.count_rows (&recordings, &blocks, &error));
    return recordings + blocks;
  }
  bool remove (const std::string &recording_id)
  {
    GError *error = nullptr;
    bool ok = retention.remove_recording (*store, mount (), recording_id, &error);
    g_assert_no_error (error);
    return ok;
  }

  TempDir dir;
  TempDir index_dir;
  std::unique_ptr<indexer::Store> store;
  Retention retention;
};

// A stopped recording with complete blocks of one minute each, every
// @step_s seconds from T0, with their rows.
void
index_recording (Disk &disk, const std::string &id, const std::vector<std::string> &blocks,
                 gint64 size = 100, gint64 step_s = 60)
{
  Recording r = recording (id, VOLUME, T0);
  r.stop_us = T0 + 3600 * SEC;
  std::vector<Block> rows;
  gint64 start = T0;
  for (const std::string &b : blocks) {
    rows.push_back (block (id, b, start, start + 60 * SEC, size));
    start += step_s * SEC;
  }
  ingest (*disk.store, { r }, rows);
}

std::string
indexed_blocks (Disk &disk, const std::string &recording_id)
{
  std::vector<Block> blocks;
  GError *error = nullptr;
  g_assert_true (disk.store->blocks_by_range (recording_id, 0, G_MAXINT64, &blocks, &error));
  g_assert_no_error (error);
  return ids (blocks);
}

void
assert_blocks (Disk &disk, const std::string &recording_id, const char *expected)
{
  const std::string listed = indexed_blocks (disk, recording_id);
  g_assert_cmpstr (listed.c_str (), ==, expected);
}

// "RemoveRecording" of a recording whose row names another recording's
// directory (as an event of an older service could have made it): the
// volume shows the directory is not its own, nothing there is touched
// and no deletion is announced.
void
test_other_recordings_directory_untouched ()
{
  Disk disk;
  disk.put_recording ("REC_A");
  disk.put_block ("REC_A", "BLK_A1");
  index_recording (disk, "REC_A", { "BLK_A1" });
  Recording evil = recording ("REC_EVIL", VOLUME, T0);
  evil.base_path = "20200913/12/REC_A";
  ingest (*disk.store, { evil }, { block ("REC_EVIL", "BLK_A1", T0, T0 + 60 * SEC) });

  Recorder block_events ("DeletedRecordingBlock"), recording_events ("DeletedRecording");
  LogCapture log;
  g_assert_true (disk.remove ("REC_EVIL"));
  g_assert_true (disk.block_there ("REC_A", "BLK_A1"));
  g_assert_true (exists (disk.recording_dir ("REC_A") + "/recording.xml"));
  g_assert_cmpuint (seen (log, "recording.xml' names recording 'REC_A', not 'REC_EVIL'"), ==, 1);
  g_assert_cmpuint (seen (log, "WARNING: "), ==, 2);  // the block, then the recording
  g_assert_cmpuint (block_events.count (), ==, 0);
  g_assert_cmpuint (recording_events.count (), ==, 0);
  g_assert_cmpint (disk.pending (), ==, 0);
  // REC_A itself still goes, whole.
  g_assert_true (disk.remove ("REC_A"));
  g_assert_false (exists (disk.recording_dir ("REC_A")));
  g_assert_cmpuint (block_events.count (), ==, 1);
  g_assert_cmpstr (recording_events.get ("RecordingId"), ==, "REC_A");
}

// Files in a recording's block directory that the volume does not show
// to be its blocks stay, each reported once; the blocks that are its own
// go, and the recording keeps its metafile while anything of it stays.
void
test_files_not_shown_to_be_the_blocks_stay ()
{
  struct Case {
    const char *what;
    void (*plant) (const Disk &disk);
    const char *warning;
  } cases[] = {
    { "a copy of another recording's block",
      [] (const Disk &d) { d.put_block ("REC_A", "BLK_X", "REC_B", "BLK_B1"); },
      "names block 'BLK_B1' of recording 'REC_B'" },
    { "a media file without its metafile",
      [] (const Disk &d) { put (d.stem ("REC_A", "BLK_X") + ".mkv", "media"); },
      "BLK_X.mkv' has no metafile that shows it is this block" },
    { "a metafile that is not one",
      [] (const Disk &d) {
        d.put_block ("REC_A", "BLK_X");
        put (d.stem ("REC_A", "BLK_X") + ".xml", "<RecordingBlock/>");
      },
      "not a block metafile" },
    { "a link in place of the media file",
      [] (const Disk &d) {
        put (d.stem ("REC_A", "BLK_X") + ".xml", block_text ("BLK_X", "REC_A"));
        g_assert_cmpint (symlink ("/etc/passwd", (d.stem ("REC_A", "BLK_X") + ".mkv").c_str ()), ==,
                         0);
      },
      "is not a regular file" },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    Disk disk;
    disk.put_recording ("REC_A");
    disk.put_block ("REC_A", "BLK_A1");
    c.plant (disk);
    index_recording (disk, "REC_A", { "BLK_A1", "BLK_X" });
    Recorder block_events ("DeletedRecordingBlock"), recording_events ("DeletedRecording");
    LogCapture log;
    g_assert_true (disk.remove ("REC_A"));
    g_assert_false (disk.block_there ("REC_A", "BLK_A1"));
    g_assert_true (disk.block_there ("REC_A", "BLK_X"));
    g_assert_cmpuint (seen (log, c.warning), ==, 1);
    g_assert_true (exists (disk.recording_dir ("REC_A") + "/recording.xml"));
    g_assert_cmpuint (block_events.count (), ==, 1);
    g_assert_cmpstr (block_events.get ("RecordingBlockId"), ==, "BLK_A1");
    g_assert_cmpuint (recording_events.count (), ==, 0);
    g_assert_cmpint (disk.pending (), ==, 0);
  }
}

// A block the index never heard of (its producer was killed between its
// metafile and its event): removing the recording takes the indexed
// block, and the recording keeps its directory and its metafile beside
// the other, so the card stays whole and the next reconcile finds both.
void
test_unindexed_block_keeps_recording_metafile ()
{
  Disk disk;
  disk.put_recording ("REC_A");
  disk.put_block ("REC_A", "BLK_A1");
  disk.put_block ("REC_A", "BLK_LOST");
  index_recording (disk, "REC_A", { "BLK_A1" });
  LogCapture log;
  g_assert_true (disk.remove ("REC_A"));
  g_assert_false (disk.block_there ("REC_A", "BLK_A1"));
  g_assert_true (disk.block_there ("REC_A", "BLK_LOST"));
  g_assert_true (exists (disk.recording_dir ("REC_A") + "/recording.xml"));
  g_assert_cmpuint (seen (log, "still holds files of no indexed block; it stays"), ==, 1);
}

// The next open of the volume finds nothing left to finish: it says
// nothing and announces nothing more than the @events_so_far.
void
assert_nothing_left_to_finish (Disk &disk, LogCapture &log, Recorder &block_events,
                               guint events_so_far)
{
  log.clear ();
  disk.retention.finish_pending (*disk.store, disk.mount ());
  g_assert_cmpuint (seen (log, "WARNING"), ==, 0);
  g_assert_cmpuint (block_events.count (), ==, events_so_far);
}

// A layout directory replaced by a link: nothing behind it is deleted,
// the deletion is reported once (its pending row goes, so a reopen does
// not try and report it again), no event claims it, and what could be
// deleted beside it is.
void
test_symlinked_layout_directory_reported_once ()
{
  struct Case {
    const char *what;
    std::string (*linked) (const Disk &disk);  // the directory turned into a link
  } cases[] = {
    { "block directory",
      [] (const Disk &d) { return d.recording_dir ("REC_A") + "/" + HOUR_DIR; } },
    { "recording directory", [] (const Disk &d) { return d.recording_dir ("REC_A"); } },
    { "hour directory", [] (const Disk &d) { return d.mount () + "/20200913/12"; } },
  };
  for (const Case &c : cases) {
    g_test_message ("%s", c.what);
    Disk disk;
    TempDir elsewhere;
    disk.put_recording ("REC_A");
    disk.put_block ("REC_A", "BLK_A1");
    disk.put_block ("REC_A", "BLK_A2");
    index_recording (disk, "REC_A", { "BLK_A1", "BLK_A2" });
    const std::string linked = c.linked (disk);
    const std::string away = elsewhere.path () + "/away";
    g_assert_cmpint (g_rename (linked.c_str (), away.c_str ()), ==, 0);
    g_assert_cmpint (symlink (away.c_str (), linked.c_str ()), ==, 0);

    Recorder block_events ("DeletedRecordingBlock"), recording_events ("DeletedRecording");
    LogCapture log;
    g_assert_true (disk.remove ("REC_A"));
    g_assert_true (disk.block_there ("REC_A", "BLK_A1"));  // through the link: still there
    g_assert_cmpuint (seen (log, "a symbolic link, not followed"), >=, 1);
    g_assert_cmpuint (block_events.count (), ==, 0);
    g_assert_cmpuint (recording_events.count (), ==, 0);
    g_assert_cmpint (disk.pending (), ==, 0);
    assert_nothing_left_to_finish (disk, log, block_events, 0);
  }
}

// Pending rows whose files sit behind a link, beside one whose files
// can go: the open that finishes them deletes the one, reports each of
// the others once and announces only what it deleted; a second open has
// nothing left to do.
void
test_pending_behind_link_finished_once ()
{
  Disk disk;
  TempDir elsewhere;
  disk.put_recording ("REC_A");
  disk.put_block ("REC_A", "BLK_A1");
  disk.put_recording ("REC_B");
  disk.put_block ("REC_B", "BLK_B1");
  disk.put_block ("REC_B", "BLK_B2");
  index_recording (disk, "REC_A", { "BLK_A1" });
  index_recording (disk, "REC_B", { "BLK_B1", "BLK_B2" });
  {
    indexer::Store::Maintenance m (*disk.store);
    GError *error = nullptr;
    std::vector<indexer::AgedBlock> oldest;
    g_assert_true (m.oldest_complete_blocks (2, &oldest, &error));
    for (const indexer::AgedBlock &a : oldest)
      g_assert_true (m.intend_deletion (a, &error));
    g_assert_true (m.commit (&error));
  }
  g_assert_cmpint (disk.pending (), ==, 2);
  const std::string block_dir = disk.recording_dir ("REC_A") + "/" + HOUR_DIR;
  g_assert_cmpint (g_rename (block_dir.c_str (), (elsewhere.path () + "/x").c_str ()), ==, 0);
  g_assert_cmpint (symlink ((elsewhere.path () + "/x").c_str (), block_dir.c_str ()), ==, 0);

  Recorder block_events ("DeletedRecordingBlock");
  LogCapture log;
  disk.retention.finish_pending (*disk.store, disk.mount ());
  g_assert_cmpuint (seen (log, "WARNING"), ==, 1);
  g_assert_cmpuint (seen (log, "block 'BLK_A1' of recording 'REC_A' not deleted"), ==, 1);
  g_assert_true (exists (elsewhere.path () + "/x/BLK_A1.mkv"));
  g_assert_false (disk.block_there ("REC_B", "BLK_B1"));
  g_assert_cmpuint (block_events.count (), ==, 1);
  g_assert_cmpstr (block_events.get ("RecordingBlockId"), ==, "BLK_B1");
  g_assert_cmpint (disk.pending (), ==, 0);
  assert_nothing_left_to_finish (disk, log, block_events, 1);
}

// A block whose deletion is pending (its unlink failed and waits for the
// next open) while its files are still on the volume: reconcile does not
// index it again, so no row claims files that are about to go; a
// rebuild, which makes the rows from the files alone, does the same.
void
test_pending_block_not_indexed_again ()
{
  for (bool rebuild : { false, true }) {
    g_test_message ("%s", rebuild ? "rebuild" : "reconcile");
    Disk disk;
    disk.put_recording ("REC_A");
    for (const char *b : { "BLK_A1", "BLK_A2", "BLK_A3" })
      disk.put_block ("REC_A", b);
    index_recording (disk, "REC_A", { "BLK_A1", "BLK_A2", "BLK_A3" });
    {
      indexer::Store::Maintenance m (*disk.store);
      GError *error = nullptr;
      std::vector<indexer::AgedBlock> oldest;
      g_assert_true (m.oldest_complete_blocks (1, &oldest, &error));
      g_assert_true (m.intend_deletion (oldest.at (0), &error));
      g_assert_true (m.commit (&error));
    }
    ReconcileSummary summary;
    GError *error = nullptr;
    bool ok = rebuild ? rebuild_volume (*disk.store, disk.mount (), nullptr, &summary, &error)
                      : reconcile_volume (*disk.store, disk.mount (), nullptr, &summary, &error);
    g_assert_no_error (error);
    g_assert_true (ok);
    if (!rebuild)
      g_assert_cmpuint (summary.added, ==, 0);
    assert_blocks (disk, "REC_A", "BLK_A2,BLK_A3");
    g_assert_cmpint (disk.pending (), ==, 1);
    disk.retention.finish_pending (*disk.store, disk.mount ());
    g_assert_false (disk.block_there ("REC_A", "BLK_A1"));
    g_assert_cmpint (disk.pending (), ==, 0);
  }
}

// A bind mount of a directory of the same file system, placed inside the
// volume: it has the volume's device, so only its mount id tells it
// apart. Neither the deletion nor the walk enters it.
void
test_bind_mount_inside_volume_not_entered ()
{
  if (!test_private_mounts ("a real bind mount inside the volume"))
    return;
  Disk disk;
  TempDir source;
  // The recording as the index knows it; its block directory becomes a
  // bind mount of a directory outside the volume holding the same names.
  disk.put_recording ("REC_A");
  disk.put_block ("REC_A", "BLK_A1");
  index_recording (disk, "REC_A", { "BLK_A1" });
  const std::string block_dir = disk.recording_dir ("REC_A") + "/" + HOUR_DIR;
  put (source.path () + "/BLK_A1.xml", block_text ("BLK_A1", "REC_A"));
  put (source.path () + "/BLK_A1.mkv", "someone else's");
  g_assert_cmpint (mount (source.path ().c_str (), block_dir.c_str (), nullptr, MS_BIND, nullptr),
                   ==, 0);

  Recorder block_events ("DeletedRecordingBlock");
  LogCapture log;
  g_assert_true (disk.remove ("REC_A"));
  g_assert_true (exists (source.path () + "/BLK_A1.mkv"));
  g_assert_true (exists (source.path () + "/BLK_A1.xml"));
  g_assert_cmpuint (seen (log, "is another mount inside the volume, not entered"), ==, 1);
  g_assert_cmpuint (block_events.count (), ==, 0);

  // Reconcile does not index it either, and says where it stopped.
  ReconcileSummary summary;
  GError *error = nullptr;
  log.clear ();
  g_assert_true (reconcile_volume (*disk.store, disk.mount (), nullptr, &summary, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (seen (log, "a mount inside the volume"), ==, 1);
  std::vector<Block> blocks;
  g_assert_true (disk.store->blocks_by_range ("REC_A", 0, G_MAXINT64, &blocks, &error));
  g_assert_cmpuint (blocks.size (), ==, 0);
  g_assert_cmpint (umount (block_dir.c_str ()), ==, 0);
}

RetentionConfig
budget (guint64 bytes, double min_free_percent, guint max_age_days = 0)
{
  RetentionConfig config;
  config.defaults.space_budget_bytes = bytes;
  config.defaults.min_free_percent = min_free_percent;
  config.defaults.max_age_days = max_age_days;
  return config;
}

// The half-of-rows guard of a retention pass: one recording of three
// complete blocks is four rows; a pass that needs two blocks deletes
// them (exactly half), one that needs three deletes nothing.
void
test_retention_half_of_rows_guard ()
{
  struct Case {
    double min_free_percent;  // of a 1000-byte budget; the blocks take 300 each
    const char *left;
    bool refused;
  } cases[] = {
    { 40.0, "B2,B3", false },    // 300 bytes short: one block
    { 70.0, "B3", false },       // 600 short: two blocks, exactly half of the rows
    { 80.0, "B1,B2,B3", true },  // 700 short: three blocks, one row more than half
  };
  for (const Case &c : cases) {
    g_test_message ("min-free-percent %.0f", c.min_free_percent);
    Disk disk (budget (1000, c.min_free_percent));
    index_recording (disk, "REC_A", { "B1", "B2", "B3" }, 300);
    LogCapture log;
    RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), T0 + 7200 * SEC);
    g_assert_cmpint (out.refused, ==, c.refused);
    assert_blocks (disk, "REC_A", c.left);
    g_assert_cmpuint (seen (log, "retention would delete 3 of its 4 rows"), ==, c.refused ? 1 : 0);
  }
}

// The age limit at its boundary: a block whose stop lies exactly
// max-age-days before now stays, one a microsecond older goes.
void
test_age_limit_boundary ()
{
  const gint64 now = T0 + G_GINT64_CONSTANT (10) * 86400 * SEC;
  const gint64 cutoff = now - G_GINT64_CONSTANT (2) * 86400 * SEC;
  Disk disk (budget (0, 0.0, 2));
  Recording r = recording ("REC_A", VOLUME, cutoff - 300 * SEC);
  r.stop_us = cutoff + 600 * SEC;
  ingest (*disk.store, { r },
          { block ("REC_A", "OLDER", cutoff - 300 * SEC, cutoff - 1),
            block ("REC_A", "AT_LIMIT", cutoff - 200 * SEC, cutoff),
            block ("REC_A", "NEWER", cutoff, cutoff + 100 * SEC),
            block ("REC_A", "NEWEST", cutoff + 100 * SEC, cutoff + 600 * SEC) });
  RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), now);
  g_assert_false (out.refused);
  g_assert_cmpuint (out.deleted_blocks, ==, 1);
  assert_blocks (disk, "REC_A", "AT_LIMIT,NEWER,NEWEST");
}

// A recording across midnight (of a new year) or across an hour: its
// directory is that of its start, each block lies in the block directory
// of its own start. Laid out directly, with the library's metafile texts.
struct Straddle {
  const char *what;
  GTimeVal start;  // the recording's and its first block's; blocks are a minute apart
  const char *recording_dir;
  const char *block_dirs[3];
  const char *second_start;  // the recording's start once its first block is gone
};

const Straddle STRADDLES[] = {
  { "new year, a tenth of a second before",
    { 1798761599, 900000 },  // 2026-12-31T23:59:59.9Z
    "20261231/23/REC_S",
    { "20261231_23", "20270101_00", "20270101_00" },
    "2027-01-01T00:00:59.900000Z" },
  { "new year, a whole second before",
    { 1798761599, 0 },
    "20261231/23/REC_S",
    { "20261231_23", "20270101_00", "20270101_00" },
    "2027-01-01T00:00:59Z" },
  { "next hour, a tenth of a second before",
    { 1798714799, 900000 },  // 2026-12-31T10:59:59.9Z
    "20261231/10/REC_S",
    { "20261231_10", "20261231_11", "20261231_11" },
    "2026-12-31T11:00:59.900000Z" },
};

gint64
us_of (const GTimeVal &t)
{
  return (gint64) t.tv_sec * SEC + t.tv_usec;
}

// Lays the recording out (stopped after its three blocks), indexes it by
// a reconcile, then adds rows of a later recording, so that no pass below
// takes half of the rows. Returns the blocks' stems.
std::vector<std::string>
lay_out_straddle (Disk &disk, const Straddle &c)
{
  const std::string dir = disk.mount () + "/" + c.recording_dir;
  RecordingMetafileFields r = {};
  r.recording_id = "REC_S";
  r.start_time = c.start;
  r.stop_time = { c.start.tv_sec + 180, c.start.tv_usec };
  gsize length = 0;
  GCharPtr text (recording_metafile_text (r, &length));
  put (dir + "/recording.xml", text.get ());
  std::vector<std::string> stems;
  for (int i = 0; i < 3; i++) {
    const std::string id = "B" + std::to_string (i);
    BlockMetafileFields f = { id.c_str (),
                              "REC_S",
                              { c.start.tv_sec + 60 * i, c.start.tv_usec },
                              { c.start.tv_sec + 60 * (i + 1), c.start.tv_usec } };
    GCharPtr block (block_metafile_text (f, &length));
    stems.push_back (dir + "/" + c.block_dirs[i] + "/" + id);
    put (stems.back () + ".xml", block.get ());
    put (stems.back () + ".mkv", "media");
  }

  ReconcileSummary summary;
  GError *error = nullptr;
  g_assert_true (reconcile_volume (*disk.store, disk.mount (), nullptr, &summary, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (summary.added, ==, 4);
  g_assert_cmpuint (summary.unreadable, ==, 0);
  std::vector<Block> rows;
  g_assert_true (disk.store->blocks_by_range ("REC_S", 0, G_MAXINT64, &rows, &error));
  g_assert_cmpuint (rows.size (), ==, 3);
  for (int i = 0; i < 3; i++)
    g_assert_cmpstr (rows[i].hour_dir.c_str (), ==, c.block_dirs[i]);

  const gint64 later = us_of (c.start) + G_GINT64_CONSTANT (30) * 86400 * SEC;
  Recording filler = recording ("REC_LATER", VOLUME, later);
  filler.stop_us = later + 3600 * SEC;
  std::vector<Block> filler_blocks;
  for (int i = 0; i < 10; i++)
    filler_blocks.push_back (block ("REC_LATER", "L" + std::to_string (i), later + i * 60 * SEC,
                                    later + (i + 1) * 60 * SEC, 100));
  ingest (*disk.store, { filler }, filler_blocks);
  return stems;
}

std::string
parent_of (const std::string &path)
{
  return path.substr (0, path.rfind ('/'));
}

// The age limit takes the first block and the block directory it leaves
// empty, moves the recording's start to the second block, and later takes
// the rest with the recording's directory.
void
test_straddle_age_limit ()
{
  for (const Straddle &c : STRADDLES) {
    g_test_message ("%s", c.what);
    Disk disk (budget (0, 0.0, 1));
    std::vector<std::string> stems = lay_out_straddle (disk, c);
    const gint64 day = 86400 * SEC;
    Recorder block_events ("DeletedRecordingBlock"), recording_events ("DeletedRecording");

    RetentionOutcome out =
        disk.retention.check (*disk.store, disk.mount (), us_of (c.start) + 60 * SEC + day + 1);
    g_assert_false (out.refused);
    g_assert_cmpuint (out.deleted_blocks, ==, 1);
    g_assert_false (exists (stems[0] + ".mkv") || exists (stems[0] + ".xml"));
    g_assert_false (exists (parent_of (stems[0])));
    g_assert_true (exists (stems[1] + ".mkv") && exists (stems[2] + ".mkv"));
    g_assert_cmpuint (block_events.count (), ==, 1);
    g_assert_cmpstr (block_events.get ("RecordingNewStartTime"), ==, c.second_start);
    Recording moved;
    GError *error = nullptr;
    g_assert_true (disk.store->recording ("REC_S", &moved, &error));
    g_assert_cmpint (moved.start_us, ==, us_of (c.start) + 60 * SEC);
    g_assert_cmpstr (moved.base_path.c_str (), ==, c.recording_dir);

    out = disk.retention.check (*disk.store, disk.mount (), us_of (c.start) + 180 * SEC + day + 1);
    g_assert_false (out.refused);
    g_assert_cmpuint (out.deleted_blocks, ==, 2);
    g_assert_cmpuint (out.deleted_recordings, ==, 1);
    g_assert_false (exists (disk.mount () + "/" + c.recording_dir));
    g_assert_cmpuint (recording_events.count (), ==, 1);
    g_assert_cmpstr (recording_events.get ("RecordingId"), ==, "REC_S");
    assert_blocks (disk, "REC_LATER", "L0,L1,L2,L3,L4,L5,L6,L7,L8,L9");
  }
}

// "RemoveRecording" takes the blocks of both block directories and the
// recording's directory with them.
void
test_straddle_remove_recording ()
{
  for (const Straddle &c : STRADDLES) {
    g_test_message ("%s", c.what);
    Disk disk;
    lay_out_straddle (disk, c);
    Recorder block_events ("DeletedRecordingBlock");
    g_assert_true (disk.remove ("REC_S"));
    g_assert_cmpuint (block_events.count (), ==, 3);
    g_assert_false (exists (disk.mount () + "/" + c.recording_dir));
    g_assert_cmpint (disk.pending (), ==, 0);
  }
}

// Under pressure a running block is never deleted, even when it is the
// oldest block of the volume: the complete ones after it go instead.
void
test_running_oldest_block_kept ()
{
  Disk disk (budget (1000, 90.0));
  Recording live = recording ("REC_LIVE", VOLUME, T0);
  ingest (*disk.store, { live }, { block ("REC_LIVE", "RUNNING", T0, std::nullopt) });
  index_recording (disk, "REC_A", { "B1", "B2", "B3", "B4", "B5", "B6" }, 100);
  Recording later = recording ("REC_LATER", VOLUME, T0);
  ingest (*disk.store, { later }, {});
  RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), T0 + 7200 * SEC);
  g_assert_false (out.refused);
  g_assert_cmpuint (out.deleted_blocks, ==, 5);
  assert_blocks (disk, "REC_LIVE", "RUNNING");
  assert_blocks (disk, "REC_A", "B6");
}

// Two recordings recording at once, so that oldest first their blocks
// alternate, each in two block directories, the second of REC_B's a
// link: the files are removed directory by directory, yet the events come
// oldest first, one per block whose files went, and each recording's new
// start goes with its last deleted block. Behind the link nothing is
// touched, and the directories emptied go.
void
test_interleaved_recordings ()
{
  const gint64 now = T0 + G_GINT64_CONSTANT (10) * 86400 * SEC;
  const gint64 old = now - G_GINT64_CONSTANT (3) * 86400 * SEC;
  Disk disk (budget (0, 0.0, 2));
  TempDir elsewhere;
  std::vector<Block> rows;
  std::vector<Recording> recs;
  for (const char *id : { "REC_A", "REC_B" }) {
    Recording r = recording (id, VOLUME, old);
    r.stop_us = now;
    recs.push_back (r);
    disk.put_recording (id);
  }
  // A1 B1 A2 B2 in the first directory, A3 B3 in the second, then the
  // young blocks that stay (and keep the half-of-rows guard clear).
  const char *order[][3] = { { "REC_A", "A1", HOUR_DIR },       { "REC_B", "B1", HOUR_DIR },
                             { "REC_A", "A2", HOUR_DIR },       { "REC_B", "B2", HOUR_DIR },
                             { "REC_A", "A3", "20200913_13" },  { "REC_B", "B3", "20200913_13" },
                             { "REC_A", "A_YOUNG", HOUR_DIR },  { "REC_B", "B_YOUNG", HOUR_DIR },
                             { "REC_A", "A_YOUNG2", HOUR_DIR }, { "REC_B", "B_YOUNG2", HOUR_DIR },
                             { "REC_A", "A_YOUNG3", HOUR_DIR }, { "REC_B", "B_YOUNG3", HOUR_DIR } };
  for (gsize i = 0; i < G_N_ELEMENTS (order); i++) {
    const gint64 start = i < 6 ? old + (gint64) i * 60 * SEC : now - 3600 * SEC + (gint64) i * SEC;
    Block b = block (order[i][0], order[i][1], start, start + 60 * SEC, 100);
    b.hour_dir = order[i][2];
    rows.push_back (b);
    const std::string stem =
        disk.recording_dir (order[i][0]) + "/" + order[i][2] + "/" + order[i][1];
    put (stem + ".xml", block_text (order[i][1], order[i][0]));
    put (stem + ".mkv", "media");
  }
  ingest (*disk.store, recs, rows);
  const std::string linked = disk.recording_dir ("REC_B") + "/20200913_13";
  g_assert_cmpint (g_rename (linked.c_str (), (elsewhere.path () + "/x").c_str ()), ==, 0);
  g_assert_cmpint (symlink ((elsewhere.path () + "/x").c_str (), linked.c_str ()), ==, 0);

  Recorder block_events ("DeletedRecordingBlock");
  LogCapture log;
  RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), now);
  g_assert_false (out.refused);
  g_assert_cmpuint (out.deleted_blocks, ==, 5);
  g_assert_cmpuint (out.refused_blocks, ==, 1);
  g_assert_cmpuint (seen (log, "block 'B3' of recording 'REC_B' not deleted"), ==, 1);
  g_assert_true (exists (elsewhere.path () + "/x/B3.mkv"));
  g_assert_true (exists (elsewhere.path () + "/x/B3.xml"));
  g_assert_false (exists (disk.recording_dir ("REC_A") + "/20200913_13"));
  g_assert_true (exists (disk.stem ("REC_B", "B_YOUNG") + ".mkv"));
  g_assert_cmpuint (block_events.count (), ==, 5);
  const char *expected[][2] = { { "A1", nullptr },
                                { "B1", nullptr },
                                { "A2", nullptr },
                                { "B2", "B_YOUNG" },
                                { "A3", "A_YOUNG" } };
  for (guint i = 0; i < G_N_ELEMENTS (expected); i++) {
    g_assert_cmpstr (block_events.get ("RecordingBlockId", i), ==, expected[i][0]);
    const gchar *start = block_events.get ("RecordingNewStartTime", i);
    g_assert_cmpint (start != nullptr, ==, expected[i][1] != nullptr);
  }
  g_assert_cmpint (disk.pending (), ==, 0);
  assert_blocks (disk, "REC_A", "A_YOUNG,A_YOUNG2,A_YOUNG3");
  assert_blocks (disk, "REC_B", "B_YOUNG,B_YOUNG2,B_YOUNG3");
}

// Recordings whose old blocks alternate in time, each recording's in its
// own block directory, removed by a few threads at once: with exactly as
// many recordings as threads, one more, and one thread. The sync of the
// middle recording's directory fails: exactly its blocks stay pending and
// unannounced (the next open finishes them), the others are announced
// oldest first, after every sync, with their recordings' new starts.
void
test_parallel_syncs_one_failing ()
{
  const guint bound = indexer::RemovalWorkers::MOST_AT_ONCE;
  struct Case {
    guint threads, recordings;
  } cases[] = { { bound, bound }, { bound, bound + 1 }, { 1, 3 } };
  for (const Case &c : cases) {
    g_test_message ("%u threads, %u recordings", c.threads, c.recordings);
    const gint64 now = T0 + G_GINT64_CONSTANT (10) * 86400 * SEC;
    const gint64 old = now - G_GINT64_CONSTANT (3) * 86400 * SEC;
    RetentionConfig config = budget (0, 0.0, 2);
    config.removal_threads = c.threads;
    Disk disk (config);
    std::vector<Recording> recs;
    std::vector<Block> rows;
    auto add_block = [&] (const std::string &rec, const std::string &id, gint64 start) {
      rows.push_back (block (rec, id, start, start + 60 * SEC, 100));
      disk.put_block (rec, id);
    };
    const std::string middle = "REC_" + std::to_string (c.recordings / 2);
    std::vector<std::string> expected;  // the events, oldest first
    for (guint r = 0; r < c.recordings; r++) {
      const std::string id = "REC_" + std::to_string (r);
      Recording rec = recording (id, VOLUME, old);
      rec.stop_us = now;
      recs.push_back (rec);
      disk.put_recording (id);
      // Young blocks that stay (the directory is not emptied, the
      // half-of-rows guard stays clear).
      for (int y = 0; y < 3; y++)
        add_block (id, id + "_YOUNG" + std::to_string (y), now - 3600 * SEC + y * 60 * SEC);
    }
    for (guint round = 0; round < 2; round++)
      for (guint r = 0; r < c.recordings; r++) {
        const std::string id = "REC_" + std::to_string (r);
        const std::string b = id + "_OLD" + std::to_string (round);
        add_block (id, b, old + (gint64) (round * c.recordings + r) * 60 * SEC);
        if (id != middle)
          expected.push_back (b);
      }
    ingest (*disk.store, recs, rows);

    SyncWatch watch ("/" + middle + "/" + HOUR_DIR, std::min (c.threads, c.recordings));
    Recorder block_events ("DeletedRecordingBlock");
    LogCapture log;
    sync_watch = &watch;
    RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), now);
    sync_watch = nullptr;
    g_assert_false (out.refused);
    g_assert_cmpuint (watch.most, ==, std::min (c.threads, c.recordings));
    g_assert_cmpuint (watch.failed, ==, 1);
    g_assert_cmpuint (out.deleted_blocks, ==, expected.size ());
    g_assert_cmpuint (out.failed, ==, 2);
    const std::string unsynced = "cannot sync '20200913/12/" + middle + "/" + HOUR_DIR + "'";
    g_assert_cmpuint (seen (log, unsynced), ==, 1);
    g_assert_cmpuint (block_events.count (), ==, expected.size ());
    for (guint i = 0; i < expected.size (); i++) {
      g_assert_cmpstr (block_events.get ("RecordingBlockId", i), ==, expected[i].c_str ());
      // The second old block is its recording's last deleted one.
      const bool last = ends_with (expected[i], "_OLD1");
      g_assert_cmpint (block_events.get ("RecordingNewStartTime", i) != nullptr, ==, last);
    }
    {
      indexer::Store::Maintenance m (*disk.store);
      std::vector<indexer::PendingDeletion> pending;
      GError *error = nullptr;
      g_assert_true (m.pending_deletions (&pending, &error));
      g_assert_cmpuint (pending.size (), ==, 2);
      for (const indexer::PendingDeletion &p : pending)
        g_assert_cmpstr (p.recording_id.c_str (), ==, middle.c_str ());
    }
    for (const Recording &rec : recs)
      assert_blocks (disk, rec.id,
                     (rec.id + "_YOUNG0," + rec.id + "_YOUNG1," + rec.id + "_YOUNG2").c_str ());

    // The next open finishes them: their files are already gone.
    disk.retention.finish_pending (*disk.store, disk.mount ());
    g_assert_cmpint (disk.pending (), ==, 0);
    g_assert_cmpuint (block_events.count (), ==, expected.size () + 2);
    const std::string finished[] = { middle + "_OLD0", middle + "_OLD1" };
    for (guint i = 0; i < G_N_ELEMENTS (finished); i++)
      g_assert_cmpstr (block_events.get ("RecordingBlockId", expected.size () + i), ==,
                       finished[i].c_str ());
  }
}

// Recordings a pass deletes whole: the hour directory two of them share
// is synced once for both, the other hour directory once. When the shared
// one cannot be synced, neither of its recordings is said deleted (their
// blocks, synced in their own directories, are), the other one is.
void
test_hour_directory_synced_once ()
{
  for (const char *failing : { "", "/20200913/12" }) {
    g_test_message ("failing: '%s'", failing);
    const gint64 now = T0 + G_GINT64_CONSTANT (10) * 86400 * SEC;
    const gint64 old = now - G_GINT64_CONSTANT (3) * 86400 * SEC;
    Disk disk (budget (0, 0.0, 2));
    std::vector<Recording> recs;
    std::vector<Block> rows;
    const char *gone[][2] = { { "REC_A", "20200913/12" },
                              { "REC_B", "20200913/12" },
                              { "REC_C", "20200913/13" } };
    for (gsize i = 0; i < G_N_ELEMENTS (gone); i++) {
      const std::string id = gone[i][0], path = std::string (gone[i][1]) + "/" + id;
      Recording r = recording (id, VOLUME, old);
      r.stop_us = old + 3600 * SEC;
      r.base_path = path;
      recs.push_back (r);
      const std::string dir = disk.mount () + "/" + path;
      put (dir + "/recording.xml", recording_text (id));
      const std::string b = id + "_1";
      Block row =
          block (id, b, old + (gint64) i * 60 * SEC, old + (gint64) (i + 1) * 60 * SEC, 100);
      rows.push_back (row);
      put (dir + "/" + HOUR_DIR + "/" + b + ".xml", block_text (b, id));
      put (dir + "/" + HOUR_DIR + "/" + b + ".mkv", "media");
    }
    // A young recording in the shared hour directory keeps it, and the
    // half-of-rows guard clear.
    recs.push_back (recording ("REC_Y", VOLUME, now - 3600 * SEC));
    disk.put_recording ("REC_Y");
    for (int y = 0; y < 5; y++) {
      const std::string b = "Y" + std::to_string (y);
      rows.push_back (block ("REC_Y", b, now - 3600 * SEC + y * 60 * SEC,
                             now - 3600 * SEC + (y + 1) * 60 * SEC, 100));
      disk.put_block ("REC_Y", b);
    }
    ingest (*disk.store, recs, rows);

    SyncWatch watch (failing[0] ? failing : "/nothing fails", 1);
    Recorder block_events ("DeletedRecordingBlock"), recording_events ("DeletedRecording");
    LogCapture log;
    sync_watch = &watch;
    RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), now);
    sync_watch = nullptr;
    g_assert_cmpuint (out.deleted_blocks, ==, 3);
    g_assert_cmpuint (block_events.count (), ==, 3);
    guint shared = 0, other = 0;
    for (const auto &[dir, times] : watch.synced) {
      shared += ends_with (dir, "/20200913/12") ? times : 0;
      other += ends_with (dir, "/20200913/13") ? times : 0;
    }
    g_assert_cmpuint (shared, ==, 1);
    g_assert_cmpuint (other, ==, 1);
    const bool fails = failing[0] != '\0';
    g_assert_cmpuint (out.deleted_recordings, ==, fails ? 1 : 3);
    g_assert_cmpuint (recording_events.count (), ==, fails ? 1 : 3);
    g_assert_cmpstr (recording_events.get ("RecordingId", fails ? 0 : 2), ==, "REC_C");
    for (const char *id : { "REC_A", "REC_B" })
      g_assert_cmpuint (seen (log, std::string ("recording '") + id
                                       + "' not deleted: cannot sync the directory of '20200913/12/"
                                       + id + "'"),
                        ==, fails ? 1 : 0);
    g_assert_false (exists (disk.mount () + "/20200913/13/REC_C"));
    g_assert_true (exists (disk.recording_dir ("REC_Y") + "/recording.xml"));
    g_assert_cmpint (disk.pending (), ==, 0);
  }
}

// The intent of a pass moves exactly the complete blocks up to the last
// one chosen in retention's order (start, then recording id, then block
// id): blocks that start together are cut between recordings and within
// one, a running block is never taken, and a count that is not what the
// statements would move changes nothing.
void
test_intent_up_to_last_chosen ()
{
  Disk disk;
  Recording a = recording ("REC_A", VOLUME, T0), b = recording ("REC_B", VOLUME, T0);
  const gint64 later = T0 + 60 * SEC;
  ingest (*disk.store, { a, b },
          { block ("REC_A", "A1", T0, later), block ("REC_B", "B1", T0, later),
            block ("REC_B", "B2", T0, later), block ("REC_A", "A2", later, later + 60 * SEC),
            block ("REC_B", "B3", later, later + 60 * SEC),
            block ("REC_A", "A3", later, std::nullopt) });
  // Retention's order: A1 B1 B2 (at T0), A2 B3 (later); A3 is running.
  struct Case {
    const char *recording, *block;
    gint64 start;
    const char *moved;
  } cases[] = { { "REC_B", "B1", T0, "REC_A/A1,REC_B/B1" },
                { "REC_B", "B2", T0, "REC_A/A1,REC_B/B1,REC_B/B2" },
                { "REC_A", "A2", later, "REC_A/A1,REC_B/B1,REC_B/B2,REC_A/A2" },
                { "REC_B", "B3", later, "REC_A/A1,REC_B/B1,REC_B/B2,REC_A/A2,REC_B/B3" } };
  for (const Case &c : cases) {
    g_test_message ("up to %s", c.block);
    const Block last = block (c.recording, c.block, c.start, std::nullopt);
    const gint64 count = (gint64) std::count (c.moved, c.moved + strlen (c.moved), ',') + 1;
    GError *error = nullptr;
    for (gint64 wrong : { count - 1, count + 1 }) {
      indexer::Store::Maintenance m (*disk.store);
      g_assert_false (m.intend_oldest_deletions (last, wrong, &error));
      g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED);
      g_clear_error (&error);
    }
    g_assert_cmpint (disk.pending (), ==, 0);
    g_assert_cmpint (disk.rows (), ==, 8);
    {
      indexer::Store::Maintenance m (*disk.store);
      g_assert_true (m.intend_oldest_deletions (last, count, &error));
      g_assert_no_error (error);
      std::vector<indexer::PendingDeletion> pending;
      g_assert_true (m.pending_deletions (&pending, &error));
      std::string moved;
      for (const indexer::PendingDeletion &p : pending)
        moved += (moved.empty () ? "" : ",") + p.recording_id + "/" + p.block_id;
      g_assert_cmpstr (moved.c_str (), ==, c.moved);
      gint64 recordings = 0, blocks = 0;  // the rows went with them
      g_assert_true (m.count_rows (&recordings, &blocks, &error));
      g_assert_cmpint (recordings + blocks, ==, 8 - count);
    }  // not committed: the next case starts from the same rows
  }
  assert_blocks (disk, "REC_A", "A1,A2,A3");
}

// A block directory holding exactly as many names as the remover lists,
// and one more (then each block's files are looked at one by one): the
// same blocks go, a link in place of a media file stays and is named, and
// the other files are left alone.
void
test_block_directory_listing_bound ()
{
  for (gsize names :
       { indexer::BlockRemover::MOST_LISTED, indexer::BlockRemover::MOST_LISTED + 1 }) {
    g_test_message ("%" G_GSIZE_FORMAT " names", names);
    Disk disk;
    disk.put_recording ("REC_A");
    disk.put_block ("REC_A", "BLK_A1");
    put (disk.stem ("REC_A", "BLK_X") + ".xml", block_text ("BLK_X", "REC_A"));
    g_assert_cmpint (symlink ("/etc/passwd", (disk.stem ("REC_A", "BLK_X") + ".mkv").c_str ()), ==,
                     0);
    const std::string dir = disk.recording_dir ("REC_A") + "/" + HOUR_DIR;
    for (gsize i = 4; i < names; i++)
      put (dir + "/other-" + std::to_string (i), "");
    index_recording (disk, "REC_A", { "BLK_A1", "BLK_X" });
    Recorder block_events ("DeletedRecordingBlock");
    LogCapture log;
    g_assert_true (disk.remove ("REC_A"));
    g_assert_false (disk.block_there ("REC_A", "BLK_A1"));
    g_assert_true (disk.block_there ("REC_A", "BLK_X"));
    g_assert_cmpuint (
        seen (log, "a file of '20200913/12/REC_A/20200913_12/BLK_X' is not a regular file"), ==, 1);
    g_assert_true (exists (dir + "/other-4"));
    g_assert_cmpuint (block_events.count (), ==, 1);
    g_assert_cmpstr (block_events.get ("RecordingBlockId"), ==, "BLK_A1");
  }
}

// Sizes no volume can hold (an event's "FileSize" of 2^63-1 written by
// an older service): the pass does not stop at the overflow, the
// estimated size of a range stays within 0 .. 2^63-1, and the row that
// cannot be counted is named.
void
test_impossible_sizes_do_not_stop_retention ()
{
  Disk disk (budget (1000, 70.0));
  index_recording (disk, "REC_A", { "B1", "B2", "B3", "B4" }, 100);
  Recording huge = recording ("REC_HUGE", VOLUME, T0 + 10 * SEC);
  huge.stop_us = T0 + 3600 * SEC;
  ingest (*disk.store, { huge },
          { block ("REC_HUGE", "H1", T0 + 3000 * SEC, T0 + 3060 * SEC, G_MAXINT64),
            block ("REC_HUGE", "H2", T0 + 3100 * SEC, T0 + 3160 * SEC, G_MAXINT64) });
  LogCapture log;
  RetentionOutcome out = disk.retention.check (*disk.store, disk.mount (), T0 + 7200 * SEC);
  g_assert_cmpuint (seen (log, "integer overflow"), ==, 0);
  g_assert_cmpuint (seen (log, "retention space check failed"), ==, 0);
  g_assert_cmpuint (out.deleted_blocks, ==, 1);  // 100 bytes short: the oldest block
  assert_blocks (disk, "REC_A", "B2,B3,B4");
  g_assert_cmpuint (seen (log, "2 complete blocks are indexed with sizes the volume cannot hold"),
                    ==, 1);
  // Said once, not at every pass.
  disk.retention.check (*disk.store, disk.mount (), T0 + 7200 * SEC);
  g_assert_cmpuint (seen (log, "complete blocks are indexed with sizes"), ==, 1);
  gint64 size = -1;
  GError *error = nullptr;
  g_assert_true (disk.store->estimated_size ("REC_HUGE", 0, G_MAXINT64, T0, &size, &error));
  g_assert_no_error (error);
  g_assert_cmpint (size, ==, G_MAXINT64);
}

// A finished block said to take more than the volume holds: its files
// are measured instead, or, when they cannot be, the finish is refused
// (the block stays running, its size never enters a sum). Exactly what
// the volume holds is still believed.
void
test_impossible_size_measured_from_files ()
{
  struct Case {
    gint64 said;
    std::optional<gint64> files;  // what the files measure; nullopt: they cannot be
    bool finished;
    gint64 indexed;
  } cases[] = {
    { 1000, 777, true, 1000 },
    { 1001, 777, true, 777 },
    { G_MAXINT64, 777, true, 777 },
    { G_MAXINT64, std::nullopt, false, 0 },
  };
  for (const Case &c : cases) {
    g_test_message ("%" G_GINT64_FORMAT " bytes said", c.said);
    TempDir dir;
    indexer::StoreOptions options;
    options.largest_file_size = 1000;
    options.running_block_size = [&c] (const Recording &, const Block &) { return c.files; };
    std::unique_ptr<Store> store = open_store (dir.db (), VOLUME, options);
    ingest (*store, { recording ("REC_A", VOLUME, T0) },
            { block ("REC_A", "B1", T0, std::nullopt) });
    Store::Batch batch (*store);
    GError *error = nullptr;
    LogCapture log;
    const bool ok = batch.finish_block ("REC_A", "B1", T0 + 60 * SEC, c.said, &error);
    g_assert_cmpint (ok, ==, c.finished);
    if (!ok)
      g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_INVALID);
    g_clear_error (&error);
    g_assert_true (batch.commit (&error));
    std::vector<Block> blocks;
    g_assert_true (store->blocks_by_range ("REC_A", 0, G_MAXINT64, &blocks, &error));
    g_assert_cmpuint (blocks.size (), ==, 1);
    g_assert_cmpint (blocks[0].running (), ==, !c.finished);
    g_assert_cmpint (blocks[0].file_size, ==, c.indexed);
  }
}

// A block's size is read from its own files only: never through a link
// in place of its directory or of one of its files.
void
test_sizes_never_read_through_a_link ()
{
  Disk disk;
  TempDir elsewhere;
  disk.put_recording ("REC_A");
  disk.put_block ("REC_A", "BLK_A1");
  const Block b = block ("REC_A", "BLK_A1", T0, std::nullopt);
  const std::string base = "20200913/12/REC_A";
  std::optional<gint64> size = indexer::block_files_size (disk.mount (), base, b);
  g_assert_true (size.has_value ());
  g_assert_cmpint (*size, >, 0);

  const std::string stem = disk.stem ("REC_A", "BLK_A1");
  g_assert_cmpint (g_rename ((stem + ".mkv").c_str (), (elsewhere.path () + "/x.mkv").c_str ()), ==,
                   0);
  g_assert_cmpint (symlink ((elsewhere.path () + "/x.mkv").c_str (), (stem + ".mkv").c_str ()), ==,
                   0);
  g_assert_false (indexer::block_files_size (disk.mount (), base, b).has_value ());

  const std::string dir = disk.recording_dir ("REC_A") + "/" + HOUR_DIR;
  g_assert_cmpint (g_rename (dir.c_str (), (elsewhere.path () + "/dir").c_str ()), ==, 0);
  put (elsewhere.path () + "/dir/BLK_A1.mkv", "media");
  g_assert_cmpint (symlink ((elsewhere.path () + "/dir").c_str (), dir.c_str ()), ==, 0);
  g_assert_false (indexer::block_files_size (disk.mount (), base, b).has_value ());
}

// The guards of reconcile and of a rebuild at their boundary: removing
// exactly half of the volume's rows is allowed, one row more is refused.
void
test_reconcile_half_of_rows_guard ()
{
  struct Case {
    bool rebuild;
    int b_missing;  // blocks of REC_B without files, beside all of REC_A
    bool refused;
  } cases[] = {
    { false, 0, false },  // 5 of 10 rows go: exactly half
    { false, 1, true },   // 6 of 10
    { true, 0, false },   // 5 of 10 kept
    { true, 1, true },    // 4 of 10 kept
  };
  for (const Case &c : cases) {
    g_test_message ("%s, %d more missing", c.rebuild ? "rebuild" : "reconcile", c.b_missing);
    Disk disk;
    // Ten rows: REC_A (gone from the volume) and REC_B, four blocks each.
    const std::vector<std::string> a = { "A1", "A2", "A3", "A4" }, b = { "B1", "B2", "B3", "B4" };
    disk.put_recording ("REC_B");
    for (gsize i = (gsize) c.b_missing; i < b.size (); i++)
      disk.put_block ("REC_B", b[i]);
    index_recording (disk, "REC_A", a);
    index_recording (disk, "REC_B", b);
    g_assert_cmpint (disk.rows (), ==, 10);
    ReconcileSummary summary;
    GError *error = nullptr;
    LogCapture log;
    bool ok = c.rebuild ? rebuild_volume (*disk.store, disk.mount (), nullptr, &summary, &error)
                        : reconcile_volume (*disk.store, disk.mount (), nullptr, &summary, &error);
    g_assert_no_error (error);
    g_assert_true (ok);
    g_assert_cmpint (summary.removal_refused, ==, c.refused);
    g_assert_cmpint (disk.rows (), ==, c.refused ? 10 : 5);
  }
}

}  // namespace

// An index on the volume takes room from the budget as the blocks do,
// its write-ahead log included: a budget the blocks alone leave enough
// free space in is short by 50 bytes once the index is counted, and the
// oldest block goes. The same budget with the index elsewhere deletes
// nothing.
void
test_index_on_volume_counts_against_budget ()
{
  constexpr double FLOOR_PERCENT = 10.0;
  constexpr gint64 BLOCK_BYTES = 100;
  const std::vector<std::string> ids = { "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8" };
  for (bool on_volume : { true, false }) {
    Disk disk (RetentionConfig (), on_volume);
    index_recording (disk, "REC_A", ids, BLOCK_BYTES);
    const guint64 index = indexer::database_bytes (disk.store->path ());
    g_assert_cmpuint (index, >, 0);
    const guint64 blocks = ids.size () * BLOCK_BYTES;
    // The smallest free room under the floor by 50 bytes once the index
    // counts: free = budget - blocks - index.
    guint64 free_room = 0;
    auto floor_of = [&] (guint64 total) {
      return (guint64) ((double) total * FLOOR_PERCENT / 100.0);
    };
    while (free_room + 50 < floor_of (blocks + index + free_room))
      free_room++;
    const guint64 total = blocks + index + free_room;
    g_assert_cmpuint (free_room + 50, ==, floor_of (total));
    Retention retention (budget (total, FLOOR_PERCENT));
    RetentionOutcome out = retention.check (*disk.store, disk.mount (), T0 + 7200 * SEC);
    g_assert_false (out.refused);
    g_assert_cmpuint (out.deleted_blocks, ==, (on_volume ? 1u : 0u));
  }
}

int
main (int argc, char **argv)
{
  test_private_mount_namespace ();
  g_test_init (&argc, &argv, nullptr);
  log_capture_install ();
  g_test_add_func ("/deletion/other-recordings-directory-untouched",
                   test_other_recordings_directory_untouched);
  g_test_add_func ("/deletion/files-not-shown-to-be-the-blocks-stay",
                   test_files_not_shown_to_be_the_blocks_stay);
  g_test_add_func ("/deletion/symlinked-layout-directory-reported-once",
                   test_symlinked_layout_directory_reported_once);
  g_test_add_func ("/deletion/pending-behind-link-finished-once",
                   test_pending_behind_link_finished_once);
  g_test_add_func ("/deletion/pending-block-not-indexed-again",
                   test_pending_block_not_indexed_again);
  g_test_add_func ("/deletion/bind-mount-inside-volume-not-entered",
                   test_bind_mount_inside_volume_not_entered);
  g_test_add_func ("/deletion/bounds/retention-half-of-rows", test_retention_half_of_rows_guard);
  g_test_add_func ("/deletion/bounds/age-limit", test_age_limit_boundary);
  g_test_add_func ("/deletion/bounds/running-oldest-block-kept", test_running_oldest_block_kept);
  g_test_add_func ("/deletion/bounds/straddle/age-limit", test_straddle_age_limit);
  g_test_add_func ("/deletion/bounds/straddle/remove-recording", test_straddle_remove_recording);
  g_test_add_func ("/deletion/bounds/reconcile-and-rebuild-half-of-rows",
                   test_reconcile_half_of_rows_guard);
  g_test_add_func ("/deletion/impossible-size-measured-from-files",
                   test_impossible_size_measured_from_files);
  g_test_add_func ("/deletion/unindexed-block-keeps-recording-metafile",
                   test_unindexed_block_keeps_recording_metafile);
  g_test_add_func ("/deletion/bounds/index-on-volume-counts-against-budget",
                   test_index_on_volume_counts_against_budget);
  g_test_add_func ("/deletion/sizes-never-read-through-a-link",
                   test_sizes_never_read_through_a_link);
  g_test_add_func ("/deletion/interleaved-recordings", test_interleaved_recordings);
  g_test_add_func ("/deletion/bounds/block-directory-listing", test_block_directory_listing_bound);
  g_test_add_func ("/deletion/bounds/parallel-syncs-one-failing", test_parallel_syncs_one_failing);
  g_test_add_func ("/deletion/bounds/intent-up-to-last-chosen", test_intent_up_to_last_chosen);
  g_test_add_func ("/deletion/hour-directory-synced-once", test_hour_directory_synced_once);
  g_test_add_func ("/deletion/impossible-sizes-do-not-stop-retention",
                   test_impossible_sizes_do_not_stop_retention);
  return g_test_run ();
}
