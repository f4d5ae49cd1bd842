// SPDX-License-Identifier: LGPL-2.1-or-later
// The upkeep statements run seldom (once per reconcile or retention pass
// and per recording or block it touches), so each is prepared where it is
// used rather than kept with the ingest's.
#include "store/maintenance.h"

#include "store/database.h"
#include "store/queries.h"
#include "store/statement.h"

namespace indexer {

namespace {

// A block names its recording by number: the rows of one recording are
// asked for by its id (?1), which is also the first column.
constexpr const char *BLOCKS_OF_RECORDING =
    "SELECT ?1, id, (SELECT volume_id FROM recordings WHERE id = ?1), hour_dir, start_us, "
    "stop_us, file_size, complete FROM blocks "
    "WHERE recording_ref = (SELECT ref FROM recordings WHERE id = ?1) ";

// Always returns false, so a caller can return it directly or put it after "||". It reads the
// message from @s, which is why callers reset a kept statement only afterwards.
bool
failed (Statement &s, GError **error, const char *what)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, "index %s failed - %s", what,
               s.error_message ());
  return false;
}

// Where the sums of sizes stop: more than any volume holds.
constexpr gint64 SATURATED = G_GINT64_CONSTANT (9000000000000000000);

// For statements that change rows and return none. Changing no row at all is still success.
bool
run (Statement &s, GError **error, const char *what)
{
  return s.step_done () || failed (s, error, what);
}

}  // namespace

Store::Maintenance::Maintenance (Store &store) : store_ (store), batch_ (store) {}

sqlite3 *
Store::Maintenance::db () const
{
  return store_.db_->handle ();
}

// Compiles @sql the first time a slot is used and hands out the same statement from then on. The
// text is ignored once the slot is filled, so one slot must always be given the same SQL. The
// reset comes before the caller binds, because SQLite refuses new values on a statement that is
// still in the middle of a run.
Statement &
Store::Maintenance::prepared (std::unique_ptr<Statement> &slot, const char *sql)
{
  if (slot == nullptr)
    slot = std::make_unique<Statement> (db (), sql);
  slot->reset ();
  return *slot;
}

bool
Store::Maintenance::count_rows (gint64 *recordings, gint64 *blocks, GError **error)
{
  // Kept by the schema's triggers and the batch (checked when the store
  // opens); a pass that inserted blocks counts them first.
  if (!batch_.count_inserted (error))
    return false;
  Statement s (db (), "SELECT recordings, blocks FROM volume_totals");
  // The totals are expected to have their row, so finding none is reported as a failure too.
  if (!s.step ())
    return failed (s, error, "row count");
  *recordings = s.int64 (0);
  *blocks = s.int64 (1);
  return true;
}

// Rows are appended as they are read: after a false return @out may hold the first part of the
// list and must not be used.
bool
Store::Maintenance::recording_ids (std::vector<std::string> *out, GError **error)
{
  Statement s (db (), "SELECT id FROM recordings ORDER BY id");
  out->clear ();
  while (s.step ())
    out->push_back (s.string (0));
  return !s.failed () || failed (s, error, "recording list");
}

// A NULL stop_us is what marks a recording as not stopped.
bool
Store::Maintenance::unstopped_recording_ids (std::vector<std::string> *out, GError **error)
{
  Statement s (db (), "SELECT id FROM recordings WHERE stop_us IS NULL ORDER BY id");
  out->clear ();
  while (s.step ())
    out->push_back (s.string (0));
  return !s.failed () || failed (s, error, "unstopped recording list");
}

// Borrows the store's own prepared query instead of a slot of this pass. No row and no SQLite
// error means the id is unknown, which gets an error of its own, apart from a failed read.
bool
Store::Maintenance::recording (const std::string &recording_id, Recording *out, GError **error)
{
  Queries &q = *store_.queries_;
  StatementScope scope (q.recording_select);
  q.recording_select.bind (1, recording_id);
  if (!q.recording_select.step ()) {
    if (q.recording_select.failed ())
      return failed (q.recording_select, error, "recording read");
    set_unknown_recording (error, recording_id, store_.volume_id_);
    return false;
  }
  *out = read_recording (q.recording_select);
  return true;
}

// The block queries here begin with the same eight columns in the same order (recording, block,
// volume, hour directory, start, stop, size, complete), because read_block() takes them by
// position. A change to one of the lists has to be made in all of them.
bool
Store::Maintenance::blocks_of (const std::string &recording_id, std::vector<Block> *out,
                               GError **error)
{
  // Prepared once per pass: reconcile asks it for every recording.
  Statement &s =
      prepared (blocks_of_, (std::string (BLOCKS_OF_RECORDING) + "ORDER BY start_us, id").c_str ());
  s.bind (1, recording_id);
  out->clear ();
  while (s.step ())
    out->push_back (read_block (s));
  bool ok = !s.failed () || failed (s, error, "block list");
  s.reset ();
  return ok;
}

// Sets the stream rows aside in a temporary table, then empties the three tables, rows that name a
// recording before the recordings themselves. "WHERE 0" copies the columns without any row, and
// the DELETE after it empties a table left from an earlier call. Temporary tables belong to one
// connection, so restore_streams() has to run on this same one.
bool
Store::Maintenance::clear_rows_keeping_streams (GError **error)
{
  return store_.db_->exec ("CREATE TEMP TABLE IF NOT EXISTS kept_streams AS "
                           "SELECT * FROM streams WHERE 0;"
                           "DELETE FROM kept_streams;"
                           "INSERT INTO kept_streams SELECT * FROM streams;"
                           "DELETE FROM streams; DELETE FROM blocks; DELETE FROM recordings;",
                           error);
}

// To be called once the recordings have been filled in again, since only streams whose recording
// exists come back. With streams kept for A and B and only A present again, A's return and B's are
// dropped with the rest of the kept rows. OR REPLACE lets a kept row win over one with the same
// key added in between.
bool
Store::Maintenance::restore_streams (GError **error)
{
  return store_.db_->exec ("INSERT OR REPLACE INTO streams SELECT * FROM kept_streams "
                           "WHERE recording_id IN (SELECT id FROM recordings);"
                           "DELETE FROM kept_streams;",
                           error);
}

// The block is addressed by both ids, with the recording's id turned into its number first. A
// block that is not there is no error.
bool
Store::Maintenance::remove_block (const std::string &recording_id, const std::string &block_id,
                                  GError **error)
{
  Statement &s = prepared (block_remove_, "DELETE FROM blocks WHERE recording_ref = "
                                          "(SELECT ref FROM recordings WHERE id = ?1) AND id = ?2");
  s.bind (1, recording_id).bind (2, block_id);
  bool ok = run (s, error, "block removal");
  s.reset ();
  return ok;
}

// Closes a block with the given stop and size and marks it both complete and repaired. The stop is
// never put before the start: with start 5000000 and @stop_us 4000000 the row gets 5000000, a
// duration of zero instead of a negative one.
bool
Store::Maintenance::repair_block (const std::string &recording_id, const std::string &block_id,
                                  gint64 stop_us, gint64 file_size, GError **error)
{
  Statement s (db (), "UPDATE blocks SET stop_us = MAX (start_us, ?3), file_size = ?4, "
                      "complete = 1, repaired = 1 WHERE recording_ref = "
                      "(SELECT ref FROM recordings WHERE id = ?1) AND id = ?2");
  s.bind (1, recording_id).bind (2, block_id).bind (3, stop_us).bind (4, file_size);
  return run (s, error, "block repair");
}

// Gives the first chunk; the last block of it is what oldest_complete_blocks_after() takes to
// continue.
bool
Store::Maintenance::oldest_complete_blocks (guint count, std::vector<AgedBlock> *out,
                                            GError **error)
{
  return oldest_complete_blocks_after (nullptr, count, out, error);
}

// The next chunk starts where the last one ended (the order is start,
// recording, id), so a pass choosing many blocks reads each row once.
bool
Store::Maintenance::oldest_complete_blocks_after (const Block *after, guint count,
                                                  std::vector<AgedBlock> *out, GError **error)
{
  // Two texts: with "start >= ?2" the index gives the range directly.
  constexpr const char *COLUMNS =
      "SELECT r.id, b.id, r.volume_id, b.hour_dir, b.start_us, b.stop_us, b.file_size, "
      "b.complete, r.base_path, r.start_us FROM blocks b INDEXED BY blocks_complete_by_start "
      "CROSS JOIN recordings r ON r.ref = b.recording_ref WHERE b.complete = 1 ";
  // Recording and block id break ties between equal starts, so the order is total and a chunk
  // boundary neither skips nor repeats a row. After (100, "A", "b2") come (100, "A", "b3"), then
  // (100, "B", "b1"), then starts above 100. The condition in the second text must mirror this
  // order. CROSS JOIN makes SQLite keep blocks as the outer loop, so its index on the start drives
  // the scan.
  constexpr const char *ORDER = "ORDER BY b.start_us, r.id, b.id LIMIT ?1";
  // The two texts differ, so each has its own slot; sharing one would keep running whichever was
  // prepared first.
  Statement &s =
      after == nullptr
          ? prepared (oldest_, (std::string (COLUMNS) + ORDER).c_str ())
          : prepared (oldest_after_, (std::string (COLUMNS)
                                      + "AND b.start_us >= ?2 AND (b.start_us > ?2 OR r.id > ?3 "
                                        "OR (r.id = ?3 AND b.id > ?4)) "
                                      + ORDER)
                                         .c_str ());
  s.bind (1, (gint64) count);
  // The position is compared by value, so the block @after describes may have been deleted since
  // it was read.
  if (after != nullptr)
    s.bind (2, after->start_us).bind (3, after->recording_id).bind (4, after->id);
  out->clear ();
  while (s.step ()) {
    AgedBlock a;
    a.block = read_block (s);
    // Columns 8 and 9 follow the eight that read_block() uses.
    a.base_path = s.string (8);
    a.recording_start_us = s.int64 (9);
    out->push_back (std::move (a));
  }
  bool ok = !s.failed () || failed (s, error, "oldest blocks");
  s.reset ();
  return ok;
}

// Finds the blocks without a stop time, with the same ten columns as the oldest-block query. There
// is no ORDER BY, so callers cannot count on an order.
bool
Store::Maintenance::running_blocks (std::vector<AgedBlock> *out, GError **error)
{
  Statement s (db (), "SELECT r.id, b.id, r.volume_id, b.hour_dir, b.start_us, "
                      "b.stop_us, b.file_size, b.complete, r.base_path, r.start_us "
                      "FROM blocks b JOIN recordings r ON r.ref = b.recording_ref "
                      "WHERE b.stop_us IS NULL");
  out->clear ();
  while (s.step ()) {
    AgedBlock a;
    a.block = read_block (s);
    a.base_path = s.string (8);
    a.recording_start_us = s.int64 (9);
    out->push_back (std::move (a));
  }
  return !s.failed () || failed (s, error, "running blocks");
}

// Adds up the sizes of the complete blocks and counts those that cannot be real: negative, or
// above @largest. A @largest of zero or less means the volume's size is unknown.
bool
Store::Maintenance::complete_bytes (gint64 largest, gint64 *bytes, gint64 *impossible,
                                    GError **error)
{
  // The running totals answer when they can be exact: no size outside
  // the plain range, and all of them together no more than the volume
  // holds, so no single one is more either.
  if (!batch_.count_inserted (error))
    return false;
  {
    Statement totals (db (), "SELECT complete_bytes, odd_sizes FROM volume_totals");
    if (!totals.step ())
      return failed (totals, error, "block sizes");
    const gint64 bound = largest > 0 ? MIN (largest, SATURATED) : SATURATED;
    // With @largest 64000000000, no odd sizes and a total of 40000000000, the total is the answer.
    // A total of 70000000000 goes on to the scan below, which leaves out each block above the
    // bound and counts it as impossible.
    if (totals.int64 (1) == 0 && totals.int64 (0) <= bound) {
      *bytes = totals.int64 (0);
      *impossible = 0;
      return true;
    }
  }
  // TOTAL adds in floating point, so it never fails with an overflow as
  // SUM does; 9e18 bytes stand for "more than any volume holds".
  Statement s (db (), "SELECT CAST (MIN (TOTAL (CASE WHEN file_size BETWEEN 0 AND ?1 "
                      "THEN file_size END), 9.0e18) AS INTEGER), "
                      "TOTAL (file_size NOT BETWEEN 0 AND ?1) FROM blocks WHERE complete = 1");
  // Without a known volume size the upper bound is the largest 64-bit value, so only negative
  // sizes count as impossible.
  s.bind (1, largest > 0 ? largest : G_MAXINT64);
  if (!s.step ())
    return failed (s, error, "block sizes");
  *bytes = s.int64 (0);
  *impossible = s.int64 (1);
  return true;
}

// Writes the intent first and removes the block's row only if that worked, because the row holds
// the hour directory the intent has to carry. Repeating an intent replaces the earlier one.
bool
Store::Maintenance::intend_deletion (const AgedBlock &a, GError **error)
{
  Statement &add = prepared (intent_add_, "INSERT OR REPLACE INTO pending_deletions (recording_id, "
                                          "block_id, base_path, hour_dir) VALUES (?1, ?2, ?3, ?4)");
  add.bind (1, a.block.recording_id).bind (2, a.block.id).bind (3, a.base_path);
  add.bind (4, a.block.hour_dir);
  bool ok = run (add, error, "deletion intent");
  add.reset ();
  if (!ok)
    return false;
  return remove_block (a.block.recording_id, a.block.id, error);
}

// Does for a whole run of blocks, up to and including @last, what intend_deletion() does for one.
// @expected is the number the caller chose: if 10 were chosen and an older block has become
// complete since, 11 rows match and the call fails. Nothing is undone here, so after a false
// return the first statement's rows may already be written.
bool
Store::Maintenance::intend_oldest_deletions (const Block &last, gint64 expected, GError **error)
{
  // The rows oldest_complete_blocks_after() gives up to @last, in its order.
  constexpr const char *UP_TO_LAST =
      "FROM blocks b INDEXED BY blocks_complete_by_start CROSS JOIN recordings r ON r.ref = "
      "b.recording_ref WHERE b.complete = 1 AND b.start_us <= ?1 AND (b.start_us < ?1 OR r.id < "
      "?2 OR (r.id = ?2 AND b.id <= ?3)) ";
  // Inserting in age order matters, as pending_deletions() reads the rows back by rowid.
  Statement add (db (), (std::string ("INSERT OR REPLACE INTO pending_deletions (recording_id, "
                                      "block_id, base_path, hour_dir) SELECT r.id, b.id, "
                                      "r.base_path, b.hour_dir ")
                         + UP_TO_LAST + "ORDER BY b.start_us, r.id, b.id")
                            .c_str ());
  Statement remove (
      db (), (std::string ("DELETE FROM blocks WHERE rowid IN (SELECT b.rowid ") + UP_TO_LAST + ")")
                 .c_str ());
  // The insert has to run first: it selects from the very rows the second statement deletes. Both
  // share one condition and one set of values, so they cover the same blocks.
  for (Statement *s : { &add, &remove }) {
    s->bind (1, last.start_us).bind (2, last.recording_id).bind (3, last.id);
    if (!run (*s, error, "deletion intent"))
      return false;
    // Has to be read straight after the statement, as it reports on the latest one. It leaves out
    // rows changed by triggers and rows that OR REPLACE displaced, so it can be compared with the
    // number of blocks.
    const gint64 moved = sqlite3_changes (db ());
    if (moved != expected) {
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                   "index deletion intent failed - %" G_GINT64_FORMAT " rows up to block '%s' of "
                   "recording '%s', not the %" G_GINT64_FORMAT " chosen",
                   moved, last.id.c_str (), last.recording_id.c_str (), expected);
      return false;
    }
  }
  return true;
}

// Lists the intents in rowid order, and leaves them in the table; each stays until drop_pending()
// removes it.
bool
Store::Maintenance::pending_deletions (std::vector<PendingDeletion> *out, GError **error)
{
  Statement s (db (), "SELECT recording_id, block_id, base_path, hour_dir "
                      "FROM pending_deletions ORDER BY rowid");
  out->clear ();
  while (s.step ())
    out->push_back ({ s.string (0), s.string (1), s.string (2), s.string (3) });
  return !s.failed () || failed (s, error, "pending deletions");
}

// Takes one intent off the list by both its ids; one that is already gone is no error.
bool
Store::Maintenance::drop_pending (const std::string &recording_id, const std::string &block_id,
                                  GError **error)
{
  Statement &s = prepared (
      pending_drop_, "DELETE FROM pending_deletions WHERE recording_id = ?1 AND block_id = ?2");
  s.bind (1, recording_id).bind (2, block_id);
  bool ok = run (s, error, "pending deletion removal");
  s.reset ();
  return ok;
}

// MIN over no rows still yields one row, holding NULL, so a recording without blocks succeeds with
// @out empty. Getting no row at all is therefore a failure.
bool
Store::Maintenance::first_block_start (const std::string &recording_id, std::optional<gint64> *out,
                                       GError **error)
{
  Statement &s = prepared (first_start_, "SELECT MIN (start_us) FROM blocks WHERE recording_ref = "
                                         "(SELECT ref FROM recordings WHERE id = ?1)");
  s.bind (1, recording_id);
  if (!s.step ()) {
    failed (s, error, "first block");
    s.reset ();
    return false;
  }
  *out = s.optional_int64 (0);
  // The single step leaves the statement standing on its row; the reset ends that read, which
  // would otherwise stay open in the kept statement.
  s.reset ();
  return true;
}

// The second condition matters for an empty @group_id: it makes the count 0 instead of the number
// of recordings that have no group.
bool
Store::Maintenance::group_member_count (const std::string &group_id, gint64 *count, GError **error)
{
  Statement s (db (), "SELECT COUNT(*) FROM recordings WHERE group_id = ?1 AND group_id <> ''");
  s.bind (1, group_id);
  if (!s.step ())
    return failed (s, error, "group members");
  *count = s.int64 (0);
  return true;
}

// Writes the recording's row and nothing in its blocks. An unknown id changes no row and still
// returns true.
bool
Store::Maintenance::set_recording_start (const std::string &recording_id, gint64 start_us,
                                         GError **error)
{
  Statement s (db (), "UPDATE recordings SET start_us = ?2 WHERE id = ?1");
  s.bind (1, recording_id).bind (2, start_us);
  return run (s, error, "recording start");
}

}  // namespace indexer
