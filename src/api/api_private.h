/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library's two process-wide objects, for the rec_indexer_ facade.
// Set by rec_indexer_init and cleared by rec_indexer_cleanup; read without
// a lock, since no other call may run while either of them changes.
// C++ linkage: not exported.
#pragma once

#include "recording_entry_cache.h"
#include "volume_manager.h"

// Returns: (transfer none) (nullable).
VolumeManager *rec_indexer_library_volume_manager ();
// Returns: (transfer none) (nullable).
RecordingEntryCache *rec_indexer_library_cache ();
