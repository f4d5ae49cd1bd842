// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/schema.h"

#include <string>
#include <vector>

#include "store/transaction.h"

namespace indexer {

namespace {

// Version 1: recordings, their streams and their blocks, blocks found by
// (recording, start).
constexpr const char *STEP_1 = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE identity (volume_id TEXT NOT NULL, stamp TEXT NOT NULL);
CREATE TABLE recordings (
  id TEXT PRIMARY KEY NOT NULL,
  volume_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  base_path TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  trigger_name TEXT NOT NULL DEFAULT '',
  trigger_trigger TEXT NOT NULL DEFAULT '',
  trigger_type TEXT NOT NULL DEFAULT '',
  start_us INTEGER NOT NULL,
  stop_us INTEGER);
CREATE TABLE streams (
  recording_id TEXT NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  encoding TEXT NOT NULL,
  properties TEXT NOT NULL,
  PRIMARY KEY (recording_id, kind));
CREATE TABLE blocks (
  recording_id TEXT NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  volume_id TEXT NOT NULL,
  hour_dir TEXT NOT NULL,
  start_us INTEGER NOT NULL,
  stop_us INTEGER,
  file_size INTEGER NOT NULL DEFAULT 0,
  complete INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (recording_id, id));
CREATE INDEX blocks_by_start ON blocks (recording_id, start_us);
)sql";

// Version 2: a group's blocks are found by (group, start) without a join,
// running blocks through small partial indexes (they are the only ones an
// overlap query cannot bound by the longest block), groups by start.
constexpr const char *STEP_2 = R"sql(
ALTER TABLE blocks ADD COLUMN group_id TEXT NOT NULL DEFAULT '';
UPDATE blocks SET group_id =
  COALESCE ((SELECT r.group_id FROM recordings r WHERE r.id = blocks.recording_id), '');
CREATE INDEX blocks_group_by_start ON blocks (group_id, start_us) WHERE group_id <> '';
CREATE INDEX blocks_running ON blocks (recording_id, start_us) WHERE stop_us IS NULL;
CREATE INDEX blocks_group_running ON blocks (group_id, start_us)
  WHERE stop_us IS NULL AND group_id <> '';
CREATE INDEX recordings_by_group ON recordings (group_id, start_us) WHERE group_id <> '';
)sql";

// Version 3: a block whose stop and size were taken from its files after a
// crash says so; a block being deleted keeps a row of intent until its
// files are gone, so a crash halfway is finished at the next start.
constexpr const char *STEP_3 = R"sql(
ALTER TABLE blocks ADD COLUMN repaired INTEGER NOT NULL DEFAULT 0;
CREATE TABLE pending_deletions (
  recording_id TEXT NOT NULL,
  block_id TEXT NOT NULL,
  base_path TEXT NOT NULL,
  hour_dir TEXT NOT NULL,
  PRIMARY KEY (recording_id, block_id));
CREATE INDEX blocks_complete_by_start ON blocks (start_us) WHERE complete = 1;
)sql";

// Version 4: the rows and the bytes of the complete blocks are counted as
// they change, in the transaction that changes them, so the retention
// check after every batch reads a few numbers instead of summing the
// whole history. Sizes outside 0..2^53 (none a file can have) are not
// added but counted in odd_sizes, so the sum stays exact and whoever
// reads it knows when it is not the whole story. Every writer changes
// these tables with INSERT, UPDATE, DELETE or an upsert, each of which
// fires these triggers (a REPLACE would not: its deletions fire none).
constexpr const char *STEP_4 = R"sql(
CREATE TABLE volume_totals (
  only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
  recordings INTEGER NOT NULL,
  blocks INTEGER NOT NULL,
  complete_bytes INTEGER NOT NULL,
  odd_sizes INTEGER NOT NULL);
INSERT INTO volume_totals VALUES (1, (SELECT COUNT(*) FROM recordings),
  (SELECT COUNT(*) FROM blocks),
  (SELECT COALESCE (SUM (file_size), 0) FROM blocks
     WHERE complete = 1 AND file_size BETWEEN 0 AND 9007199254740992),
  (SELECT COUNT(*) FROM blocks
     WHERE complete = 1 AND file_size NOT BETWEEN 0 AND 9007199254740992));
)sql";

// The triggers that keep volume_totals (version 4; made again by version 5,
// whose tables they belong to are new).
constexpr const char *TOTALS_TRIGGERS = R"sql(
CREATE TRIGGER recordings_count_insert AFTER INSERT ON recordings BEGIN
  UPDATE volume_totals SET recordings = recordings + 1;
END;
CREATE TRIGGER recordings_count_delete AFTER DELETE ON recordings BEGIN
  UPDATE volume_totals SET recordings = recordings - 1;
END;
CREATE TRIGGER blocks_count_insert AFTER INSERT ON blocks BEGIN
  UPDATE volume_totals SET blocks = blocks + 1,
    complete_bytes = complete_bytes + (CASE WHEN NEW.complete = 1
      AND NEW.file_size BETWEEN 0 AND 9007199254740992 THEN NEW.file_size ELSE 0 END),
    odd_sizes = odd_sizes + (NEW.complete = 1
      AND NEW.file_size NOT BETWEEN 0 AND 9007199254740992);
END;
CREATE TRIGGER blocks_count_delete AFTER DELETE ON blocks BEGIN
  UPDATE volume_totals SET blocks = blocks - 1,
    complete_bytes = complete_bytes - (CASE WHEN OLD.complete = 1
      AND OLD.file_size BETWEEN 0 AND 9007199254740992 THEN OLD.file_size ELSE 0 END),
    odd_sizes = odd_sizes - (OLD.complete = 1
      AND OLD.file_size NOT BETWEEN 0 AND 9007199254740992);
END;
CREATE TRIGGER blocks_count_update AFTER UPDATE OF complete, file_size ON blocks BEGIN
  UPDATE volume_totals SET
    complete_bytes = complete_bytes
      - (CASE WHEN OLD.complete = 1
         AND OLD.file_size BETWEEN 0 AND 9007199254740992 THEN OLD.file_size ELSE 0 END)
      + (CASE WHEN NEW.complete = 1
         AND NEW.file_size BETWEEN 0 AND 9007199254740992 THEN NEW.file_size ELSE 0 END),
    odd_sizes = odd_sizes
      - (OLD.complete = 1 AND OLD.file_size NOT BETWEEN 0 AND 9007199254740992)
      + (NEW.complete = 1 AND NEW.file_size NOT BETWEEN 0 AND 9007199254740992);
END;
)sql";

// Version 5: a block names its recording by the recording's number (ref)
// instead of repeating its id text, which every block row and two of its
// indexes held: the text was most of a block's bytes. Nor does it repeat
// the volume's id, which its recording holds (both come from the events
// of the one volume whose index this is). The recordings and
// the tables that refer to them are made anew and filled from the old
// ones (the rows keep their order), then take the old names; the
// triggers go first so that dropping the old tables counts nothing, and
// the totals are counted again from the rows at the end.
constexpr const char *STEP_5 = R"sql(
DROP TRIGGER recordings_count_insert;
DROP TRIGGER recordings_count_delete;
DROP TRIGGER blocks_count_insert;
DROP TRIGGER blocks_count_delete;
DROP TRIGGER blocks_count_update;
CREATE TABLE recordings_v5 (
  ref INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  volume_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  base_path TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  trigger_name TEXT NOT NULL DEFAULT '',
  trigger_trigger TEXT NOT NULL DEFAULT '',
  trigger_type TEXT NOT NULL DEFAULT '',
  start_us INTEGER NOT NULL,
  stop_us INTEGER);
INSERT INTO recordings_v5 (id, volume_id, group_id, base_path, source, trigger_name,
  trigger_trigger, trigger_type, start_us, stop_us)
  SELECT id, volume_id, group_id, base_path, source, trigger_name, trigger_trigger,
    trigger_type, start_us, stop_us FROM recordings ORDER BY rowid;
CREATE TABLE streams_v5 (
  recording_id TEXT NOT NULL REFERENCES recordings_v5 (id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  encoding TEXT NOT NULL,
  properties TEXT NOT NULL,
  PRIMARY KEY (recording_id, kind));
INSERT INTO streams_v5 (recording_id, kind, encoding, properties)
  SELECT recording_id, kind, encoding, properties FROM streams ORDER BY rowid;
CREATE TABLE blocks_v5 (
  recording_ref INTEGER NOT NULL REFERENCES recordings_v5 (ref) ON DELETE CASCADE,
  id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  hour_dir TEXT NOT NULL,
  start_us INTEGER NOT NULL,
  stop_us INTEGER,
  file_size INTEGER NOT NULL DEFAULT 0,
  complete INTEGER NOT NULL DEFAULT 0,
  repaired INTEGER NOT NULL DEFAULT 0,
  UNIQUE (recording_ref, id));
INSERT INTO blocks_v5 (recording_ref, id, group_id, hour_dir, start_us, stop_us, file_size,
  complete, repaired)
  SELECT r.ref, b.id, b.group_id, b.hour_dir, b.start_us, b.stop_us, b.file_size,
    b.complete, b.repaired FROM blocks b JOIN recordings_v5 r ON r.id = b.recording_id
  ORDER BY b.rowid;
DROP TABLE blocks;
DROP TABLE streams;
DROP TABLE recordings;
ALTER TABLE recordings_v5 RENAME TO recordings;
ALTER TABLE streams_v5 RENAME TO streams;
ALTER TABLE blocks_v5 RENAME TO blocks;
CREATE INDEX blocks_by_start ON blocks (recording_ref, start_us);
CREATE INDEX blocks_group_by_start ON blocks (group_id, start_us) WHERE group_id <> '';
CREATE INDEX blocks_running ON blocks (recording_ref, start_us) WHERE stop_us IS NULL;
CREATE INDEX blocks_group_running ON blocks (group_id, start_us)
  WHERE stop_us IS NULL AND group_id <> '';
CREATE INDEX blocks_complete_by_start ON blocks (start_us) WHERE complete = 1;
CREATE INDEX recordings_by_group ON recordings (group_id, start_us) WHERE group_id <> '';
UPDATE volume_totals SET recordings = (SELECT COUNT(*) FROM recordings),
  blocks = (SELECT COUNT(*) FROM blocks),
  complete_bytes = (SELECT COALESCE (SUM (file_size), 0) FROM blocks
     WHERE complete = 1 AND file_size BETWEEN 0 AND 9007199254740992),
  odd_sizes = (SELECT COUNT(*) FROM blocks
     WHERE complete = 1 AND file_size NOT BETWEEN 0 AND 9007199254740992);
)sql";

// Version 6: a block inserted is counted by the batch that inserts it,
// once per transaction (Store::Batch), not by a trigger on every row: the
// insert of a recorded block is the one write the ingest makes per
// block, and its trigger, with the statement journal a trigger needs,
// was a third of it. Every other change to the blocks (an update, a
// deletion, a cascade) stays counted by its trigger. The totals stay as
// they are: dropping a trigger changes no row.
constexpr const char *STEP_6 = R"sql(
DROP TRIGGER blocks_count_insert;
)sql";

// Each version's statements, in order.
const std::vector<std::string> &
steps ()
{
  static const std::vector<std::string> all = {
    "",
    STEP_1,
    STEP_2,
    STEP_3,
    std::string (STEP_4) + TOTALS_TRIGGERS,
    std::string (STEP_5) + TOTALS_TRIGGERS,
    STEP_6,
  };
  return all;
}

bool
table_exists (Database &db, const char *name, bool *exists, GError **error)
{
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2 (db.handle (),
                               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                               &raw, nullptr);
  if (rc != SQLITE_OK) {
    set_sqlite_error (error, db.handle (), "schema lookup");
    return false;
  }
  sqlite3_bind_text (raw, 1, name, -1, SQLITE_STATIC);
  rc = sqlite3_step (raw);
  sqlite3_finalize (raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    set_sqlite_error (error, db.handle (), "schema lookup");
    return false;
  }
  *exists = rc == SQLITE_ROW;
  return true;
}

}  // namespace

const char *
schema_step_sql (int version)
{
  g_return_val_if_fail (version >= 1 && version <= SCHEMA_VERSION, nullptr);
  g_assert (steps ().size () == SCHEMA_VERSION + 1);
  return steps ()[version].c_str ();
}

int
schema_version (Database &db, GError **error)
{
  bool exists = false;
  if (!table_exists (db, "schema_version", &exists, error))
    return -1;
  if (!exists)
    return 0;
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2 (db.handle (), "SELECT MAX(version) FROM schema_version", -1, &raw,
                          nullptr)
      != SQLITE_OK) {
    set_sqlite_error (error, db.handle (), "schema version read");
    return -1;
  }
  int version = -1;
  if (sqlite3_step (raw) == SQLITE_ROW && sqlite3_column_type (raw, 0) != SQLITE_NULL)
    version = sqlite3_column_int (raw, 0);
  sqlite3_finalize (raw);
  if (version < 0)
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "index schema version table is empty");
  return version;
}

bool
schema_migrate (Database &db, int from, GError **error)
{
  Transaction tx (db.handle ());
  if (!tx.active ()) {
    set_sqlite_error (error, db.handle (), "migration begin");
    return false;
  }
  for (int version = from + 1; version <= SCHEMA_VERSION; version++) {
    if (!db.exec (schema_step_sql (version), error))
      return false;
    // The version is a number of ours, but still bound like any value.
    sqlite3_stmt *raw = nullptr;
    sqlite3_prepare_v2 (db.handle (), "UPDATE schema_version SET version = ?1", -1, &raw, nullptr);
    sqlite3_bind_int (raw, 1, version);
    int rc = sqlite3_step (raw);
    sqlite3_finalize (raw);
    if (rc != SQLITE_DONE) {
      set_sqlite_error (error, db.handle (), "schema version update");
      return false;
    }
  }
  return tx.commit (error);
}

}  // namespace indexer
