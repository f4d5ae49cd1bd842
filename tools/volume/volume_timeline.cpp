// SPDX-License-Identifier: LGPL-2.1-or-later
// `timeline`: the volume's recordings as an SVG picture (or an HTML page
// holding it), written to the file the user names or to stdout.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "timeline_svg.h"
#include "util/glib_ptr.h"
#include "volume_collect.h"
#include "volume_commands.h"
#include "volume_text.h"

using indexer::BlockStatus;
using indexer::ScannedBlock;
using indexer::ScannedRecording;

namespace {

// The longest block the service indexes: an open block is never drawn
// longer, whatever its media file's time says (a card cut off for days
// must not squash every other bar).
constexpr gint64 LONGEST_BLOCK_US = (gint64) 3600 * G_USEC_PER_SEC;
constexpr gsize LABEL_CHARS = 50;

// Where an open block's data ends, as far as the files tell: its media
// file's last change, else its start; at most the longest block.
gint64
open_block_end (const ScannedBlock &b, gint64 start, bool *capped)
{
  gint64 end = b.has_media && b.media_mtime_us > start ? b.media_mtime_us : start;
  *capped = end - start > LONGEST_BLOCK_US;
  return *capped ? start + LONGEST_BLOCK_US : end;
}

std::string
bar_detail (const ScannedBlock &b, BarKind kind, bool capped)
{
  std::string t = "start " + metafile_time_text (b.meta->start);
  switch (kind) {
  case BarKind::COMPLETE:
    t += "\nstop " + metafile_time_text (b.meta->stop);
    break;
  case BarKind::OPEN:
    t += "\nstill marked recording: running, or cut off (open end, drawn to its media file's "
         "last change";
    t += capped ? ", at most one hour)" : ")";
    break;
  case BarKind::MEDIA_MISSING:
    t += "\nstop " + metafile_time_text (b.meta->stop) + "\nmedia file missing";
    break;
  }
  return t;
}

// The bar of a block with a known start, or false.
bool
bar_of (const ScannedBlock &b, TimelineBar *bar)
{
  if (!b.meta || !b.meta->start.known ())
    return false;
  gint64 start = *b.meta->start.us;
  BarKind kind = !b.has_media                              ? BarKind::MEDIA_MISSING
                 : b.meta->status == BlockStatus::COMPLETE ? BarKind::COMPLETE
                                                           : BarKind::OPEN;
  bool capped = false;
  bool open_ended = !b.meta->stop.known ();
  gint64 end = open_ended ? open_block_end (b, start, &capped) : *b.meta->stop.us;
  *bar = TimelineBar{ start,  std::max (end, start),       kind, open_ended, b.stem,
                      b.size, bar_detail (b, kind, capped) };
  return true;
}

std::string
cut_label (const std::string &label)
{
  if (g_utf8_strlen (label.c_str (), -1) <= (glong) LABEL_CHARS)
    return label;
  GCharPtr cut (g_utf8_substring (label.c_str (), 0, LABEL_CHARS - 1));
  return std::string (cut.get ()) + "\xe2\x80\xa6";
}

// The row's label names the recording by what a person recognises:
// its source and what triggered it.
void
describe_row (const ScannedRecording &r, TimelineRow &row)
{
  row.recording_id = r.name;
  row.title = "recording " + r.name;
  std::string label = r.name;
  if (r.meta) {
    row.group = r.meta->group_id;
    if (r.meta->source)
      label += "  " + *r.meta->source;
    if (!r.meta->trigger_name.empty ())
      label += "  " + r.meta->trigger_name;
    row.title += "\nstart " + metafile_time_text (r.meta->start) + "\nstop "
                 + metafile_time_text (r.meta->stop) + "\ntrigger " + r.meta->trigger_name + " / "
                 + r.meta->trigger_trigger + " / " + r.meta->trigger_type;
    if (r.meta->source)
      row.title += "\nsource " + *r.meta->source;
  } else {
    row.title += "\nmetafile: " + (r.has_metafile ? r.failure : std::string ("missing"));
  }
  row.label = cut_label (label);
}

bool
in_span (const TimelineBar &bar, const TimelineOptions &o)
{
  return (!o.from_us || bar.end_us >= *o.from_us) && (!o.to_us || bar.start_us < *o.to_us);
}

bool
wanted (const ScannedRecording &r, const TimelineOptions &o)
{
  if (o.recording_id && r.name != *o.recording_id
      && !(r.meta && r.meta->recording_id == *o.recording_id))
    return false;
  return !o.group_id || (r.meta && r.meta->group_id == *o.group_id);
}

TimelineRow
row_of (const ScannedRecording &r, const TimelineOptions &o, guint *unplaced)
{
  TimelineRow row;
  describe_row (r, row);
  for (const ScannedBlock &b : r.blocks) {
    TimelineBar bar;
    if (!bar_of (b, &bar))
      (*unplaced)++;
    else if (in_span (bar, o))
      row.bars.push_back (std::move (bar));
  }
  return row;
}

bool
write_document (const gchar *output_path, const std::string &document, GError **error)
{
  if (std::strcmp (output_path, "-") != 0)
    return g_file_set_contents (output_path, document.data (), (gssize) document.size (), error);
  if (fwrite (document.data (), 1, document.size (), stdout) != document.size ()
      || fflush (stdout) != 0) {
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                 "cannot write the timeline to standard output: %s", g_strerror (errno));
    return false;
  }
  return true;
}

}  // namespace

int
volume_timeline (const gchar *mount_path, const gchar *output_path, const TimelineOptions &options)
{
  std::vector<TimelineRow> rows;
  guint unplaced = 0;
  ScanResult result;
  GError *raw = nullptr;
  bool scanned = volume_scan (
      mount_path,
      [&] (ScannedRecording &r) {
        if (!wanted (r, options))
          return;
        TimelineRow row = row_of (r, options, &unplaced);
        // A span asked for shows the recordings that have blocks in it.
        if (!row.bars.empty () || (!options.from_us && !options.to_us))
          rows.push_back (std::move (row));
      },
      &result, &raw);
  if (!scanned) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  TimelineSpan span{ options.from_us, options.to_us };
  std::string document = g_str_has_suffix (output_path, ".html")
                             ? timeline_html (mount_path, std::move (rows), unplaced, span)
                             : timeline_svg (mount_path, std::move (rows), unplaced, span);
  if (!write_document (output_path, document, &raw)) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  if (std::strcmp (output_path, "-") != 0)
    g_print ("%s\n", output_path);
  return EXIT_CLEAN;
}
