// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/apply_event.h"

namespace indexer {

namespace {

// Turns one recording event into one write on the batch. apply_event picks the store call by the
// event's kind, taking whole rows from recording_of and block_of_event and passing the other
// fields directly. The result and error of that call go straight back to the caller.
indexer::Recording
recording_of (const RecordingEvent &e)
{
  indexer::Recording r;
  r.id = e.recording_id;
  r.volume_id = e.storage_id;
  r.group_id = e.group_id;
  r.base_path = e.base_path;
  r.source = e.source;
  r.trigger_name = e.trigger_name;
  r.trigger_trigger = e.trigger_trigger;
  r.trigger_type = e.trigger_type;
  r.start_us = e.start_us;
  return r;
}

}  // namespace

// The volume is the caller's @storage_id, not the event's own as in recording_of. The stop time
// and file size are not set here; finish_block supplies them later.
indexer::Block
block_of_event (const RecordingEvent &e, const std::string &storage_id)
{
  indexer::Block b;
  b.id = e.block_id;
  b.recording_id = e.recording_id;
  b.volume_id = storage_id;
  b.hour_dir = e.block_directory;
  b.start_us = e.start_us;
  return b;
}

bool
apply_event (indexer::Store::Batch &batch, const std::string &storage_id, const RecordingEvent &e,
             GError **error)
{
  switch (e.kind) {
  case RecordingEventKind::CREATE_RECORDING:
    return batch.add_recording (recording_of (e), error);
  case RecordingEventKind::ADD_RECORDING_STREAM:
    return batch.add_stream (
        indexer::Stream{ e.recording_id, e.stream_kind, e.stream_encoding, e.stream_properties },
        error);
  case RecordingEventKind::STARTED_RECORDING:
    return batch.set_recording_started (e.recording_id, e.start_us, e.base_path, error);
  case RecordingEventKind::FINISHED_RECORDING:
    return batch.set_recording_stop (e.recording_id, e.stop_us, error);
  case RecordingEventKind::NEW_RECORDING_BLOCK:
    return batch.add_block (block_of_event (e, storage_id), error);
  case RecordingEventKind::FINISHED_RECORDING_BLOCK:
    return batch.finish_block (e.recording_id, e.block_id, e.stop_us, e.file_size, error);
  }
  // Reached only by a kind without a case above: nothing is written and it counts as success.
  return true;
}

}  // namespace indexer
