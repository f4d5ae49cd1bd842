// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/log_bound.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "store/database.h"
#include "store/store.h"
#include "util/glib_ptr.h"

namespace indexer {

guint64
log_limit_bytes (guint64 card_bytes)
{
  return std::clamp (card_bytes / 100 * LOG_SHARE_PERCENT, LOG_LEAST_BYTES, LOG_MOST_BYTES);
}

guint64
card_bytes_of (int directory_fd)
{
  struct statvfs st;
  if (fstatvfs (directory_fd, &st) != 0)
    return 0;
  return static_cast<guint64> (st.f_blocks) * st.f_frsize;
}

guint64
database_bytes (const std::string &db_path)
{
  guint64 total = 0;
  for (const char *suffix : { "", "-wal", "-shm" }) {
    struct stat st;
    if (lstat ((db_path + suffix).c_str (), &st) == 0 && S_ISREG (st.st_mode))
      total += static_cast<guint64> (st.st_blocks) * 512;
  }
  return total;
}

bool
Database::bound_log (guint64 limit_bytes, GError **error)
{
  gint64 page_size = 0;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2 (db_, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK
      && sqlite3_step (stmt) == SQLITE_ROW)
    page_size = sqlite3_column_int64 (stmt, 0);
  sqlite3_finalize (stmt);
  if (page_size <= 0) {
    set_sqlite_error (error, db_, "page size read");
    return false;
  }
  // A checkpoint once the log holds the limit; one batch may carry it a
  // little past. The file is cut back to the limit whenever the log
  // starts over, so the pages of a burst do not stay on the card.
  const guint64 pages = std::max<guint64> (limit_bytes / static_cast<guint64> (page_size), 1);
  GCharPtr sql (g_strdup_printf ("PRAGMA wal_autocheckpoint=%" G_GUINT64_FORMAT
                                 "; PRAGMA journal_size_limit=%" G_GUINT64_FORMAT,
                                 pages, limit_bytes));
  return exec (sql.get (), error);
}

bool
Database::truncate_log (GError **error)
{
  int rc = sqlite3_wal_checkpoint_v2 (db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK)
    return true;
  set_sqlite_error (error, db_, "log checkpoint");
  return false;
}

bool
Store::truncate_log (GError **error)
{
  MutexLock lock (&lock_);
  if (!db_->truncate_log (error)) {
    g_prefix_error (error, "volume '%s': ", volume_id_.c_str ());
    return false;
  }
  return true;
}

}  // namespace indexer
