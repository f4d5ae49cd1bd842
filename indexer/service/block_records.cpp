// Block records as the replies carry them, written straight into
// GVariant's serialised form (StringRecords).
#include "service/block_records.h"

#include "service/replies.h"
#include "service/string_records.h"

namespace indexer {

GVariant *
block_records (const Store &store, const std::vector<Block> &blocks)
{
  StringRecords records ("a(sssssss)");
  std::string volume = reply_text (store.volume_id ());
  for (const Block &b : blocks)
    records.add ({ volume, format_time (b.start_us), format_time (b.stop_us),
                   reply_text (b.path ()), reply_text (b.id), std::to_string (b.file_size),
                   b.complete ? "Complete" : "Recording" });
  return records.end ();
}

GVariant *
group_block_records (const Store &store, const std::vector<GroupBlock> &blocks)
{
  StringRecords records ("a(sssssssss)");
  std::string volume = reply_text (store.volume_id ());
  for (const GroupBlock &g : blocks) {
    const Block &b = g.block;
    records.add ({ volume, reply_text (b.id), reply_text (b.path ()),
                   reply_text (b.recording_id), reply_text (g.recording_base_path),
                   format_time (b.start_us), format_time (b.stop_us),
                   std::to_string (b.file_size), b.complete ? "Complete" : "Recording" });
  }
  return records.end ();
}

} // namespace indexer
