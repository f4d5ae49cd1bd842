// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/database.h"

#include <fcntl.h>
#include <unistd.h>

namespace indexer {

namespace {

// Long enough for a checkpoint or a concurrent batch, short enough that a
// stuck database shows up as an error rather than a hung reply.
constexpr int BUSY_TIMEOUT_MS = 5000;

int
configure (sqlite3 *db)
{
  // WAL and synchronous=NORMAL: a power cut loses at most the last
  // commits, which the metafiles on the volume still describe. A
  // checkpoint every 4000 pages (16 MB of log) rather than 1000: during
  // a burst the same index pages change in every batch, and each
  // checkpoint writes and syncs them into the database again.
  const char *const pragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA wal_autocheckpoint=4000",
  };
  for (const char *sql : pragmas) {
    int rc = sqlite3_exec (db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      return rc;
  }
  return SQLITE_OK;
}

// SQLite's allocation statistics take a process-wide mutex around every
// malloc and free; nothing here reads them. Only possible before SQLite
// initialises, so it is done once, before the first database opens.
void
configure_library_once ()
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    sqlite3_config (SQLITE_CONFIG_MEMSTATUS, 0);
    g_once_init_leave (&done, 1);
  }
}

// SQLite makes a new database file world-readable (less the umask),
// and its journal files as the database: made here first, owner-only,
// it stays so with its journals. A file that exists is left as it is.
void
create_owner_only (const std::string &path)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0)
    close (fd);
}

}  // namespace

void
set_sqlite_error (GError **error, sqlite3 *db, const char *what)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, "index %s failed - %s", what,
               db != nullptr ? sqlite3_errmsg (db) : "no database");
}

bool
sqlite_code_means_corrupt (int code)
{
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::unique_ptr<Database>
Database::open (const std::string &path, bool *corrupt, GError **error)
{
  *corrupt = false;
  configure_library_once ();
  create_owner_only (path);
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2 (path.c_str (), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes (db, 1);
    sqlite3_busy_timeout (db, BUSY_TIMEOUT_MS);
    rc = configure (db);
  }
  if (rc != SQLITE_OK) {
    *corrupt = sqlite_code_means_corrupt (rc);
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open index database '%s' - %s", path.c_str (),
                 db != nullptr ? sqlite3_errmsg (db) : sqlite3_errstr (rc));
    sqlite3_close_v2 (db);
    return nullptr;
  }
  return std::unique_ptr<Database> (new Database (db));
}

std::unique_ptr<Database>
Database::open_reader (const std::string &path, GError **error)
{
  configure_library_once ();
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes (db, 1);
    sqlite3_busy_timeout (db, BUSY_TIMEOUT_MS);
  }
  if (rc != SQLITE_OK) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open a read connection to index database '%s' - %s", path.c_str (),
                 db != nullptr ? sqlite3_errmsg (db) : sqlite3_errstr (rc));
    sqlite3_close_v2 (db);
    return nullptr;
  }
  return std::unique_ptr<Database> (new Database (db));
}

Database::~Database ()
{
  // v2: statements still alive finish the close when they are finalized.
  sqlite3_close_v2 (db_);
}

bool
Database::exec (const char *sql, GError **error)
{
  if (sqlite3_exec (db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  set_sqlite_error (error, db_, sql);
  return false;
}

bool
Database::passes_integrity_check (std::string *report)
{
  // Through sqlite3_exec, not a Statement: on a damaged file even the
  // prepare may fail, and that is an answer here, not a programming error.
  std::string found;
  auto collect = [] (void *data, int, char **values, char **) -> int {
    auto *text = static_cast<std::string *> (data);
    if (!text->empty ())
      *text += "; ";
    *text += values[0] != nullptr ? values[0] : "";
    return 0;
  };
  if (sqlite3_exec (db_, "PRAGMA quick_check", collect, &found, nullptr) != SQLITE_OK)
    found = sqlite3_errmsg (db_);
  *report = found;
  return found == "ok";
}

}  // namespace indexer
