/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The picture of a volume's recordings on a time axis: one row per
// recording, grouped by recording group, its blocks as bars. Blocks that
// follow each other without a visible gap are drawn as one run, so a
// card of a hundred thousand blocks stays a picture of its recordings.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

enum class BarKind {
  COMPLETE,       // a finished block
  OPEN,           // still marked recording: running, or cut off by a crash or a pulled card
  MEDIA_MISSING,  // its metafile is there, its media file is not (deleted by hand or retention)
};

struct TimelineBar {
  gint64 start_us;
  gint64 end_us;
  BarKind kind;
  // An open block's end is a guess (its media file's last change, at most
  // the longest block after its start): drawn with an open end.
  bool open_ended = false;
  std::string block_id;
  guint64 size = 0;
  std::string detail;  // more lines for its tooltip: times, why it is drawn so
};

struct TimelineRow {
  std::optional<std::string> group;
  std::string recording_id;
  std::string label;  // shown beside the row: id, source, trigger
  std::string title;  // its tooltip, lines separated by '\n'
  std::vector<TimelineBar> bars;
};

// The time the picture spans; unset ends follow the blocks.
struct TimelineSpan {
  std::optional<gint64> from_us;
  std::optional<gint64> to_us;
};

// The standalone SVG document: no scripts, no external references; every
// text in it is escaped.
std::string timeline_svg (const std::string &volume, std::vector<TimelineRow> rows,
                          guint unplaced_blocks, const TimelineSpan &span);

// An HTML page around that SVG that zooms (wheel), pans (drag) and shows
// a block's details on hover, drawn from the blocks themselves.
std::string timeline_html (const std::string &volume, std::vector<TimelineRow> rows,
                           guint unplaced_blocks, const TimelineSpan &span);
