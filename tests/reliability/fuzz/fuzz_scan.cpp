// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer's reader of block metafiles, from arbitrary bytes: the
// quick reader of the written form takes nothing the markup reader
// refuses, and reads what it takes with the same values (the scan and
// retention's ownership check rely on it), and neither crashes.
#include <glib.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "metafile_parser.h"

namespace {

std::string
describe (const indexer::BlockMetafile &m)
{
  return m.block_id + "|" + m.recording_id + "|" + std::to_string (m.start.present) + ":"
         + std::to_string (m.start.us.value_or (-1)) + "|" + std::to_string (m.stop.present) + ":"
         + std::to_string (m.stop.us.value_or (-1)) + "|"
         + (m.status == indexer::BlockStatus::COMPLETE ? "complete" : "recording");
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static bool set_up = (fuzz::quiet_but_strict_log (), true);
  (void) set_up;
  const auto *text = reinterpret_cast<const gchar *> (data);
  indexer::BlockMetafile fast, full;
  indexer::ParseFailure failure;
  const bool markup = indexer::block_metafile_parse_markup (text, size, &full, &failure);
  if (!indexer::block_metafile_parse_written_form (text, size, &fast))
    return 0;
  if (!markup)
    fuzz::fail ("the written form took what the markup reader refuses",
                std::string (text, size) + " (" + failure.message + ")");
  if (describe (fast) != describe (full))
    fuzz::fail ("the two readers disagree", describe (fast) + " against " + describe (full));
  return 0;
}
