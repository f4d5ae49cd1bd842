/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volume's upkeep inside one transaction of its store: what reconcile
// and retention read and change beyond the ingest writes. Holds the store
// (through its Batch) from construction to commit or destruction, like a
// Batch, so build one per pass and never keep it across a wait.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/statement.h"
#include "store/store.h"

namespace indexer {

// A block whose row moved to the pending deletions: what is needed to
// find its files once the row is gone.
struct PendingDeletion {
  std::string recording_id;
  std::string block_id;
  std::string base_path;  // the recording directory, relative to the mount
  std::string hour_dir;
};

// A complete block as retention sees it, oldest first.
struct AgedBlock {
  Block block;
  std::string base_path;
  gint64 recording_start_us = 0;
};

class Store::Maintenance {
public:
  explicit Maintenance (Store &store);
  Maintenance (const Maintenance &) = delete;
  Maintenance &operator= (const Maintenance &) = delete;

  // The ingest writes, in the same transaction.
  Batch &batch () { return batch_; }

  bool count_rows (gint64 *recordings, gint64 *blocks, GError **error);
  bool recording_ids (std::vector<std::string> *out, GError **error);
  // The recordings without a stop time.
  bool unstopped_recording_ids (std::vector<std::string> *out, GError **error);
  // nullopt-free lookup: false with NOT_FOUND when the recording is not indexed.
  bool recording (const std::string &recording_id, Recording *out, GError **error);
  bool blocks_of (const std::string &recording_id, std::vector<Block> *out, GError **error);

  // A rebuild from the files: every recording and block row goes (the
  // streams are kept aside, as no metafile holds their event texts), and
  // restore_streams() puts back those of the recordings added again.
  bool clear_rows_keeping_streams (GError **error);
  bool restore_streams (GError **error);

  // Removes one block's row (the files are the caller's business).
  bool remove_block (const std::string &recording_id, const std::string &block_id, GError **error);
  // A running block that will never be finished by its producer: its stop
  // and size come from its files, and it says it was repaired.
  bool repair_block (const std::string &recording_id, const std::string &block_id, gint64 stop_us,
                     gint64 file_size, GError **error);

  // Complete blocks, oldest start first, at most @count.
  bool oldest_complete_blocks (guint count, std::vector<AgedBlock> *out, GError **error);
  // The same, the first @count after @after in that order (nullptr: from
  // the oldest).
  bool oldest_complete_blocks_after (const Block *after, guint count, std::vector<AgedBlock> *out,
                                     GError **error);
  // The blocks still being recorded, with their recordings' directories.
  bool running_blocks (std::vector<AgedBlock> *out, GError **error);
  // Bytes the complete blocks take, as their rows say, saturating at
  // 9e18; a row whose size lies outside 0..@largest (what the volume
  // holds) is not counted but counted in @impossible.
  bool complete_bytes (gint64 largest, gint64 *bytes, gint64 *impossible, GError **error);
  // Moves the block's row to the pending deletions.
  bool intend_deletion (const AgedBlock &block, GError **error);
  // The same for every complete block up to @last in the order of
  // oldest_complete_blocks_after() (start, recording id, block id), @last
  // included, in one statement each for the pending rows and the block
  // rows, in that order. Fails, changing nothing the caller commits, when
  // not exactly @expected rows would move (the caller chose those blocks
  // from the same rows).
  bool intend_oldest_deletions (const Block &last, gint64 expected, GError **error);
  bool pending_deletions (std::vector<PendingDeletion> *out, GError **error);
  bool drop_pending (const std::string &recording_id, const std::string &block_id, GError **error);
  // The start of the recording's first indexed block, nullopt when it has none.
  bool first_block_start (const std::string &recording_id, std::optional<gint64> *out,
                          GError **error);
  bool group_member_count (const std::string &group_id, gint64 *count, GError **error);
  // Moves the recording's start (its first block went).
  bool set_recording_start (const std::string &recording_id, gint64 start_us, GError **error);

  bool commit (GError **error) { return batch_.commit (error); }

private:
  sqlite3 *db () const;
  // Prepared once per pass: a pass runs them once per block.
  Statement &prepared (std::unique_ptr<Statement> &slot, const char *sql);

  Store &store_;
  Batch batch_;
  std::unique_ptr<Statement> intent_add_, block_remove_, pending_drop_, oldest_, oldest_after_,
      first_start_, blocks_of_;
};

}  // namespace indexer
