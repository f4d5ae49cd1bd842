// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/statement.h"

#include <cstring>

#include "util/or_text.h"

namespace indexer {

namespace {

// Preparing resolves table and column names against the schema, so statements must be built after
// the migration; g_error ends the process on failure.
sqlite3_stmt *
prepare (sqlite3 *db, const char *sql)
{
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2 (db, sql, -1, &stmt, nullptr) != SQLITE_OK)
    g_error ("Could not prepare index statement '%s' - %s", sql, sqlite3_errmsg (db));
  return stmt;
}

}  // namespace

// The statement is finalized with this object, so the connection must outlive it.
Statement::Statement (sqlite3 *db, const char *sql)
    : db_ (db), stmt_ (prepare (db, sql), &sqlite3_finalize)
{
}

Statement &
Statement::bind (int i, const char *text)
{
  sqlite3_bind_text (stmt_.get (), i, or_text (text, ""), -1, SQLITE_TRANSIENT);
  return *this;
}

Statement &
Statement::bind (int i, const std::string &text)
{
  // The explicit length binds a text with an embedded NUL whole, though text() and text_view()
  // read it back only up to that NUL.
  sqlite3_bind_text (stmt_.get (), i, text.data (), static_cast<int> (text.size ()),
                     SQLITE_TRANSIENT);
  return *this;
}

Statement &
Statement::bind_unowned (int i, const std::string &text)
{
  sqlite3_bind_text (stmt_.get (), i, text.data (), static_cast<int> (text.size ()), SQLITE_STATIC);
  return *this;
}

Statement &
Statement::bind (int i, gint64 value)
{
  sqlite3_bind_int64 (stmt_.get (), i, value);
  return *this;
}

Statement &
Statement::bind (int i, const std::optional<gint64> &value)
{
  if (value.has_value ())
    sqlite3_bind_int64 (stmt_.get (), i, *value);
  else
    sqlite3_bind_null (stmt_.get (), i);
  return *this;
}

bool
Statement::step ()
{
  int rc = sqlite3_step (stmt_.get ());
  if (rc == SQLITE_ROW)
    return true;
  // Any result but a row or the end counts as failure, a busy database included.
  failed_ = rc != SQLITE_DONE;
  return false;
}

bool
Statement::step_done ()
{
  while (step ())
    ;
  return !failed_;
}

const char *
Statement::error_message () const
{
  // SQLite keeps one message per connection, so read it before another call there replaces it.
  return sqlite3_errmsg (db_);
}

const char *
Statement::text (int column) const
{
  const unsigned char *t = sqlite3_column_text (stmt_.get (), column);
  return t != nullptr ? reinterpret_cast<const char *> (t) : "";
}

std::string
Statement::string (int column) const
{
  return text (column);
}

std::string_view
Statement::text_view (int column) const
{
  const unsigned char *t = sqlite3_column_text (stmt_.get (), column);
  if (t == nullptr)
    return std::string_view ();
  const char *start = reinterpret_cast<const char *> (t);
  // Ask for the size after the text, because fetching the text may convert the value and change
  // its length. For the 5 bytes "ab", NUL, "cd" the view is 2 long.
  size_t size = static_cast<size_t> (sqlite3_column_bytes (stmt_.get (), column));
  const void *nul = memchr (start, '\0', size);
  return std::string_view (start, nul != nullptr ? static_cast<const char *> (nul) - start : size);
}

gint64
Statement::int64 (int column) const
{
  return sqlite3_column_int64 (stmt_.get (), column);
}

std::optional<gint64>
Statement::optional_int64 (int column) const
{
  // SQLite reads NULL as 0, which would turn an absent stop time into the Epoch.
  if (sqlite3_column_type (stmt_.get (), column) == SQLITE_NULL)
    return std::nullopt;
  return sqlite3_column_int64 (stmt_.get (), column);
}

void
Statement::reset ()
{
  sqlite3_reset (stmt_.get ());
  // sqlite3_reset keeps bindings; clearing them drops pointers bind_unowned() left to the caller's
  // text.
  sqlite3_clear_bindings (stmt_.get ());
  failed_ = false;
}

}  // namespace indexer
