/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Index rows made from what a volume's metafiles say.
#pragma once

#include <string>

#include "scan/volume_inventory.h"
#include "store/records.h"

namespace indexer {

// FALSE when the metafile lacks what a row needs (a start time it can
// write): nothing is made up.
bool recording_row_from_metafile (const ScannedRecording &scanned, const std::string &volume_id,
                                  indexer::Recording *out);
bool block_row_from_metafile (const ScannedBlock &scanned, const std::string &recording_id,
                              const std::string &volume_id, indexer::Block *out);

}  // namespace indexer
