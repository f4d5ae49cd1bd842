/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The block records of the replies: seven texts per block of one
// recording (storage id, start, stop, block path, block id, file size,
// state), nine per block of a group (storage id, block id, block path,
// member id, member path, start, stop, file size, state).
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "scan/metafile_time.h"
#include "service/string_records.h"
#include "store/store.h"

namespace indexer {

// The records of one recording's blocks, added one by one as a query
// reads them (Store::visit_blocks_by_range), so no row is copied twice.
class BlockRecords {
public:
  explicit BlockRecords (const Store &store);

  void add (const BlockView &block);
  // Returns: (transfer floating): "a(sssssss)"; the builder is spent.
  GVariant *end () { return records_.end (); }

private:
  // The text of @us, valid until the next call but one: a block's start
  // is mostly the stop of the one before it, whose text is still here.
  std::string_view time_text (const std::optional<gint64> &us);

  StringRecords records_;
  std::string volume_;
  std::string path_;
  std::string scratch_[2];
  struct FormattedTime {
    std::optional<gint64> us;
    TimeText text;
  };
  FormattedTime times_[2];
  int latest_ = 0;
};

// Returns: (transfer floating): "a(sssssss)".
GVariant *block_records (const Store &store, const std::vector<Block> &blocks);
// Returns: (transfer floating): "a(sssssssss)".
GVariant *group_block_records (const Store &store, const std::vector<GroupBlock> &blocks);

}  // namespace indexer
