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
run_pragmas (sqlite3 *db, const char *const *pragmas, gsize count)
{
  for (gsize i = 0; i < count; i++) {
    int rc = sqlite3_exec (db, pragmas[i], nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      return rc;
  }
  return SQLITE_OK;
}

int
configure (sqlite3 *db, Database::Mode mode)
{
  if (mode != Database::Mode::READ_WRITE) {
    const char *const pragmas[] = { "PRAGMA query_only=ON", "PRAGMA foreign_keys=ON" };
    return run_pragmas (db, pragmas, G_N_ELEMENTS (pragmas));
  }
  // WAL and synchronous=NORMAL: a power cut loses at most the last
  // commits, which the metafiles on the volume still describe. How often
  // the log is checkpointed follows the card it is on (bound_log()): on
  // a large card every 4000 pages (16 MB of log) rather than 1000, since
  // during a burst the same index pages change in every batch and each
  // checkpoint writes and syncs them into the database again; on a small
  // card sooner, so the log never takes more than a small share of it.
  const char *const pragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
  };
  return run_pragmas (db, pragmas, G_N_ELEMENTS (pragmas));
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
    database_file_register_vfs ();
    g_once_init_leave (&done, 1);
  }
}

// SQLite makes a new database file world-readable (less the umask),
// and its journal files as the database: made here first, owner-only,
// it stays so with its journals. A file that exists is left as it is.
void
create_owner_only (const DatabaseFile &file)
{
  int fd = openat (file.directory->fd (), file.name.c_str (),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0)
    close (fd);
}

int
open_connection (const DatabaseFile &file, Database::Mode mode, sqlite3 **db)
{
  configure_library_once ();
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = file.sqlite_path ();
  switch (mode) {
  case Database::Mode::READ_WRITE:
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    break;
  case Database::Mode::READ_ONLY:
    flags |= SQLITE_OPEN_READONLY;
    break;
  case Database::Mode::IMMUTABLE:
    // The path is "/proc/self/fd/<digits>/<our own file name>": nothing
    // in it needs escaping in a URI.
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    name = "file:" + name + "?immutable=1";
    break;
  }
  int rc = sqlite3_open_v2 (name.c_str (), db, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes (*db, 1);
    sqlite3_busy_timeout (*db, BUSY_TIMEOUT_MS);
  }
  return rc;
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
Database::open (const DatabaseFile &file, Mode mode, bool *corrupt, GError **error)
{
  *corrupt = false;
  if (mode == Mode::READ_WRITE)
    create_owner_only (file);
  sqlite3 *db = nullptr;
  int rc = open_connection (file, mode, &db);
  if (rc == SQLITE_OK)
    rc = configure (db, mode);
  if (rc != SQLITE_OK) {
    *corrupt = sqlite_code_means_corrupt (rc);
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open index database '%s' - %s", file.display_path ().c_str (),
                 db != nullptr ? sqlite3_errmsg (db) : sqlite3_errstr (rc));
    sqlite3_close_v2 (db);
    return nullptr;
  }
  return std::unique_ptr<Database> (new Database (db, mode));
}

std::unique_ptr<Database>
Database::open_reader (const DatabaseFile &file, Mode writer_mode, GError **error)
{
  const Mode mode = writer_mode == Mode::READ_WRITE ? Mode::READ_ONLY : writer_mode;
  sqlite3 *db = nullptr;
  int rc = open_connection (file, mode, &db);
  // A small page cache of its own: an answer reads a few pages of a
  // window, which the system's file cache holds anyway, and the service's
  // memory must not grow with the answers it gives.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec (db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open a read connection to index database '%s' - %s",
                 file.display_path ().c_str (),
                 db != nullptr ? sqlite3_errmsg (db) : sqlite3_errstr (rc));
    sqlite3_close_v2 (db);
    return nullptr;
  }
  return std::unique_ptr<Database> (new Database (db, mode));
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
