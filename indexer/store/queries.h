/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The store's prepared statements, made once per open connection, and
// the readers that turn their rows into records.
#pragma once

#include "store/records.h"
#include "store/statement.h"
#include "store/store.h"

namespace indexer {

// The statements the answers are read with. The read connection has one
// set (guarded by the reader's lock); the writer has its own, for reads
// inside a batch that must see the batch's own writes.
class Store::ReadQueries {
public:
  explicit ReadQueries (sqlite3 *db);

  // A Reader's snapshot begins and ends with these (prepared once: an
  // answer is a few short statements, and parsing two more every time
  // was a tenth of its cost).
  Statement read_begin;
  Statement read_end;
  Statement recording_select;
  Statement streams_select;
  Statement group_first_member;
  Statement group_stop;
  // A recording's number and volume, for the block queries that follow.
  Statement recording_ref_select;
  // ?1 the recording's number; the recording's id and volume are bound
  // as the rows' first and third columns.
  Statement blocks_overlapping;
  Statement blocks_running_before;
  Statement group_blocks_from;
  Statement group_blocks_running_before;
  Statement group_relative_sum;
  Statement group_durations;
};

// The ingest writes, on the writer connection, guarded by the store's lock.
class Store::Queries : public Store::ReadQueries {
public:
  explicit Queries (sqlite3 *db);

  // recordings and streams
  Statement recording_upsert;
  Statement recording_started;
  Statement recording_stop;
  Statement recording_delete;
  Statement blocks_follow_group;
  Statement stream_upsert;
  Statement streams_delete;
  // blocks: a block sent again replaces what its row said
  Statement block_insert;
  Statement block_replace;
  Statement block_start;
  Statement block_finish;
  Statement block_delete;
  Statement blocks_delete;
  // running totals (volume_totals.h)
  Statement totals_add;
};

// Column order of every block query: recording_id, id, volume_id,
// hour_dir, start_us, stop_us, file_size, complete.
Block read_block (const Statement &row);
// The same row's block as views into the row (valid until its next step).
BlockView read_block_view (const Statement &row);
// Column order of every recording query: id, volume_id, group_id,
// base_path, source, trigger_name, trigger_trigger, trigger_type,
// start_us, stop_us.
Recording read_recording (const Statement &row);

// NOT_FOUND naming the recording.
void set_unknown_recording (GError **error, const std::string &recording_id,
                            const std::string &volume_id);
void set_unknown_group (GError **error, const std::string &group_id, const std::string &volume_id);

}  // namespace indexer
