// The picture of a volume's recordings on a time axis: one row per
// recording, grouped by recording group, one bar per block.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

enum class BarKind {
  complete,      // a finished block
  open,          // still marked recording: running, or cut off by a crash or a pulled card
  media_missing, // its metafile is there, its media file is not (deleted by hand or retention)
};

struct TimelineBar {
  gint64 start_us;
  gint64 end_us;
  BarKind kind;
  std::string title;   // the tooltip: block id, times, size
};

struct TimelineRow {
  std::optional<std::string> group;
  std::string recording_id;
  std::string label;   // shown beside the row
  std::string title;
  std::vector<TimelineBar> bars;
};

// The standalone SVG document; every text in it is escaped.
std::string timeline_svg (const std::string &volume, std::vector<TimelineRow> rows,
                          guint unplaced_blocks);
