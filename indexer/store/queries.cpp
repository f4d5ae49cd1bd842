// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/queries.h"

namespace indexer {

namespace {

// Prepares the store's SQL on one connection and turns the rows it yields into records. The read
// set is the base of the write set, so building the latter also prepares the read statements on
// the writer's connection. Statements and row readers meet by column position alone: the recording
// selects here share one column list, while the selects for whole blocks spell out theirs in the
// order read_block() expects. Callers bind the numbered parameters, step, hand the row to a
// reader, and use the NOT_FOUND helpers when a lookup ran well but matched nothing.
constexpr const char *RECORDING_COLUMNS_FROM =
    "SELECT id, volume_id, group_id, base_path, source, trigger_name, trigger_trigger, "
    "trigger_type, start_us, stop_us FROM recordings ";

// Joins the shared column list and a tail, so a recording select cannot drift from the order
// read_recording() uses. The list ends in a space, which keeps "recordings" and "WHERE" apart; the
// tail needs none in front. The result is a temporary: its c_str() stays valid until the
// constructor of the Statement it is passed to has returned, and no longer.
std::string
recordings_where (const char *rest)
{
  return std::string (RECORDING_COLUMNS_FROM) + rest;
}

}  // namespace

// Every overlap query is "start within the longest block before the
// window, before its end" (?2 is the window's start minus the longest
// block, ?3 its end), which the (recording, start) and (group, start)
// indexes answer with one short range scan; running blocks that
// started earlier come from the small running-block indexes. INDEXED BY
// pins those plans: the planner may otherwise prefer a range over the
// whole history before the window, which answers the same and scales
// with the history.
Store::ReadQueries::ReadQueries (sqlite3 *db)
    : read_begin (db, "BEGIN"), read_end (db, "COMMIT"),
      recording_select (db, recordings_where ("WHERE id = ?1").c_str ()),
      streams_select (db, "SELECT recording_id, kind, encoding, properties FROM streams "
                          "WHERE recording_id = ?1 ORDER BY kind"),
      group_first_member (db, recordings_where ("WHERE group_id = ?1 AND group_id <> '' "
                                                "ORDER BY start_us LIMIT 1")
                                  .c_str ()),
      group_stop (db, "SELECT MAX(stop_us), SUM(stop_us IS NULL) FROM recordings "
                      "WHERE group_id = ?1 AND group_id <> ''"),
      recording_ref_select (db, "SELECT ref, volume_id FROM recordings WHERE id = ?1"),
      blocks_overlapping (db, "SELECT ?5, id, ?6, hour_dir, start_us, stop_us, file_size, "
                              "complete FROM blocks WHERE recording_ref = ?1 "
                              "AND start_us > ?2 AND start_us < ?3 "
                              "AND (stop_us IS NULL OR stop_us > ?4) ORDER BY start_us"),
      blocks_running_before (db, "SELECT ?3, id, ?4, hour_dir, start_us, stop_us, file_size, "
                                 "complete FROM blocks INDEXED BY blocks_running "
                                 "WHERE recording_ref = ?1 AND stop_us IS NULL "
                                 "AND start_us <= ?2 ORDER BY start_us"),
      group_blocks_from (db, "SELECT r.id, b.id, r.volume_id, b.hour_dir, b.start_us, "
                             "b.stop_us, b.file_size, b.complete, r.base_path FROM blocks b "
                             "INDEXED BY blocks_group_by_start "
                             "CROSS JOIN recordings r ON r.ref = b.recording_ref "
                             "WHERE b.group_id = ?1 AND b.group_id <> '' AND b.start_us > ?2 "
                             "AND (b.stop_us IS NULL OR b.stop_us > ?3) "
                             "ORDER BY b.start_us LIMIT ?4"),
      group_blocks_running_before (db, "SELECT r.id, b.id, r.volume_id, b.hour_dir, "
                                       "b.start_us, b.stop_us, b.file_size, b.complete, "
                                       "r.base_path FROM blocks b "
                                       "INDEXED BY blocks_group_running "
                                       "CROSS JOIN recordings r ON r.ref = b.recording_ref "
                                       "WHERE b.group_id = ?1 AND b.group_id <> '' "
                                       "AND b.stop_us IS NULL AND b.start_us <= ?2 "
                                       "ORDER BY b.start_us LIMIT ?3"),
      group_relative_sum (
          db, "SELECT COALESCE (SUM (MAX (0, MIN (COALESCE (stop_us, ?3), ?2) - start_us)), 0) "
              "FROM blocks WHERE group_id = ?1 AND group_id <> '' "
              "AND start_us < ?2"),
      group_durations (db, "SELECT start_us, stop_us FROM blocks "
                           "WHERE group_id = ?1 AND group_id <> '' ORDER BY start_us")
{
}

// Block rows refer to their recording by ref, which these statements look up from the id. For an
// id with no recording row the lookup gives NULL, and a comparison with NULL matches nothing: the
// update or delete succeeds and changes no row. So blocks_delete has to run before
// recording_delete, or it no longer finds the blocks. The upsert changes an existing row in place,
// which leaves its ref, and with it the blocks' link, as it was. totals_add takes differences, not
// new values: binding -1, -500 and 0 turns 10 blocks and 4000 bytes into 9 and 3500.
Store::Queries::Queries (sqlite3 *db)
    : ReadQueries (db),
      recording_upsert (db, "INSERT INTO recordings (id, volume_id, group_id, base_path, source, "
                            "trigger_name, trigger_trigger, trigger_type, start_us, stop_us) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                            "ON CONFLICT (id) DO UPDATE SET volume_id = excluded.volume_id, "
                            "group_id = excluded.group_id, base_path = excluded.base_path, "
                            "source = excluded.source, trigger_name = excluded.trigger_name, "
                            "trigger_trigger = excluded.trigger_trigger, "
                            "trigger_type = excluded.trigger_type, start_us = excluded.start_us, "
                            "stop_us = excluded.stop_us"),
      recording_started (db, "UPDATE recordings SET start_us = ?2, "
                             "base_path = CASE WHEN ?3 = '' THEN base_path ELSE ?3 END "
                             "WHERE id = ?1"),
      recording_stop (db, "UPDATE recordings SET stop_us = ?2 WHERE id = ?1"),
      recording_delete (db, "DELETE FROM recordings WHERE id = ?1"),
      blocks_follow_group (db, "UPDATE blocks SET group_id = ?2 WHERE recording_ref = "
                               "(SELECT ref FROM recordings WHERE id = ?1) AND group_id <> ?2"),
      stream_upsert (db, "INSERT OR REPLACE INTO streams (recording_id, kind, encoding, "
                         "properties) VALUES (?1, ?2, ?3, ?4)"),
      streams_delete (db, "DELETE FROM streams WHERE recording_id = ?1"),
      // No ?3: a block's volume is its recording's, not written again. A
      // block already indexed is left to block_replace, so that this
      // statement fires no trigger (store/schema.cpp, version 6).
      block_insert (db, "INSERT INTO blocks (recording_ref, id, group_id, hour_dir, "
                        "start_us, stop_us, file_size, complete) VALUES "
                        "((SELECT ref FROM recordings WHERE id = ?1), ?2, ?9, "
                        "?4, ?5, ?6, ?7, ?8) ON CONFLICT (recording_ref, id) DO NOTHING"),
      block_replace (db, "UPDATE blocks SET hour_dir = ?4, start_us = ?5, stop_us = ?6, "
                         "file_size = ?7, complete = ?8 WHERE recording_ref = "
                         "(SELECT ref FROM recordings WHERE id = ?1) AND id = ?2"),
      block_start (db, "SELECT start_us, hour_dir FROM blocks WHERE recording_ref = "
                       "(SELECT ref FROM recordings WHERE id = ?1) AND id = ?2"),
      block_finish (db, "UPDATE blocks SET stop_us = ?3, file_size = ?4, complete = 1 "
                        "WHERE recording_ref = (SELECT ref FROM recordings WHERE id = ?1) "
                        "AND id = ?2"),
      block_delete (db, "DELETE FROM blocks WHERE recording_ref = "
                        "(SELECT ref FROM recordings WHERE id = ?1) AND id = ?2"),
      blocks_delete (db, "DELETE FROM blocks WHERE recording_ref = "
                         "(SELECT ref FROM recordings WHERE id = ?1)"),
      totals_add (db, "UPDATE volume_totals SET blocks = blocks + ?1, "
                      "complete_bytes = complete_bytes + ?2, odd_sizes = odd_sizes + ?3")
{
}

// The row must be one that a step has just delivered. Only columns 0 to 7 are read, so a select
// may append more after them: the group block queries add the recording's base_path as column 8,
// which the caller fetches itself. Inserting a column earlier would shift the indexes here and in
// read_block_view().
Block
read_block (const Statement &row)
{
  Block b;
  b.recording_id = row.string (0);
  b.id = row.string (1);
  b.volume_id = row.string (2);
  b.hour_dir = row.string (3);
  b.start_us = row.int64 (4);
  // NULL in this column marks a block still running, so it is read as an optional; a plain number
  // could not tell "no stop yet" from a stop at 0.
  b.stop_us = row.optional_int64 (5);
  b.file_size = row.int64 (6);
  // SQLite stores truth values as integers; whatever is not 0 counts as complete.
  b.complete = row.int64 (7) != 0;
  return b;
}

// Skips columns 0 and 2, the recording id and the volume, so the caller has to know from elsewhere
// which recording the row belongs to. The times, size and flag are copied out; only the two texts
// stay tied to the row. Use read_block() for a block that has to outlive the loop.
BlockView
read_block_view (const Statement &row)
{
  BlockView b;
  b.id = row.text_view (1);
  b.hour_dir = row.text_view (3);
  b.start_us = row.int64 (4);
  b.stop_us = row.optional_int64 (5);
  b.file_size = row.int64 (6);
  b.complete = row.int64 (7) != 0;
  return b;
}

// The indexes follow the shared column list at the top of the file, so the two must change
// together. They differ from a block row's: here the record's own id is column 0 and the volume
// column 1, against 1 and 2 there.
Recording
read_recording (const Statement &row)
{
  Recording r;
  r.id = row.string (0);
  r.volume_id = row.string (1);
  r.group_id = row.string (2);
  r.base_path = row.string (3);
  r.source = row.string (4);
  r.trigger_name = row.string (5);
  r.trigger_trigger = row.string (6);
  r.trigger_type = row.string (7);
  r.start_us = row.int64 (8);
  r.stop_us = row.optional_int64 (9);
  return r;
}

// For a lookup that ended without a row and without failing; a statement that broke off is
// reported as FAILED instead, so callers can tell absence from a broken read. It returns nothing,
// unlike set_query_failed(), so the caller adds its own return false. As usual with GError, a null
// error is accepted and one already set must not be passed in.
void
set_unknown_recording (GError **error, const std::string &recording_id,
                       const std::string &volume_id)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
               "recording '%s' is not in the index of volume '%s'", recording_id.c_str (),
               volume_id.c_str ());
}

// Shares its error code with the unknown recording, so only the message tells which of the two was
// missing.
void
set_unknown_group (GError **error, const std::string &group_id, const std::string &volume_id)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
               "recording group '%s' is not in the index of volume '%s'", group_id.c_str (),
               volume_id.c_str ());
}

}  // namespace indexer
