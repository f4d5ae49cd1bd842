// SPDX-License-Identifier: LGPL-2.1-or-later
#include "reconcile/metafile_rows.h"

namespace indexer {

// Turns scanned metafiles into index rows for the reconcile pass. Both functions refuse a metafile
// that is absent or has no known start, build the row in a local, and move it to the output as the
// last step, so a false return leaves the caller's row as it was.
bool
recording_row_from_metafile (const ScannedRecording &scanned, const std::string &volume_id,
                             indexer::Recording *out)
{
  if (!scanned.meta.has_value () || !scanned.meta->start.known ())
    return false;
  const RecordingMetafile &m = *scanned.meta;
  indexer::Recording r;
  r.id = m.recording_id;
  r.volume_id = volume_id;
  r.group_id = m.group_id.value_or ("");
  r.base_path = scanned.path;
  r.source = m.source.value_or ("");
  r.trigger_name = m.trigger_name;
  r.trigger_trigger = m.trigger_trigger;
  r.trigger_type = m.trigger_type;
  r.start_us = *m.start.us;
  if (m.stop.known ())
    r.stop_us = m.stop.us;
  *out = std::move (r);
  return true;
}

bool
block_row_from_metafile (const ScannedBlock &scanned, const std::string &recording_id,
                         const std::string &volume_id, indexer::Block *out)
{
  if (!scanned.meta.has_value () || !scanned.meta->start.known ())
    return false;
  const BlockMetafile &m = *scanned.meta;
  const bool complete = m.status == BlockStatus::COMPLETE;
  // A block marked complete needs a known stop to become a row. Any other status is accepted
  // without one and gives a row with no stop, even if the metafile carries a stop time.
  if (complete && !m.stop.known ())
    return false;
  indexer::Block b;
  b.id = m.block_id;
  b.recording_id = recording_id;
  b.volume_id = volume_id;
  b.hour_dir = scanned.block_dir;
  b.start_us = *m.start.us;
  if (complete)
    b.stop_us = m.stop.us;
  b.file_size = (gint64) scanned.size;
  b.complete = complete;
  *out = std::move (b);
  return true;
}

}  // namespace indexer
