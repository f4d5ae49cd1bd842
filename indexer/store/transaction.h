/* SPDX-License-Identifier: LGPL-2.1-or-later */
// BEGIN IMMEDIATE in the constructor, ROLLBACK in the destructor unless
// commit() succeeded: a batch that fails half way leaves nothing behind.
#pragma once

#include <glib.h>
#include <sqlite3.h>

namespace indexer {

class Transaction {
public:
  explicit Transaction (sqlite3 *db);
  ~Transaction ();
  Transaction (const Transaction &) = delete;
  Transaction &operator= (const Transaction &) = delete;

  // Whether BEGIN succeeded and the transaction is still open.
  bool active () const { return active_; }
  bool commit (GError **error);

private:
  sqlite3 *db_;
  bool active_ = false;
};

}  // namespace indexer
