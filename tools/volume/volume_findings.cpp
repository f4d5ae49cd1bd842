// SPDX-License-Identifier: LGPL-2.1-or-later
#include "volume_findings.h"

#include <glib.h>

#include "volume_text.h"

using indexer::BlockStatus;
using indexer::MEDIA_EXTENSION;
using indexer::METAFILE_EXTENSION;
using indexer::ScannedBlock;
using indexer::ScannedRecording;
using indexer::walk_problem_kind_text;
using indexer::WalkProblem;

namespace {

// Turns what the scan recorded about recordings, blocks and the walk into pairs of path and
// message. A recording's own metafile is judged first, then its blocks in their stored order.
// Results are appended, so one list can gather many recordings.
void
findings_of_block (const ScannedBlock &b, std::vector<Finding> &out)
{
  if (!b.has_metafile) {
    out.push_back ({ b.path + MEDIA_EXTENSION, "media file without a block metafile" });
    return;
  }
  // There is no return here, so a block with an unreadable metafile and no media file yields two
  // findings.
  if (!b.meta)
    out.push_back (
        { b.path + METAFILE_EXTENSION, "unreadable metafile: " + terminal_safe (b.failure) });
  if (!b.has_media) {
    out.push_back ({ b.path + METAFILE_EXTENSION, "block metafile without its media file" });
    return;
  }
  // The library measures a finished block from its files: an empty media
  // file of a complete block is a block whose data is gone.
  if (b.meta && b.meta->status == BlockStatus::COMPLETE && b.media_length == 0)
    out.push_back (
        { b.path + MEDIA_EXTENSION, "size mismatch: complete block with an empty media file" });
}

}  // namespace

void
findings_of_recording (const ScannedRecording &r, std::vector<Finding> &out)
{
  // Missing and unreadable exclude each other, and the blocks are checked in either case.
  if (!r.has_metafile)
    out.push_back ({ r.path, "recording directory without recording.xml" });
  else if (!r.meta)
    out.push_back (
        { r.path + "/recording.xml", "unreadable metafile: " + terminal_safe (r.failure) });
  for (const ScannedBlock &b : r.blocks)
    findings_of_block (b, out);
}

Finding
finding_of_walk_problem (const WalkProblem &p)
{
  std::string what = walk_problem_kind_text (p.kind);
  // Zero means that no system error belongs to the problem, so the kind stands alone.
  if (p.error_number != 0)
    what += std::string (" (") + g_strerror (p.error_number) + ")";
  return { p.path, what };
}
