/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A temporary directory holding one volume's index, and small helpers to
// fill it through the store's own batch writes.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

namespace indexer_test {

using indexer::Block;
using indexer::Recording;
using indexer::Store;

// Builds a volume index for store tests: a temporary directory, a store opened on a database path
// below it, sample records and a batch writer. TempDir supplies the path for open_store, recording
// and block fill in records, and ingest commits them together. sql_text then reads the database
// through its own SQLite connection, so the results of KEPT_TOTALS and COUNTED_TOTALS can be
// compared as texts. Times are microseconds, hence the factor SEC. A TempDir declared before its
// store outlives it, so the files go only after the store is destroyed.
constexpr gint64 SEC = G_USEC_PER_SEC;
// 2020-09-13T12:26:40Z
constexpr gint64 T0 = G_GINT64_CONSTANT (1600000000) * SEC;

// Removes @path and everything below it.
inline void
remove_tree (const std::string &path)
{
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir != nullptr) {
    const char *name;
    while ((name = g_dir_read_name (dir)) != nullptr) {
      std::string child = path + "/" + name;
      // The directory test follows symbolic links, so the second test is what keeps the removal
      // from descending into a linked directory. Such a link is unlinked itself and its target
      // stays.
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR)
          && !g_file_test (child.c_str (), G_FILE_TEST_IS_SYMLINK))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  // A directory can be removed only once it is empty, so this comes after the loop.
  g_rmdir (path.c_str ());
}

class TempDir {
public:
  TempDir ()
  {
    // GLib replaces the X characters to get a unique name, so tests running side by side do not
    // share a directory.
    char *made = g_dir_make_tmp ("indexer-store-test-XXXXXX", nullptr);
    g_assert_nonnull (made);
    path_ = made;
    g_free (made);
  }
  ~TempDir () { remove_tree (path_); }
  const std::string &path () const { return path_; }
  // Only the path is formed here; TempDir does not create the .recindex directory.
  std::string db () const { return path_ + "/.recindex/index.db"; }
  std::string identity () const { return path_ + "/.recindex/identity"; }

private:
  std::string path_;
};

inline std::unique_ptr<Store>
open_store (const std::string &db, const std::string &volume,
            indexer::StoreOptions options = indexer::StoreOptions ())
{
  indexer::OpenReport report;
  GError *error = nullptr;
  std::unique_ptr<Store> store = Store::open (db, volume, options, &report, &error);
  g_assert_no_error (error);
  g_assert_nonnull (store.get ());
  return store;
}

inline Recording
recording (const std::string &id, const std::string &volume, gint64 start_us,
           const std::string &group = "")
{
  Recording r;
  r.id = id;
  r.volume_id = volume;
  r.group_id = group;
  // The hour is fixed and does not follow start_us: a recording that starts at T0 + 3600 * SEC,
  // which is 13:26:40, still gets 20200913/12.
  r.base_path = "20200913/12/" + id;
  r.source = "camera 1";
  r.trigger_name = "name";
  r.trigger_trigger = "trigger";
  r.trigger_type = "type";
  r.start_us = start_us;
  return r;
}

inline Block
block (const std::string &recording_id, const std::string &id, gint64 start_us,
       std::optional<gint64> stop_us, gint64 size = 0, const std::string &volume = "SD_DISK")
{
  Block b;
  b.id = id;
  b.recording_id = recording_id;
  b.volume_id = volume;
  b.hour_dir = "20200913_12";
  b.start_us = start_us;
  b.stop_us = stop_us;
  b.file_size = size;
  // A block counts as complete exactly when it has a stop time; passing std::nullopt makes one
  // that is still running.
  b.complete = stop_us.has_value ();
  return b;
}

// Writes @recordings and @blocks in one committed batch; asserts each write.
inline void
ingest (Store &store, const std::vector<Recording> &recordings, const std::vector<Block> &blocks)
{
  // Recordings are added before blocks, so a block may name a recording from the same call.
  Store::Batch batch (store);
  GError *error = nullptr;
  for (const Recording &r : recordings) {
    g_assert_true (batch.add_recording (r, &error));
    g_assert_no_error (error);
  }
  for (const Block &b : blocks) {
    g_assert_true (batch.add_block (b, &error));
    g_assert_no_error (error);
  }
  g_assert_true (batch.commit (&error));
  g_assert_no_error (error);
}

inline std::string
ids (const std::vector<Block> &blocks)
{
  std::string out;
  for (const Block &b : blocks)
    out += (out.empty () ? "" : ",") + b.id;
  return out;
}

// The first column of the first row @sql gives on the database at @path,
// read outside the store; "" when none.
inline std::string
sql_text (const std::string &path, const char *sql)
{
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open (path.c_str (), &db), ==, SQLITE_OK);
  sqlite3_stmt *stmt = nullptr;
  g_assert_cmpint (sqlite3_prepare_v2 (db, sql, -1, &stmt, nullptr), ==, SQLITE_OK);
  std::string out;
  // A NULL first column gives the same empty text as no row, because a std::string must not be
  // built from a null pointer.
  if (sqlite3_step (stmt) == SQLITE_ROW && sqlite3_column_text (stmt, 0) != nullptr)
    out = reinterpret_cast<const char *> (sqlite3_column_text (stmt, 0));
  sqlite3_finalize (stmt);
  sqlite3_close (db);
  return out;
}

// The totals a store keeps (recordings, blocks, complete bytes, odd
// sizes), and the same counted from its rows.
constexpr const char *KEPT_TOTALS = "SELECT recordings || ',' || blocks || ',' || complete_bytes "
                                    "|| ',' || odd_sizes FROM volume_totals";
// A complete block adds to the byte sum only if its size lies in 0 to 2^53; otherwise it counts as
// odd. One recording with complete blocks of 100, 50 and -1 bytes and one running block gives
// "1,4,150,1". COALESCE is needed because SUM over no rows is NULL, which would turn the whole
// joined text into NULL.
constexpr const char *COUNTED_TOTALS =
    "SELECT (SELECT count (*) FROM recordings) || ',' || (SELECT count (*) FROM blocks) || ',' "
    "|| (SELECT COALESCE (SUM (file_size), 0) FROM blocks WHERE complete = 1 "
    "    AND file_size BETWEEN 0 AND 9007199254740992) || ',' "
    "|| (SELECT count (*) FROM blocks WHERE complete = 1 "
    "    AND file_size NOT BETWEEN 0 AND 9007199254740992)";

}  // namespace indexer_test
