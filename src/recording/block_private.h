/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the block entry, the block registry and the event senders share
// about a block beyond its instance layout.
#pragma once

#include <glib.h>

#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"

// Earlier than, seconds first, microseconds on a tie, both signed.
bool time_before (const GTimeVal &a, const GTimeVal &b);

// Whether @a stops by the time @b starts, so that @a holds nothing from
// @b's start on. A block still being recorded holds everything after its
// start and never does.
inline bool
block_ends_by_start_of (const RecordingBlockEntry *a, const RecordingBlockEntry *b)
{
  return rec_indexer_valid_time (a->stop_time) && !time_before (b->start_time, a->stop_time);
}

// The block's directory name: stored, or made from a valid start time and
// kept. NULL while the start time is invalid. Block lock held.
const gchar *block_base_path_locked (RecordingBlockEntry *block) REQUIRES (block->lock);

// The block's own storage id, else its recording's. Block lock held.
const gchar *block_storage_id_locked (RecordingBlockEntry *block) REQUIRES (block->lock);
