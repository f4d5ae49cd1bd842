// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/volume_totals.h"

#include "store/database.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace indexer {

namespace {

// Checks the stored running totals of an index against what its tables hold and corrects them when
// they differ. volume_totals_verify() fills one Totals from the stored row and another by
// counting, compares all four figures and, on a difference, logs both sets and writes the counted
// ones in a transaction. A false return means that the check or the correction failed, not that
// the totals were wrong.
struct Totals {
  gint64 recordings = 0;
  gint64 blocks = 0;
  gint64 complete_bytes = 0;
  gint64 odd_sizes = 0;

  bool operator== (const Totals &o) const
  {
    return recordings == o.recordings && blocks == o.blocks && complete_bytes == o.complete_bytes
           && odd_sizes == o.odd_sizes;
  }
};

bool
read_totals (Database &db, const char *sql, Totals *out, GError **error)
{
  // The row is read by position, so both queries have to list their columns in the order of the
  // fields of Totals.
  Statement s (db.handle (), sql);
  if (!s.step ()) {
    set_sqlite_error (error, db.handle (), "totals read");
    return false;
  }
  *out = Totals{ s.int64 (0), s.int64 (1), s.int64 (2), s.int64 (3) };
  return true;
}

}  // namespace

bool
volume_totals_verify (Database &db, const std::string &volume_id, GError **error)
{
  // As the schema's triggers count (version 4). TOTAL, not SUM: a sum past
  // 64 bits is a figure to compare, not an error.
  Totals kept, counted;
  // For example, complete blocks of 100 and -1 bytes and one incomplete block count as blocks 3,
  // complete_bytes 100 and odd_sizes 1.
  if (!read_totals (db, "SELECT recordings, blocks, complete_bytes, odd_sizes FROM volume_totals",
                    &kept, error)
      || !read_totals (db,
                       "SELECT (SELECT COUNT(*) FROM recordings), (SELECT COUNT(*) FROM blocks), "
                       "(SELECT CAST (TOTAL (file_size) AS INTEGER) FROM blocks "
                       " WHERE complete = 1 AND file_size BETWEEN 0 AND 9007199254740992), "
                       "(SELECT COUNT(*) FROM blocks "
                       " WHERE complete = 1 AND file_size NOT BETWEEN 0 AND 9007199254740992)",
                       &counted, error))
    return false;
  if (kept == counted)
    return true;
  g_warning ("Index of volume '%s': running totals said %" G_GINT64_FORMAT
             " recordings, %" G_GINT64_FORMAT " blocks, %" G_GINT64_FORMAT
             " bytes, %" G_GINT64_FORMAT " odd sizes; the tables hold %" G_GINT64_FORMAT
             ", %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT ": totals corrected",
             volume_id.c_str (), kept.recordings, kept.blocks, kept.complete_bytes, kept.odd_sizes,
             counted.recordings, counted.blocks, counted.complete_bytes, counted.odd_sizes);
  Transaction tx (db.handle ());
  Statement fix (db.handle (),
                 "UPDATE volume_totals SET recordings = ?1, blocks = ?2, complete_bytes = ?3, "
                 "odd_sizes = ?4");
  fix.bind (1, counted.recordings).bind (2, counted.blocks).bind (3, counted.complete_bytes);
  fix.bind (4, counted.odd_sizes);
  if (!fix.step_done ()) {
    // Returning before commit() leaves it to the destructor of tx to roll back.
    set_sqlite_error (error, db.handle (), "totals correction");
    return false;
  }
  return tx.commit (error);
}

}  // namespace indexer
