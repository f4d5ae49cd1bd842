/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Owns one SQLite connection, configured the way every index is used.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/database_file.h"
#include "store/store_error.h"

namespace indexer {

// Sets STORE_ERROR_FAILED naming @what and SQLite's text for @db.
void set_sqlite_error (GError **error, sqlite3 *db, const char *what);

class Database {
public:
  using Mode = DatabaseMode;

  // Opens @file with WAL journal, synchronous=NORMAL and a busy time-out
  // (read-only modes: query_only, journal left as it is). @corrupt is set
  // when SQLite says the file is not a usable database (not a database,
  // malformed); then nullptr is returned.
  static std::unique_ptr<Database> open (const DatabaseFile &file, Mode mode, bool *corrupt,
                                         GError **error);
  // A second, read-only connection to a database open() made usable: in
  // WAL mode its reads neither wait for the writer nor hold it up.
  // @writer_mode: the first connection's (a read-only database's reader is
  // as read-only as its writer).
  static std::unique_ptr<Database> open_reader (const DatabaseFile &file, Mode writer_mode,
                                                GError **error);
  ~Database ();
  Database (const Database &) = delete;
  Database &operator= (const Database &) = delete;

  sqlite3 *handle () const { return db_; }
  Mode mode () const { return mode_; }
  // Runs fixed SQL text of the store's own (schema, pragmas): never text
  // from outside.
  bool exec (const char *sql, GError **error);
  // Keeps the write-ahead log to about @limit_bytes (store/log_bound.h).
  bool bound_log (guint64 limit_bytes, GError **error);
  // Checkpoints the whole log into the database and truncates it to
  // nothing; waits (the busy time-out) for readers of older pages.
  bool truncate_log (GError **error);
  // PRAGMA quick_check: true when it reports "ok".
  bool passes_integrity_check (std::string *report);

private:
  Database (sqlite3 *db, Mode mode) : db_ (db), mode_ (mode) {}
  sqlite3 *db_;
  Mode mode_;
};

bool sqlite_code_means_corrupt (int code);

}  // namespace indexer
