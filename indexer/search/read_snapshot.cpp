// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/read_snapshot.h"

#include "store/store_error.h"

namespace indexer {

namespace {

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
ReadSnapshot::open (const DatabaseFile &file, Database::Mode mode, const std::string &volume_id,
                    GError **error)
{
  GError *why = nullptr;
  std::unique_ptr<Database> db = Database::open_reader (file, mode, &why);
  if (db != nullptr) {
    // A search reads its pages once, in order: a small cache is enough,
    // and it keeps every open search's share of memory small.
    sqlite3_exec (db->handle (), "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
    if (begin_snapshot (db->handle ()))
      return std::unique_ptr<ReadSnapshot> (new ReadSnapshot (file, std::move (db), volume_id));
  }
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "could not read the index of volume '%s' ('%s') - %s", volume_id.c_str (),
               file.display_path ().c_str (),
               why != nullptr ? why->message : sqlite3_errmsg (db->handle ()));
  g_clear_error (&why);
  return nullptr;
}

ReadSnapshot::~ReadSnapshot ()
{
  // Statements prepared on the connection are finalized by their owners
  // first (IndexRows is destroyed before its snapshot).
  sqlite3_exec (db_->handle (), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace indexer
