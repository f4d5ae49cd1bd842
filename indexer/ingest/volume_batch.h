/* SPDX-License-Identifier: LGPL-2.1-or-later */
// One volume's open transaction during a drain of the ingest queue.
//
// A producer sends NewRecordingBlock and, a minute later or a moment
// later in a burst, FinishedRecordingBlock for the same block. When both
// arrive within one batch, the block is written once, complete, instead
// of inserted as running and then updated: that halves the statements
// of a burst and spares the running-block index two changes per block.
// A NewRecordingBlock is therefore held (already checked, so a bad one is
// reported where it arrives) until its FinishedRecordingBlock comes, or
// until anything else is written to the volume, or the batch commits:
// apart from when each row reaches the database, nothing a reader of the
// committed index can see differs from writing every event as it comes.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/recording_event.h"
#include "store/store.h"

namespace indexer {

class VolumeBatch {
public:
  explicit VolumeBatch (std::shared_ptr<indexer::Store> store);
  // Rolls back unless commit() succeeded; what is held is dropped.
  ~VolumeBatch ();
  VolumeBatch (const VolumeBatch &) = delete;
  VolumeBatch &operator= (const VolumeBatch &) = delete;

  // Applies @event to the volume @storage_id. An event the store refuses
  // is logged with one WARNING naming it and the volume, whenever that
  // shows; the rest of the batch is not affected.
  void apply (const std::string &storage_id, RecordingEvent &&event);
  // Writes what is held, then commits; problems are logged with the
  // volume's id.
  void commit ();

  const indexer::Store &store () const { return *store_; }

private:
  using BlockKey = std::pair<std::string, std::string>;  // recording id, block id
  using BlockKeyView = std::pair<std::string_view, std::string_view>;
  // Finds a held block without copying the ids of the event looking.
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B> bool operator() (const A &a, const B &b) const
    {
      return BlockKeyView (a.first, a.second) < BlockKeyView (b.first, b.second);
    }
  };
  // A NewRecordingBlock already checked, as the block it writes.
  struct Held {
    std::string storage_id;  // the volume it was sent for
    indexer::Block block;
  };

  void hold_new_block (const std::string &storage_id, RecordingEvent &&event);
  void finish_block (const std::string &storage_id, const RecordingEvent &event);
  void write (const std::string &storage_id, const RecordingEvent &event);
  void write_held (const BlockKeyView &key);
  void write_block (const std::string &storage_id, const indexer::Block &block,
                    RecordingEventKind kind);
  void write_all_held ();

  void note_id (const std::string &id);

  std::shared_ptr<indexer::Store> store_;  // outlives its batch
  // The recordings and groups the batch's events name, for a commit that
  // fails (the store's uncommitted ids).
  std::vector<std::string> ids_;
  std::unique_ptr<indexer::Store::Batch> batch_;
  // NewRecordingBlock events waiting for their FinishedRecordingBlock.
  std::map<BlockKey, Held, KeyLess> held_;
};

// "NewRecordingBlock event of recording 'R1' block 'B1'", for WARNINGs.
std::string recording_event_describe (const RecordingEvent &event);

}  // namespace indexer
