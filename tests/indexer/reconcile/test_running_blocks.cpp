// SPDX-License-Identifier: LGPL-2.1-or-later
// Running blocks and unstopped recordings judged from the volume, on a
// small tree made by hand beside a real index: which blocks are finished
// from their metafile, left to their producer or repaired, exactly at the
// longest block and one microsecond past it, with links and metafiles
// that lie; and which recordings end, with nothing written on the volume.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "metafile/metafile_texts.h"
#include "reconcile/running_blocks.h"
#include "store/maintenance.h"
#include "store_fixture.h"
#include "util/glib_ptr.h"

using indexer::RecordingActive;
using indexer::settle_abandoned;
using indexer::SettleSummary;

using namespace indexer_test;

namespace {

constexpr gint64 LONGEST_US = 10 * SEC;
// The moment every pass is judged at; file times are set relative to it.
const gint64 NOW_US = g_get_real_time ();
constexpr const char *VOLUME = "SD_DISK";
constexpr const char *REC = "rec";

struct Volume {
  TempDir dir;
  std::unique_ptr<Store> store;

  Volume ()
  {
    indexer::StoreOptions options;
    options.longest_block_us = LONGEST_US;
    store = open_store (dir.db (), VOLUME, options);
  }
  const std::string &mount () const { return dir.path (); }
  std::string recording_dir () const { return mount () + "/20200913/12/" + REC; }
  std::string stem (const std::string &block_id) const
  {
    return recording_dir () + "/20200913_12/" + block_id;
  }
};

// Writes @text at @path, last changed @age_us before NOW_US.
void
put (const std::string &path, const std::string &text, gint64 age_us)
{
  GCharPtr dir (g_path_get_dirname (path.c_str ()));
  g_assert_cmpint (g_mkdir_with_parents (dir.get (), 0775), ==, 0);
  g_assert_true (g_file_set_contents (path.c_str (), text.data (), (gssize) text.size (), nullptr));
  const gint64 when = NOW_US - age_us;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when / G_USEC_PER_SEC;
  times[0].tv_nsec = times[1].tv_nsec = (when % G_USEC_PER_SEC) * 1000;
  g_assert_cmpint (utimensat (AT_FDCWD, path.c_str (), times, AT_SYMLINK_NOFOLLOW), ==, 0);
}

std::string
block_text (const char *block_id, const char *recording_id, gint64 start_us,
            std::optional<gint64> stop_us)
{
  BlockMetafileFields f = {
    block_id, recording_id, { (glong) (start_us / SEC), (glong) (start_us % SEC) }, { -1, -1 }
  };
  if (stop_us.has_value ())
    f.stop_time = { (glong) (*stop_us / SEC), (glong) (*stop_us % SEC) };
  gsize length = 0;
  GCharPtr text (block_metafile_text (f, &length));
  return text.get ();
}

// The row's state after the pass: stop, repaired mark.
struct RowState {
  std::optional<gint64> stop_us;
  bool repaired = false;
};

RowState
row_state (Store &store, const std::string &block_id)
{
  sqlite3_stmt *s = nullptr;
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open_v2 (store.path ().c_str (), &db, SQLITE_OPEN_READONLY, nullptr), ==,
                   SQLITE_OK);
  g_assert_cmpint (sqlite3_prepare_v2 (db, "SELECT stop_us, repaired FROM blocks WHERE id = ?1", -1,
                                       &s, nullptr),
                   ==, SQLITE_OK);
  sqlite3_bind_text (s, 1, block_id.c_str (), -1, SQLITE_TRANSIENT);
  g_assert_cmpint (sqlite3_step (s), ==, SQLITE_ROW);
  RowState out;
  if (sqlite3_column_type (s, 0) != SQLITE_NULL)
    out.stop_us = sqlite3_column_int64 (s, 0);
  out.repaired = sqlite3_column_int64 (s, 1) != 0;
  sqlite3_finalize (s);
  sqlite3_close (db);
  return out;
}

SettleSummary
settle (Volume &v, bool active)
{
  SettleSummary summary;
  GError *error = nullptr;
  RecordingActive is_active = [active] (const std::string &) { return active; };
  g_assert_true (settle_abandoned (*v.store, v.mount (), is_active, NOW_US, &summary, &error));
  g_assert_no_error (error);
  return summary;
}

enum class Expect { RUNNING, FINISHED, REPAIRED };

struct BlockCase {
  const char *name;
  const char *metafile;  // "recording", "complete", "complete-other-block", or nullptr
  std::optional<gint64> media_age_us;  // nullopt: no media file
  bool media_is_link;                  // the media name is a link to a fresh file
  gint64 start_age_us;                 // how long ago the block started
  bool active;                         // its recording had an event lately
  Expect expect;
};

const gint64 OLD = 10 * LONGEST_US;

const BlockCase BLOCK_CASES[] = {
  { "complete-metafile-with-live-producer", "complete", 0, false, OLD, true, Expect::FINISHED },
  { "complete-metafile-without-producer", "complete", OLD, false, OLD, false, Expect::FINISHED },
  { "live-producer-old-files", "recording", OLD, false, OLD, true, Expect::RUNNING },
  { "growing-media", "recording", 0, false, OLD, false, Expect::RUNNING },
  { "untouched-exactly-longest-block", "recording", LONGEST_US, false, OLD, false,
    Expect::RUNNING },
  { "untouched-one-us-past-longest-block", "recording", LONGEST_US + 1, false, OLD, false,
    Expect::REPAIRED },
  { "no-files-started-long-ago", nullptr, std::nullopt, false, OLD, false, Expect::REPAIRED },
  { "no-files-started-lately", nullptr, std::nullopt, false, LONGEST_US / 2, false,
    Expect::RUNNING },
  // A link is no media file of the block: the fresh file behind it is not
  // taken for the producer's writing, and nothing behind it is measured.
  { "media-is-a-link", "recording", std::nullopt, true, OLD, false, Expect::REPAIRED },
  // A metafile naming another block says nothing about this one.
  { "complete-metafile-of-another-block", "complete-other-block", OLD, false, OLD, false,
    Expect::REPAIRED },
};

void
test_block_fate (gconstpointer data)
{
  const BlockCase &c = *static_cast<const BlockCase *> (data);
  Volume v;
  const gint64 start = NOW_US - c.start_age_us;
  const gint64 metafile_stop = start + LONGEST_US / 2;
  ingest (*v.store, { recording (REC, VOLUME, start) }, { block (REC, "b1", start, std::nullopt) });
  const std::string stem = v.stem ("b1");
  const gint64 file_age = c.media_age_us.value_or (OLD);
  if (c.metafile != nullptr) {
    const std::string kind = c.metafile;
    std::optional<gint64> stop;
    if (kind != "recording")
      stop = metafile_stop;
    put (stem + ".xml", block_text (kind == "complete-other-block" ? "b2" : "b1", REC, start, stop),
         file_age);
  }
  if (c.media_age_us.has_value ())
    put (stem + ".mkv", std::string (4096, 'm'), *c.media_age_us);
  if (c.media_is_link) {
    const std::string outside = v.mount () + "/outside.mkv";
    put (outside, std::string (4096, 'o'), 0);
    g_assert_cmpint (symlink (outside.c_str (), (stem + ".mkv").c_str ()), ==, 0);
  }

  SettleSummary summary = settle (v, c.active);
  RowState after = row_state (*v.store, "b1");
  switch (c.expect) {
  case Expect::RUNNING:
    g_assert_false (after.stop_us.has_value ());
    g_assert_false (after.repaired);
    g_assert_cmpuint (summary.completed + summary.repaired, ==, 0);
    break;
  case Expect::FINISHED:
    g_assert_cmpint (after.stop_us.value_or (-1), ==, metafile_stop);
    g_assert_false (after.repaired);
    g_assert_cmpuint (summary.completed, ==, 1);
    break;
  case Expect::REPAIRED:
    g_assert_true (after.stop_us.has_value ());
    g_assert_cmpint (*after.stop_us, >=, start);
    g_assert_cmpint (*after.stop_us, <=, start + LONGEST_US);
    g_assert_true (after.repaired);
    g_assert_cmpuint (summary.repaired, ==, 1);
    break;
  }
  // Nothing outside the block's own files is measured.
  if (c.media_is_link) {
    std::vector<Block> blocks;
    GError *error = nullptr;
    g_assert_true (v.store->blocks_by_range (REC, 0, G_MAXINT64 / 2, &blocks, &error));
    g_assert_cmpint (blocks[0].file_size, ==, 0);
  }
}

std::string
file_text (const std::string &path)
{
  gchar *text = nullptr;
  g_assert_true (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
  GCharPtr owned (text);
  return text;
}

gint64
mtime_of (const std::string &path)
{
  struct stat st;
  g_assert_cmpint (lstat (path.c_str (), &st), ==, 0);
  return (gint64) st.st_mtim.tv_sec * G_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000;
}

struct RecordingCase {
  const char *name;
  int complete_blocks;       // each LONGEST_US / 2 long, the last one ending OLD / 2 ago
  bool running_block;        // and a block still marked Recording, its files fresh
  gint64 last_files_age_us;  // how long ago the last block's files changed
  bool active;
  bool ends;
};

const RecordingCase RECORDING_CASES[] = {
  { "gone-producer-ends-with-last-block", 3, false, OLD, false, true },
  { "last-files-changed-exactly-longest-block-ago", 3, false, LONGEST_US, false, false },
  { "last-files-changed-one-us-past", 3, false, LONGEST_US + 1, false, true },
  { "live-producer-between-blocks", 3, false, OLD, true, false },
  { "block-still-running", 2, true, OLD, false, false },
  { "no-blocks-left", 0, false, OLD, false, true },
};

// A recording whose producer is gone ends in the index with the stop of
// its last block; its files on the volume stay exactly as they were.
void
test_recording_end (gconstpointer data)
{
  const RecordingCase &c = *static_cast<const RecordingCase *> (data);
  Volume v;
  const gint64 start = NOW_US - OLD - c.complete_blocks * LONGEST_US;
  std::vector<Block> blocks;
  gint64 t = start;
  for (int i = 0; i < c.complete_blocks; i++, t += LONGEST_US / 2)
    blocks.push_back (block (REC, "b" + std::to_string (i), t, t + LONGEST_US / 2, 8192));
  const gint64 last_stop = t;
  if (c.running_block)
    blocks.push_back (block (REC, "live", t, std::nullopt));
  ingest (*v.store, { recording (REC, VOLUME, start) }, blocks);
  const std::string metafile = v.recording_dir () + "/recording.xml";
  put (metafile, "<Recording/>", OLD);
  for (const Block &b : blocks) {
    const bool last = &b == &blocks.back ();
    const gint64 age = b.running () ? 0 : last ? c.last_files_age_us : OLD;
    put (v.stem (b.id) + ".xml", block_text (b.id.c_str (), REC, b.start_us, b.stop_us), age);
    put (v.stem (b.id) + ".mkv", std::string (8192, 'm'), age);
  }
  const std::string text_before = file_text (metafile);
  const gint64 mtime_before = mtime_of (metafile);

  SettleSummary summary = settle (v, c.active);
  indexer::Recording after;
  GError *error = nullptr;
  g_assert_true (v.store->recording (REC, &after, &error));
  if (c.ends) {
    g_assert_cmpuint (summary.ended, ==, 1);
    g_assert_cmpint (after.stop_us.value_or (-1), ==, c.complete_blocks > 0 ? last_stop : start);
    g_assert_cmpuint (summary.ended_without_blocks.size (), ==, c.complete_blocks == 0 ? 1 : 0);
  } else {
    g_assert_cmpuint (summary.ended, ==, 0);
    g_assert_false (after.stop_us.has_value ());
  }
  g_assert_cmpuint (summary.repaired, ==, 0);
  std::string text_after = file_text (metafile);
  g_assert_cmpstr (text_after.c_str (), ==, text_before.c_str ());
  g_assert_cmpint (mtime_of (metafile), ==, mtime_before);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  for (const BlockCase &c : BLOCK_CASES)
    g_test_add_data_func ((std::string ("/running-blocks/block/") + c.name).c_str (), &c,
                          test_block_fate);
  for (const RecordingCase &c : RECORDING_CASES)
    g_test_add_data_func ((std::string ("/running-blocks/recording/") + c.name).c_str (), &c,
                          test_recording_end);
  return g_test_run ();
}
