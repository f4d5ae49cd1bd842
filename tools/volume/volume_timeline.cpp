// `timeline`: the volume's recordings as an SVG picture (or an HTML page
// holding it), written to the file the user names.
#include <algorithm>
#include <string>
#include <vector>

#include "timeline_svg.h"
#include "util/glib_ptr.h"
#include "volume_collect.h"
#include "volume_commands.h"
#include "volume_text.h"

namespace {

// Where an open block's data ends, as far as the files tell: its media
// file's last change, else its start.
gint64
open_block_end (const ScannedBlock &b, gint64 start)
{
  // A change time at or before the start yields the start, so the end never precedes it.
  return b.has_media && b.media_mtime_us > start ? b.media_mtime_us : start;
}

// Reads b.meta without a test, so the caller must have checked it, as bar_of does.
std::string
bar_title (const ScannedBlock &b, BarKind kind)
{
  std::string t = "block " + b.stem + "\nstart " + metafile_time_text (b.meta->start);
  switch (kind) {
  case BarKind::complete:
    t += "\nstop " + metafile_time_text (b.meta->stop);
    break;
  case BarKind::open:
    t += "\nstill marked recording: running, or cut off (drawn to its media file's last change)";
    break;
  case BarKind::media_missing:
    t += "\nstop " + metafile_time_text (b.meta->stop) + "\nmedia file missing";
    break;
  }
  return t + "\nsize " + std::to_string (b.size) + " bytes";
}

// The bar of a block with a known start, or false.
bool
bar_of (const ScannedBlock &b, TimelineBar *bar)
{
  if (!b.meta || !b.meta->start.known ())
    return false;
  gint64 start = *b.meta->start.us;
  // Missing media takes precedence over the status: an open block without a media file is drawn as
  // media_missing, not as open.
  BarKind kind = !b.has_media ? BarKind::media_missing
                 : b.meta->status == BlockStatus::complete ? BarKind::complete
                                                           : BarKind::open;
  // A known stop wins over the media file's change time, whatever the kind. The larger of end and
  // start is then used, so a stop of 4000000 with a start of 5000000 gives a bar of zero length at
  // 5000000.
  gint64 end = b.meta->stop.known () ? *b.meta->stop.us : open_block_end (b, start);
  *bar = TimelineBar{start, std::max (end, start), kind, bar_title (b, kind)};
  return true;
}

// Builds the row for one recording and adds its blocks without a known start to *unplaced, which
// keeps counting across recordings. A recording without a parsed metafile still gets a row, with
// the reason in its title.
TimelineRow
row_of (const ScannedRecording &r, guint *unplaced)
{
  TimelineRow row;
  row.recording_id = r.name;
  row.label = r.name;
  row.title = "recording " + r.name;
  if (r.meta) {
    row.group = r.meta->group_id;
    if (!r.meta->trigger_name.empty ())
      row.label += "  " + r.meta->trigger_name;
    row.title += "\nstart " + metafile_time_text (r.meta->start) + "\nstop "
                 + metafile_time_text (r.meta->stop) + "\ntrigger " + r.meta->trigger_name + " / "
                 + r.meta->trigger + " / " + r.meta->trigger_type;
    if (r.meta->source)
      row.title += "\nsource " + *r.meta->source;
  } else {
    row.title += "\nmetafile: " + (r.has_metafile ? r.failure : std::string ("missing"));
  }
  constexpr gsize LABEL_CHARS = 50;
  // Length is counted in characters, not bytes, so a multi-byte character is not split. A label of
  // 60 characters becomes its first 49 plus the mark, 50 in all; the title keeps the full name.
  if (g_utf8_strlen (row.label.c_str (), -1) > (glong) LABEL_CHARS) {
    GCharPtr cut (g_utf8_substring (row.label.c_str (), 0, LABEL_CHARS - 1));
    row.label = std::string (cut.get ()) + "\xe2\x80\xa6";
  }
  for (const ScannedBlock &b : r.blocks) {
    TimelineBar bar;
    if (bar_of (b, &bar))
      row.bars.push_back (std::move (bar));
    else
      (*unplaced)++;
  }
  return row;
}

// The volume name is escaped because it is plain text inside markup. The SVG goes in as it is,
// being markup itself.
std::string
html_page (const std::string &volume, const std::string &svg)
{
  GCharPtr title (g_markup_escape_text (terminal_safe (volume).c_str (), -1));
  return std::string ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Recordings on ")
         + title.get () + "</title></head>\n<body style=\"margin:0\">\n" + svg + "</body></html>\n";
}

}  // namespace

int
volume_timeline (const gchar *mount_path, const gchar *output_path)
{
  std::vector<TimelineRow> rows;
  guint unplaced = 0;
  ScanResult result;
  GError *raw = nullptr;
  // Rows are all collected before drawing starts, so a failed scan leaves the output file
  // untouched.
  if (!volume_scan (mount_path, [&] (ScannedRecording &r) { rows.push_back (row_of (r, &unplaced)); },
                    &result, &raw)) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  std::string svg = timeline_svg (mount_path, std::move (rows), unplaced);
  // Only the exact, case-sensitive ending ".html" selects the page; other names receive the bare
  // SVG.
  std::string document = g_str_has_suffix (output_path, ".html") ? html_page (mount_path, svg) : svg;
  // GLib writes a temporary file and renames it over the target, so a failed write does not leave
  // a half-written picture. raw is still null here, as GLib requires, because the scan succeeded.
  if (!g_file_set_contents (output_path, document.data (), (gssize) document.size (), &raw)) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  g_print ("%s\n", output_path);
  return EXIT_CLEAN;
}
