// SPDX-License-Identifier: LGPL-2.1-or-later
// Block records as the replies carry them, written straight into
// GVariant's serialised form (StringRecords).
#include "service/block_records.h"

#include "service/replies.h"

#include <charconv>

namespace indexer {

namespace {

// A size's decimal text, made without an allocation.
struct SizeText {
  char text[24];
  gsize length = 0;

  explicit SizeText (gint64 size)
  {
    auto [end, ec] = std::to_chars (text, text + sizeof text, size);
    length = ec == std::errc () ? static_cast<gsize> (end - text) : 0;
  }
  std::string_view view () const { return std::string_view (text, length); }
};

const char *
state (bool complete)
{
  return complete ? "Complete" : "Recording";
}

}  // namespace

BlockRecords::BlockRecords (const Store &store)
    : records_ ("a(sssssss)"), volume_ (reply_text (store.volume_id ()))
{
  // A two-hour window of one-minute blocks, without growing.
  records_.reserve (16 * 1024);
}

std::string_view
BlockRecords::time_text (const std::optional<gint64> &us)
{
  if (us != times_[latest_].us) {
    latest_ ^= 1;
    times_[latest_] = FormattedTime{ us, format_time_text (us) };
  }
  return times_[latest_].text.view ();
}

void
BlockRecords::add (const BlockView &b)
{
  path_.assign (b.hour_dir).append ("/").append (b.id);
  std::string_view start = time_text (b.start_us);
  records_.add ({ volume_, start, time_text (b.stop_us), reply_view (path_, &scratch_[0]),
                  reply_view (b.id, &scratch_[1]), SizeText (b.file_size).view (),
                  state (b.complete) });
}

GVariant *
block_records (const Store &store, const std::vector<Block> &blocks)
{
  BlockRecords records (store);
  for (const Block &b : blocks)
    records.add (BlockView::of (b));
  return records.end ();
}

GVariant *
group_block_records (const Store &store, const std::vector<GroupBlock> &blocks)
{
  StringRecords records ("a(sssssssss)");
  std::string volume = reply_text (store.volume_id ());
  std::string path;
  std::string scratch[4];
  for (const GroupBlock &g : blocks) {
    const Block &b = g.block;
    path.assign (b.hour_dir).append ("/").append (b.id);
    records.add ({ volume, reply_view (b.id, &scratch[1]), reply_view (path, &scratch[0]),
                   reply_view (b.recording_id, &scratch[2]),
                   reply_view (g.recording_base_path, &scratch[3]),
                   format_time_text (b.start_us).view (), format_time_text (b.stop_us).view (),
                   SizeText (b.file_size).view (), state (b.complete) });
  }
  return records.end ();
}

}  // namespace indexer
