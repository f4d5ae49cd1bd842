// SPDX-License-Identifier: LGPL-2.1-or-later
// The read connection's transactions.
#include "store/database.h"
#include "store/queries.h"
#include "store/statement.h"
#include "store/store.h"

namespace indexer {

Store::Reader::Reader (Store &store) : store_ (store)
{
  g_mutex_lock (&store_.reader_lock_);
  // Deferred: the snapshot is taken by the first statement that reads,
  // and no lock is taken that a writer could wait for.
  Statement &begin = queries ().read_begin;
  in_transaction_ = begin.step_done ();
  if (!in_transaction_)
    g_warning ("Volume '%s': could not begin a read of index '%s' - %s; each statement reads "
               "on its own",
               store_.volume_id_.c_str (), store_.db_path_.c_str (), begin.error_message ());
  begin.reset ();
}

Store::Reader::~Reader ()
{
  // A read transaction has nothing to keep: ending it only gives the
  // snapshot back, so the checkpoint may pass it.
  for (Statement *s : handed_out_)
    s->reset ();
  Statement &end = queries ().read_end;
  if (in_transaction_ && !end.step_done ())
    sqlite3_exec (store_.reader_db_->handle (), "ROLLBACK", nullptr, nullptr, nullptr);
  end.reset ();
  g_mutex_unlock (&store_.reader_lock_);
}

Statement &
Store::Reader::statement (const char *sql)
{
  std::unique_ptr<Statement> &slot = store_.reader_statements_[sql];
  if (slot == nullptr)
    slot = std::make_unique<Statement> (store_.reader_db_->handle (), sql);
  slot->reset ();
  handed_out_.push_back (slot.get ());
  return *slot;
}

Store::ReadQueries &
Store::Reader::queries () const
{
  return *store_.reader_queries_;
}

}  // namespace indexer
