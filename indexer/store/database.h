/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Owns one SQLite connection, configured the way every index is used.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/store_error.h"

namespace indexer {

// Sets STORE_ERROR_FAILED naming @what and SQLite's text for @db.
void set_sqlite_error (GError **error, sqlite3 *db, const char *what);

class Database {
public:
  // Opens (creating) @path with WAL journal, synchronous=NORMAL and a busy
  // time-out. @corrupt is set when SQLite says the file is not a usable
  // database (not a database, malformed); then nullptr is returned.
  static std::unique_ptr<Database> open (const std::string &path, bool *corrupt, GError **error);
  // A second, read-only connection to a database open() made usable: in
  // WAL mode its reads neither wait for the writer nor hold it up.
  static std::unique_ptr<Database> open_reader (const std::string &path, GError **error);
  ~Database ();
  Database (const Database &) = delete;
  Database &operator= (const Database &) = delete;

  sqlite3 *handle () const { return db_; }
  // Runs fixed SQL text of the store's own (schema, pragmas): never text
  // from outside.
  bool exec (const char *sql, GError **error);
  // PRAGMA quick_check: true when it reports "ok".
  bool passes_integrity_check (std::string *report);

private:
  explicit Database (sqlite3 *db) : db_ (db) {}
  sqlite3 *db_;
};

bool sqlite_code_means_corrupt (int code);

}  // namespace indexer
