// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/volume_batch.h"

#include "ingest/apply_event.h"
#include "util/glib_ptr.h"

namespace indexer {

std::string
recording_event_describe (const RecordingEvent &e)
{
  std::string text =
      std::string (recording_event_name (e.kind)) + " event of recording '" + e.recording_id + "'";
  if (!e.block_id.empty ())
    text += " block '" + e.block_id + "'";
  return text;
}

VolumeBatch::VolumeBatch (std::shared_ptr<indexer::Store> store)
    : store_ (std::move (store)), batch_ (std::make_unique<indexer::Store::Batch> (*store_))
{
}

VolumeBatch::~VolumeBatch ()
{
  batch_.reset ();  // before the store it holds
}

// Events of one recording come in runs: only a change of id costs a copy.
void
VolumeBatch::note_id (const std::string &id)
{
  if (!id.empty () && (ids_.empty () || ids_.back () != id))
    ids_.push_back (id);
}

void
VolumeBatch::apply (const std::string &storage_id, RecordingEvent &&event)
{
  note_id (event.recording_id);
  note_id (event.group_id);
  switch (event.kind) {
  case RecordingEventKind::NEW_RECORDING_BLOCK:
    hold_new_block (storage_id, std::move (event));
    return;
  case RecordingEventKind::FINISHED_RECORDING_BLOCK:
    finish_block (storage_id, event);
    return;
  default:
    // A recording's own events may change what its blocks are checked
    // against (created, regrouped): the blocks sent before them go first.
    write_all_held ();
    write (storage_id, event);
    return;
  }
}

void
VolumeBatch::commit ()
{
  write_all_held ();
  GError *raw = nullptr;
  if (!batch_->commit (&raw)) {
    GErrorPtr error (raw);
    store_->uncommitted ().note (ids_, error->message);
    g_warning ("Could not commit the events of volume '%s' to '%s': %s",
               store_->volume_id ().c_str (), store_->path ().c_str (), error->message);
  }
}

void
VolumeBatch::write (const std::string &storage_id, const RecordingEvent &event)
{
  GError *raw = nullptr;
  if (!apply_event (*batch_, storage_id, event, &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not index %s on volume '%s': %s", recording_event_describe (event).c_str (),
               storage_id.c_str (), error->message);
  }
}

void
VolumeBatch::write_block (const std::string &storage_id, const indexer::Block &block,
                          RecordingEventKind kind)
{
  GError *raw = nullptr;
  if (!batch_->add_block (block, &raw)) {
    GErrorPtr error (raw);
    RecordingEvent named;
    named.kind = kind;
    named.recording_id = block.recording_id;
    named.block_id = block.id;
    g_warning ("Could not index %s on volume '%s': %s", recording_event_describe (named).c_str (),
               storage_id.c_str (), error->message);
  }
}

void
VolumeBatch::hold_new_block (const std::string &storage_id, RecordingEvent &&event)
{
  // Sent again: the earlier one is written first, as it would have been.
  write_held (BlockKeyView (event.recording_id, event.block_id));
  GError *raw = nullptr;
  indexer::Block block = block_of_event (event, storage_id);
  if (!batch_->check_block (block, &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not index %s on volume '%s': %s", recording_event_describe (event).c_str (),
               storage_id.c_str (), error->message);
    return;
  }
  BlockKey key (std::move (event.recording_id), std::move (event.block_id));
  held_.emplace (std::move (key), Held{ storage_id, std::move (block) });
}

void
VolumeBatch::finish_block (const std::string &storage_id, const RecordingEvent &finished)
{
  auto found = held_.find (BlockKeyView (finished.recording_id, finished.block_id));
  // The start was written or refused earlier, or was never seen by this batch; the finish then
  // goes through as an event of its own.
  if (found == held_.end ()) {
    write (storage_id, finished);
    return;
  }
  indexer::Block &block = found->second.block;
  // A start at 10000000 and a stop at 70000000 make a length of 60000000, accepted if the store's
  // longest block is at least that. A stop equal to the start passes too. The second test is
  // needed because a negative length would pass the third.
  bool acceptable = finished.file_size >= 0 && finished.stop_us >= block.start_us
                    && finished.stop_us - block.start_us <= store_->longest_block_us ();
  if (!acceptable) {
    // The store's own path refuses it and says why, exactly as when the
    // two events come in different batches.
    write_block (found->second.storage_id, block, RecordingEventKind::NEW_RECORDING_BLOCK);
    held_.erase (found);
    write (storage_id, finished);
    return;
  }
  block.stop_us = finished.stop_us;
  block.file_size = finished.file_size;
  block.complete = true;
  write_block (storage_id, block, RecordingEventKind::FINISHED_RECORDING_BLOCK);
  // Erased only after the write, since block refers into this entry.
  held_.erase (found);
}

void
VolumeBatch::write_held (const BlockKeyView &key)
{
  auto found = held_.find (key);
  if (found == held_.end ())
    return;
  write_block (found->second.storage_id, found->second.block,
               RecordingEventKind::NEW_RECORDING_BLOCK);
  held_.erase (found);
}

void
VolumeBatch::write_all_held ()
{
  // In the order of the map, not of arrival: blocks of one recording do
  // not depend on one another.
  for (const auto &[key, held] : held_)
    write_block (held.storage_id, held.block, RecordingEventKind::NEW_RECORDING_BLOCK);
  held_.clear ();
}

}  // namespace indexer
