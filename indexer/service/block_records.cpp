// SPDX-License-Identifier: LGPL-2.1-or-later
// Block records as the replies carry them, written straight into
// GVariant's serialised form (StringRecords).
#include "service/block_records.h"

#include "service/replies.h"
#include "service/string_records.h"

#include <charconv>

namespace indexer {

namespace {

// What every record needs beyond the block's own texts, made without an
// allocation per field: the path and size texts reuse their buffers.
struct RowTexts {
  std::string path;
  char size[24];
  gsize size_length = 0;
  std::string scratch[3];

  void fill (const Block &b)
  {
    path.assign (b.hour_dir).append ("/").append (b.id);
    auto [end, ec] = std::to_chars (size, size + sizeof size, b.file_size);
    size_length = ec == std::errc () ? static_cast<gsize> (end - size) : 0;
  }
  std::string_view size_view () const { return std::string_view (size, size_length); }
};

const char *
state (const Block &b)
{
  return b.complete ? "Complete" : "Recording";
}

}  // namespace

GVariant *
block_records (const Store &store, const std::vector<Block> &blocks)
{
  StringRecords records ("a(sssssss)");
  std::string volume = reply_text (store.volume_id ());
  RowTexts row;
  for (const Block &b : blocks) {
    row.fill (b);
    records.add ({ volume, format_time_text (b.start_us).view (),
                   format_time_text (b.stop_us).view (), reply_view (row.path, &row.scratch[0]),
                   reply_view (b.id, &row.scratch[1]), row.size_view (), state (b) });
  }
  return records.end ();
}

GVariant *
group_block_records (const Store &store, const std::vector<GroupBlock> &blocks)
{
  StringRecords records ("a(sssssssss)");
  std::string volume = reply_text (store.volume_id ());
  RowTexts row;
  std::string member_scratch[2];
  for (const GroupBlock &g : blocks) {
    const Block &b = g.block;
    row.fill (b);
    records.add ({ volume, reply_view (b.id, &row.scratch[1]),
                   reply_view (row.path, &row.scratch[0]),
                   reply_view (b.recording_id, &member_scratch[0]),
                   reply_view (g.recording_base_path, &member_scratch[1]),
                   format_time_text (b.start_us).view (), format_time_text (b.stop_us).view (),
                   row.size_view (), state (b) });
  }
  return records.end ();
}

}  // namespace indexer
