// SPDX-License-Identifier: LGPL-2.1-or-later
// Estimated size of a time range: the sizes of the blocks that overlap
// it, each prorated by the share of its duration inside the range.
#include "store/queries.h"
#include "store/query_failure.h"

namespace indexer {

namespace {

// @size * @part / @whole, exactly (sizes times microseconds overflow 64
// bits), rounded down.
gint64
prorate (gint64 size, gint64 part, gint64 whole)
{
  if (whole <= 0)
    return size;
  __extension__ using Wide = __int128;
  return static_cast<gint64> (static_cast<Wide> (size) * part / whole);
}

}  // namespace

bool
Store::estimated_size (const std::string &recording_id, gint64 from_us, gint64 to_us, gint64 now_us,
                       gint64 *size, GError **error)
{
  std::vector<Block> blocks;
  Recording recording;
  bool need_recording = options_.running_block_size != nullptr;
  {
    Reader reader (*this);
    if (!blocks_by_range_in (reader, recording_id, from_us, to_us, &blocks, error))
      return false;
    if (need_recording && !recording_in (reader, recording_id, &recording, error))
      return false;
  }
  gint64 total = 0;
  for (const Block &b : blocks) {
    gint64 stop = b.stop_us.value_or (now_us);
    gint64 bytes = b.file_size;
    if (b.running () && need_recording)
      bytes = options_.running_block_size (recording, b).value_or (b.file_size);
    gint64 inside_from = MAX (b.start_us, from_us);
    gint64 inside_to = MIN (stop, to_us);
    gint64 inside = inside_to > inside_from ? inside_to - inside_from : 0;
    // A block without duration lies wholly inside any range it overlaps.
    gint64 whole = stop - b.start_us;
    gint64 part = MAX (0, whole > 0 ? prorate (bytes, inside, whole) : bytes);
    // Saturates: a size no volume holds must not wrap the sum negative.
    total = part > G_MAXINT64 - total ? G_MAXINT64 : total + part;
  }
  *size = total;
  return true;
}

}  // namespace indexer
