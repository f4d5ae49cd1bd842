/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The rows one recording event writes, inside a batch of its volume.
#pragma once

#include <glib.h>

#include "ingest/recording_event.h"
#include "store/store.h"

namespace indexer {

// The block a NewRecordingBlock event describes, on volume @storage_id.
indexer::Block block_of_event (const RecordingEvent &event, const std::string &storage_id);

// Returns false with @error when the store refused the write (the rest of
// the batch is not affected).
bool apply_event (indexer::Store::Batch &batch, const std::string &storage_id,
                  const RecordingEvent &event, GError **error);

}  // namespace indexer
