// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/read_snapshot.h"

#include "store/store_error.h"

namespace indexer {

namespace {

// As long as the store's own connection waits: a checkpoint or a batch
// commit may hold the WAL index briefly.
constexpr int BUSY_TIMEOUT_MS = 5000;

bool
begin_snapshot (sqlite3 *db)
{
  // A deferred transaction takes its snapshot at its first read: read
  // something at once, so the snapshot is the one of this moment.
  return sqlite3_exec (db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
         && sqlite3_exec (db, "SELECT COUNT(*) FROM schema_version", nullptr, nullptr, nullptr)
                == SQLITE_OK;
}

}  // namespace

std::unique_ptr<ReadSnapshot>
ReadSnapshot::open (const std::string &db_path, const std::string &volume_id, GError **error)
{
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2 (db_path.c_str (), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout (db, BUSY_TIMEOUT_MS);
    // A search reads its pages once, in order: a small cache is enough,
    // and it keeps every open search's share of memory small.
    sqlite3_exec (db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
    if (begin_snapshot (db))
      return std::unique_ptr<ReadSnapshot> (new ReadSnapshot (db, db_path, volume_id));
  }
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "could not read the index of volume '%s' ('%s') - %s", volume_id.c_str (),
               db_path.c_str (), db != nullptr ? sqlite3_errmsg (db) : "out of memory");
  sqlite3_close (db);
  return nullptr;
}

ReadSnapshot::~ReadSnapshot ()
{
  // Statements prepared on the connection are finalized by their owners
  // first (IndexRows is destroyed before its snapshot).
  sqlite3_exec (db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close (db_);
}

}  // namespace indexer
