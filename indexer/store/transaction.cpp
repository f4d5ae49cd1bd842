// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/transaction.h"

#include "store/database.h"

namespace indexer {

Transaction::Transaction (sqlite3 *db) : db_ (db)
{
  // IMMEDIATE takes the write lock now, so a busy database fails here
  // (after the busy time-out) rather than half way through the batch.
  active_ = sqlite3_exec (db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!active_)
    g_warning ("Could not begin an index transaction - %s", sqlite3_errmsg (db_));
}

Transaction::~Transaction ()
{
  if (active_)
    sqlite3_exec (db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool
Transaction::commit (GError **error)
{
  if (!active_) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, "no index transaction is open");
    return false;
  }
  if (sqlite3_exec (db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    set_sqlite_error (error, db_, "commit");
    return false;  // the destructor rolls back what is left
  }
  active_ = false;
  return true;
}

}  // namespace indexer
