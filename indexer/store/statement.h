/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Owns one prepared statement. Values are bound, never spliced into the
// SQL text: nothing a peer sends can change what a statement does.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace indexer {

class Statement {
public:
  Statement (sqlite3 *db, const char *sql);  // g_error on a bad SQL text: a programming error
  Statement (const Statement &) = delete;
  Statement &operator= (const Statement &) = delete;

  Statement &bind (int i, const char *text);  // SQLITE_TRANSIENT: the statement copies
  Statement &bind (int i, const std::string &text);
  // SQLITE_STATIC: the statement reads @text where it is, so @text must
  // stay as it is until reset () (a StatementScope made after it).
  Statement &bind_unowned (int i, const std::string &text);
  Statement &bind (int i, gint64 value);
  Statement &bind (int i, const std::optional<gint64> &value);  // nullopt binds NULL

  bool step ();       // true while a row is ready; false when done or failed (see failed())
  bool step_done ();  // runs the statement to its end; true when it completed
  bool failed () const { return failed_; }
  const char *error_message () const;

  const char *text (int column) const;  // valid until the next step; never NULL
  std::string string (int column) const;
  // text() without copying: up to its first NUL, as string() reads it;
  // valid until the next step.
  std::string_view text_view (int column) const;
  gint64 int64 (int column) const;
  std::optional<gint64> optional_int64 (int column) const;

  void reset ();  // reusable, bindings cleared, read locks given back

private:
  sqlite3 *db_;
  std::unique_ptr<sqlite3_stmt, decltype (&sqlite3_finalize)> stmt_;
  bool failed_ = false;
};

// Resets a statement on every return path, so no finished query keeps a
// read snapshot open (which would hold back the WAL checkpoint).
class StatementScope {
public:
  explicit StatementScope (Statement &s) : s_ (s) { s_.reset (); }
  ~StatementScope () { s_.reset (); }
  StatementScope (const StatementScope &) = delete;
  StatementScope &operator= (const StatementScope &) = delete;

private:
  Statement &s_;
};

}  // namespace indexer
