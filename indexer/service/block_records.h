/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The block records of the replies: seven texts per block of one
// recording (storage id, start, stop, block path, block id, file size,
// state), nine per block of a group (storage id, block id, block path,
// member id, member path, start, stop, file size, state).
#pragma once

#include <gio/gio.h>

#include <vector>

#include "store/store.h"

namespace indexer {

// Returns: (transfer floating): "a(sssssss)".
GVariant *block_records (const Store &store, const std::vector<Block> &blocks);
// Returns: (transfer floating): "a(sssssssss)".
GVariant *group_block_records (const Store &store, const std::vector<GroupBlock> &blocks);

}  // namespace indexer
