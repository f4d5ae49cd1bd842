// SPDX-License-Identifier: LGPL-2.1-or-later
// A plain SVG 1.1 document with no scripts and no external references, so
// it opens the same in any browser and can be mailed around. Texts from
// metafiles lose their control characters (XML 1.0 allows none, not even
// escaped) and are markup-escaped; tooltips keep their line breaks.
//
// What makes it scale: blocks that follow each other closer than half a
// pixel are one run (one element), block edges are drawn inside a run
// only where its blocks are wide enough to show them, and bars have no
// outline that could hide them. The HTML form draws the same picture
// from the blocks themselves, again at every zoom, with the same rules.
#include "timeline_svg.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "util/glib_ptr.h"
#include "volume_text.h"

namespace {

// Turns rows of time bars into SVG text, alone or inside an HTML page whose script redraws it.
// lay_out sorts the rows and their bars, picks the time axis and fixes the y of each row; svg_of
// then draws legend, ticks, labels and bars from that Layout and relies on the sorted order. The
// HTML form also embeds the blocks as JSON, and its script refills the elements with the ids axis
// and plot. Some of the constants travel in that JSON, while others are repeated in the script as
// literals and have to be changed in both places.
constexpr int MARGIN = 16;
constexpr int LABEL_WIDTH = 330;
constexpr int PLOT_WIDTH = 1100;
constexpr int HEADER_HEIGHT = 78;
constexpr int AXIS_HEIGHT = 34;
constexpr int ROW_HEIGHT = 20;
constexpr int GROUP_HEIGHT = 24;
// Leaves a bar 14 px high in a row of 20.
constexpr int BAR_INSET = 3;  // between a bar and its row's edges
// The script repeats this limit as the literal 12 in its own search for a step.
constexpr int MAX_TICKS = 12;
constexpr double MERGE_PX = 0.5;     // closer than this, two blocks look contiguous
constexpr double EDGE_MIN_PX = 4.0;  // blocks at least this wide show their edges
constexpr double MIN_BAR_PX = 1.0;   // nothing drawn thinner than this
constexpr gint64 DAY_S = 86400;

std::string
esc (const std::string &text)
{
  // Control characters have to go before the escaping, which would turn some of them into
  // character references that XML still rejects. Escaping a text twice would show its entities, so
  // callers pass plain text.
  std::string safe = terminal_safe (text);
  GCharPtr e (g_markup_escape_text (safe.c_str (), (gssize) safe.size ()));
  return e.get ();
}

// A tooltip: each line escaped on its own, the line breaks kept.
std::string
esc_lines (const std::string &text)
{
  std::string out;
  gsize begin = 0;
  while (true) {
    gsize end = text.find ('\n', begin);
    // After a break at the very end begin equals the size, which substr accepts, so "a\n" keeps
    // its break and an empty text gives an empty result.
    out += esc (text.substr (begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos)
      return out;
    out += '\n';
    begin = end + 1;
  }
}

// Declared apart from the definition because GCC does not take the attribute on a definition. It
// has the compiler check arguments against the format; texts from outside go in as %s arguments,
// not as the format.
std::string fmt (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

std::string
fmt (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  GCharPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  return text.get ();
}

// Linear map from microseconds to SVG x: from_us lands on 346, to_us on 1446 and the middle on
// 896. Times outside the axis map outside the plot, where the clip path in svg_of cuts the bars
// off. The division needs to_us above from_us, which axis_of ensures.
struct Axis {
  gint64 from_us;
  gint64 to_us;
  double x (gint64 us) const
  {
    return LABEL_WIDTH + MARGIN + (double) (us - from_us) * PLOT_WIDTH / (double) (to_us - from_us);
  }
};

Axis
axis_of (const std::vector<TimelineRow> &rows, const TimelineSpan &span)
{
  // Starts with the extremes swapped, so the first bar replaces both. If from is still G_MAXINT64
  // after the loop, no row had a bar, and the axis starts at the given from or at the epoch.
  gint64 from = G_MAXINT64, to = G_MININT64;
  for (const TimelineRow &r : rows)
    for (const TimelineBar &b : r.bars) {
      from = std::min (from, b.start_us);
      to = std::max (to, b.end_us);
    }
  if (from == G_MAXINT64)
    from = to = span.from_us.value_or (0);
  bool fixed = span.from_us && span.to_us;
  // An end given by the caller wins over the blocks, which may then lie partly or wholly outside
  // the axis.
  from = span.from_us.value_or (from);
  to = span.to_us.value_or (to);
  // Keeps the axis at least a minute long, so that Axis::x cannot divide by zero. It also catches
  // an end before the start, and moves the end even where the caller gave it.
  if (to - from < 60 * G_USEC_PER_SEC)
    to = from + 60 * G_USEC_PER_SEC;
  // A fiftieth of the length is added at each end the caller left open: 100 minutes of blocks get
  // 2 minutes before and 2 after.
  gint64 pad = fixed ? 0 : (to - from) / 50;
  return Axis{ from - (span.from_us ? 0 : pad), to + (span.to_us ? 0 : pad) };
}

// The smallest round step that keeps the ticks legible.
gint64
tick_step_s (const Axis &axis)
{
  // Ascending, since the first step that fits is taken. The script holds the same list, so a
  // change here belongs there too.
  static const gint64 STEPS[] = { 1,     5,     10,    30,        60,        300,
                                  600,   900,   1800,  3600,      7200,      10800,
                                  21600, 43200, DAY_S, 2 * DAY_S, 7 * DAY_S, 30 * DAY_S };
  // Whole seconds, rounded down. For an axis of exactly one day, 86400 s, a step of 3600 would
  // give 24 and is too fine, while 7200 gives 12 and is taken: a tick every two hours.
  gint64 span_s = (axis.to_us - axis.from_us) / G_USEC_PER_SEC;
  for (gint64 step : STEPS)
    if (span_s / step <= MAX_TICKS)
      return step;
  // Reached from 390 days on, where steps of 30 days give 13 or more.
  return 365 * DAY_S;
}

std::string
utc_text (gint64 seconds, const gchar *format)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (seconds);
  // GLib returns null for a time outside the years it supports; the label is then a question mark.
  if (dt == nullptr)
    return "?";
  GCharPtr text (g_date_time_format (dt, format));
  g_date_time_unref (dt);
  return text.get ();
}

void
draw_ticks (std::string &out, const Axis &axis, int top, int bottom)
{
  gint64 step = tick_step_s (axis);
  // The first multiple of the step after the axis start, so ticks fall on round UTC times: with a
  // step of 600 s an axis from 10:07 has its first tick at 10:10. Multiples count from 1970-01-01,
  // a Thursday, so weekly ticks fall on Thursdays.
  gint64 first = (axis.from_us / G_USEC_PER_SEC / step + 1) * step;
  out += "<g id=\"axis\">\n";
  for (gint64 t = first; t * G_USEC_PER_SEC < axis.to_us; t += step) {
    double x = axis.x (t * G_USEC_PER_SEC);
    // Unix time leaves out leap seconds, so UTC midnights are exact multiples of 86400.
    bool day = t % DAY_S == 0;
    // The script takes y1 of the first line plus 4 as the top of the plot, so the offset of 4 has
    // to match there.
    out += fmt ("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" class=\"%s\"/>\n", x, top - 4, x,
                bottom, day ? "day" : "tick");
    // Steps below a day get a time label, and midnights also the date 14 px higher; from a day on
    // there is only the date.
    if (step < DAY_S)
      out += fmt ("<text x=\"%.1f\" y=\"%d\" class=\"ticklabel\">%s</text>\n", x, top - 8,
                  esc (utc_text (t, step < 60 ? "%H:%M:%S" : "%H:%M")).c_str ());
    if (day || step >= DAY_S)
      out += fmt ("<text x=\"%.1f\" y=\"%d\" class=\"daylabel\">%s</text>\n", x, top - 22,
                  esc (utc_text (t, "%Y-%m-%d")).c_str ());
  }
  out += "</g>\n";
  // The day the axis starts in (no midnight may fall inside it), in the
  // label column where no tick label can cover it.
  out += fmt ("<text x=\"%d\" y=\"%d\" class=\"daylabel start\" id=\"axisstart\">time in UTC, "
              "from %s</text>\n",
              MARGIN, top - 8,
              esc (utc_text (axis.from_us / G_USEC_PER_SEC, "%Y-%m-%d %H:%M")).c_str ());
}

const char *
kind_class (BarKind kind)
{
  switch (kind) {
  case BarKind::COMPLETE:
    return "complete";
  case BarKind::OPEN:
    return "open";
  case BarKind::MEDIA_MISSING:
    return "missing";
  }
  // Reached only by a value outside the enum. With no default in the switch, compilers can still
  // warn when a new kind is not handled.
  return "complete";
}

// Blocks of one row drawn as one element: contiguous, of one kind.
struct Run {
  // Pixel edges as the axis gives them, before draw_runs applies the minimum width.
  double x0;
  double x1;
  BarKind kind;
  // Both indices are inclusive and point into the row's sorted bars.
  gsize first;
  gsize last;
  // An open-ended block is not merged with a neighbour, so a run with this set holds exactly one
  // block.
  bool open_ended;
};

std::vector<Run>
runs_of (const Axis &axis, const std::vector<TimelineBar> &bars)
{
  // One pass that either extends the last run or starts a new one. It needs the bars sorted by
  // start, as lay_out leaves them.
  std::vector<Run> runs;
  for (gsize i = 0; i < bars.size (); i++) {
    const TimelineBar &b = bars[i];
    double x0 = axis.x (b.start_us), x1 = axis.x (b.end_us);
    if (!runs.empty ()) {
      Run &r = runs.back ();
      // An overlap makes the gap negative and merges as well. On an axis of one day a pixel is
      // about 79 s, so blocks of one kind less than about 39 s apart become one run.
      if (r.kind == b.kind && !r.open_ended && !b.open_ended && x0 - r.x1 < MERGE_PX) {
        // A long block can enclose the next one; the run must not shrink to the end of the
        // shorter.
        r.x1 = std::max (r.x1, x1);
        r.last = i;
        continue;
      }
    }
    runs.push_back (Run{ x0, x1, b.kind, i, i, b.open_ended });
  }
  return runs;
}

std::string
size_text (guint64 bytes)
{
  // g_format_size rounds and counts in powers of 1000, so the exact number follows in brackets.
  GCharPtr text (g_format_size (bytes));
  return std::string (text.get ()) + " (" + std::to_string (bytes) + " bytes)";
}

std::string
run_title (const std::vector<TimelineBar> &bars, const Run &r)
{
  const TimelineBar &first = bars[r.first];
  // A lone block shows its own detail, a run only the totals. Either way the result is plain text
  // with line breaks, which draw_runs escapes through esc_lines.
  if (r.first == r.last)
    return "block " + first.block_id + "\n" + first.detail + "\nsize " + size_text (first.size);
  guint64 size = 0;
  for (gsize i = r.first; i <= r.last; i++)
    size += bars[i].size;
  return fmt ("%" G_GSIZE_FORMAT " blocks, %s to %s\nfrom %s\nto %s\nsize %s", r.last - r.first + 1,
              first.block_id.c_str (), bars[r.last].block_id.c_str (),
              time_text_us (first.start_us).c_str (), time_text_us (bars[r.last].end_us).c_str (),
              size_text (size).c_str ());
}

// The edges between the blocks of a run, where they are wide enough to
// be seen: one path for the run.
void
draw_edges (std::string &out, const Axis &axis, const std::vector<TimelineBar> &bars, const Run &r,
            int y)
{
  gsize count = r.last - r.first + 1;
  // The average width decides for the whole run: 10 blocks across 35 px average 3.5 px and get no
  // edges, across 40 px they get nine.
  if (count < 2 || (r.x1 - r.x0) / (double) count < EDGE_MIN_PX)
    return;
  out += "<path class=\"edges\" d=\"";
  // Starts at the second block, since the left side of the first is the side of the run. Each edge
  // is a move to the block's start and a vertical line as high as the bar.
  for (gsize i = r.first + 1; i <= r.last; i++)
    out +=
        fmt ("M%.1f %dv%d", axis.x (bars[i].start_us), y + BAR_INSET, ROW_HEIGHT - 2 * BAR_INSET);
  out += "\"/>\n";
}

void
draw_runs (std::string &out, const Axis &axis, const TimelineRow &row, int y)
{
  for (const Run &r : runs_of (axis, row.bars)) {
    // A block of 20 s on an axis of one day would be 0.25 px wide and hardly visible; it is drawn
    // 1 px wide.
    double width = std::max (r.x1 - r.x0, MIN_BAR_PX);
    out += fmt ("<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" class=\"run %s\">"
                "<title>%s</title></rect>\n",
                r.x0, y + BAR_INSET, width, ROW_HEIGHT - 2 * BAR_INSET, kind_class (r.kind),
                esc_lines (run_title (row.bars, r)).c_str ());
    // Comes after the rect because SVG paints later elements over earlier ones.
    draw_edges (out, axis, row.bars, r, y);
    // The open end is a triangle to the right of the bar, 6 px deep: two slanted sides of 7 px in
    // height make up the bar's 14.
    if (r.open_ended)
      out +=
          fmt ("<path class=\"openend %s\" d=\"M%.2f %dl6 %dl-6 %dz\"/>\n", kind_class (r.kind),
               r.x0 + width, y + BAR_INSET, ROW_HEIGHT / 2 - BAR_INSET, ROW_HEIGHT / 2 - BAR_INSET);
  }
}

void
draw_row (std::string &out, const TimelineRow &row, int y, bool odd)
{
  // Painted before the label, and svg_of draws the bars after all rows, so the stripe lies under
  // both.
  if (odd)
    out += fmt ("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"stripe\"/>\n", MARGIN,
                y, LABEL_WIDTH + PLOT_WIDTH, ROW_HEIGHT);
  out += fmt ("<text x=\"%d\" y=\"%d\" class=\"label\"><title>%s</title>%s</text>\n", MARGIN + 14,
              y + ROW_HEIGHT - 6, esc_lines (row.title).c_str (), esc (row.label).c_str ());
}

void
draw_legend (std::string &out, const std::string &volume, guint rows, guint bars, guint unplaced)
{
  out += fmt ("<text x=\"%d\" y=\"26\" class=\"heading\">Recordings on %s</text>\n", MARGIN,
              esc (volume).c_str ());
  std::string summary = fmt ("%u recordings, %u blocks", rows, bars);
  if (unplaced != 0)
    summary += fmt ("; %u blocks without readable times are not shown (see verify)", unplaced);
  out +=
      fmt ("<text x=\"%d\" y=\"46\" class=\"summary\">%s</text>\n", MARGIN, esc (summary).c_str ());
  struct Key {
    const char *cls;
    const char *text;
  };
  // These texts go into the SVG unescaped, so a new one must not contain markup characters.
  const Key keys[] = {
    { "key complete", "complete block" },
    { "key open", "still marked recording (open end: running, or cut off)" },
    { "key missing", "metafile without media (deleted)" },
  };
  int x = LABEL_WIDTH + MARGIN;
  for (const Key &k : keys) {
    out += fmt ("<rect x=\"%d\" y=\"34\" width=\"18\" height=\"12\" class=\"%s\"/>\n", x, k.cls);
    out += fmt ("<text x=\"%d\" y=\"45\" class=\"summary\">%s</text>\n", x + 24, k.text);
    // Text cannot be measured here, so 7 px a character is an estimate, with 40 px for the box and
    // the gaps. "complete block" has 14 characters, which puts the next key 138 px further on.
    x += 40 + (int) strlen (k.text) * 7;
  }
}

// Stands inside the SVG, so the HTML page gets it along with the picture and it also styles what
// the script adds. The class names have to match kind_class, draw_legend and the script.
const char *const STYLE =
    "<style>\n"
    "text { font-family: DejaVu Sans, Arial, sans-serif; font-size: 12px; fill: #222; }\n"
    ".heading { font-size: 17px; font-weight: bold; }\n"
    ".summary { fill: #444; }\n"
    ".label { font-family: DejaVu Sans Mono, monospace; font-size: 11px; }\n"
    ".group { font-weight: bold; font-size: 13px; }\n"
    ".ticklabel { font-size: 11px; fill: #555; text-anchor: middle; }\n"
    ".daylabel { font-size: 11px; font-weight: bold; fill: #333; text-anchor: middle; }\n"
    ".daylabel.start { text-anchor: start; }\n"
    ".tick { stroke: #ddd; stroke-width: 1; }\n"
    ".day { stroke: #888; stroke-width: 1.5; }\n"
    ".stripe { fill: #f4f6f8; }\n"
    ".complete { fill: #3b75af; }\n"
    ".open { fill: #e69b2f; }\n"
    ".missing { fill: #d9827f; }\n"
    ".key.missing { fill: #fbe3e2; stroke: #c8312f; stroke-width: 1.2; stroke-dasharray: 3 2; }\n"
    ".edges { stroke: #ffffff; stroke-width: 1; fill: none; }\n"
    "</style>\n";

bool
row_before (const TimelineRow &a, const TimelineRow &b)
{
  // Sorts by group, with the ungrouped rows last. This keeps the rows of a group together, without
  // which lay_out and svg_of would give one group several headings.
  if (a.group != b.group)
    return !a.group ? false : !b.group ? true : *a.group < *b.group;
  // A row without blocks goes behind the others of its group.
  gint64 sa = a.bars.empty () ? G_MAXINT64 : a.bars.front ().start_us;
  gint64 sb = b.bars.empty () ? G_MAXINT64 : b.bars.front ().start_us;
  return sa != sb ? sa < sb : a.recording_id < b.recording_id;
}

bool
bar_before (const TimelineBar &a, const TimelineBar &b)
{
  // std::sort is not stable, so the block id settles equal starts and the output does not vary.
  return a.start_us != b.start_us ? a.start_us < b.start_us : a.block_id < b.block_id;
}

// Rows in the order drawn, each row's blocks by start; the y of each row.
struct Layout {
  Axis axis;
  // Parallel to the sorted rows: reordering them after lay_out would put bars on the wrong lines.
  std::vector<int> row_y;
  int width;
  int height;
  int plot_top;
};

Layout
lay_out (std::vector<TimelineRow> &rows, const TimelineSpan &span)
{
  // Sorts the caller's vector in place. svg_of and data_json have to get this same vector together
  // with the Layout.
  std::stable_sort (rows.begin (), rows.end (), row_before);
  for (TimelineRow &r : rows)
    std::sort (r.bars.begin (), r.bars.end (), bar_before);
  Layout l{
    axis_of (rows, span), {}, LABEL_WIDTH + PLOT_WIDTH + 2 * MARGIN, 0, HEADER_HEIGHT + AXIS_HEIGHT
  };
  int y = l.plot_top;
  for (gsize i = 0; i < rows.size (); i++) {
    // Each group reserves a band for its heading above its first row. Two groups of one row each
    // give the y values 136 and 180 and a height of 216.
    if (i == 0 || rows[i].group != rows[i - 1].group)
      y += GROUP_HEIGHT;
    l.row_y.push_back (y);
    y += ROW_HEIGHT;
  }
  l.height = y + MARGIN;
  return l;
}

std::string
svg_of (const std::string &volume, const std::vector<TimelineRow> &rows, const Layout &l,
        guint unplaced_blocks)
{
  guint bars = 0;
  for (const TimelineRow &r : rows)
    bars += r.bars.size ();
  std::string out;
  out +=
      fmt ("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" "
           "viewBox=\"0 0 %d %d\" id=\"timeline\">\n",
           l.width, l.height, l.width, l.height);
  out += STYLE;
  // The clip starts at the left edge of the plot, so bars moved by zoom or pan do not cover the
  // labels. The extra 8 px on the right leave room for the 6 px of an open end.
  out += fmt ("<defs><clipPath id=\"plotclip\"><rect x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\"/>"
              "</clipPath></defs>\n",
              LABEL_WIDTH + MARGIN, PLOT_WIDTH + 8, l.height);
  out += fmt ("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", l.width,
              l.height);
  draw_legend (out, volume, (guint) rows.size (), bars, unplaced_blocks);
  draw_ticks (out, l.axis, l.plot_top, l.height - MARGIN);
  for (gsize i = 0; i < rows.size (); i++) {
    // The same test as in lay_out, which left the space for this heading; the two have to agree.
    if (i == 0 || rows[i].group != rows[i - 1].group) {
      std::string heading = rows[i].group ? "group " + *rows[i].group : "not in a group";
      out += fmt ("<text x=\"%d\" y=\"%d\" class=\"group\">%s</text>\n", MARGIN, l.row_y[i] - 7,
                  esc (heading).c_str ());
    }
    draw_row (out, rows[i], l.row_y[i], i % 2 == 1);
  }
  // The bars have a group of their own, so that the clip applies to them alone and the script can
  // replace them while labels and headings stay. It comes after the ticks, so bars cover the tick
  // lines.
  out += "<g id=\"plot\" clip-path=\"url(#plotclip)\">\n";
  for (gsize i = 0; i < rows.size (); i++)
    draw_runs (out, l.axis, rows[i], l.row_y[i]);
  out += "</g>\n</svg>\n";
  return out;
}

// A text as a JSON string literal (the texts are UTF-8 already; "<" is
// escaped so that no "</script>" can end the page's script early).
std::string
json_string (const std::string &text)
{
  std::string out = "\"";
  // Unsigned, because as negative chars the bytes of UTF-8 sequences would pass the test for
  // control characters and be escaped one by one.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\')
      out += fmt ("\\%c", c);
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f || c == '<')
      out += fmt ("\\u%04x", c);
    else
      out += (char) c;
  }
  return out + "\"";
}

char
kind_code (BarKind kind)
{
  switch (kind) {
  case BarKind::COMPLETE:
    // The letters are the keys of the script's cls table. One character a block lets the script
    // index the string like the arrays beside it.
    return 'c';
  case BarKind::OPEN:
    return 'o';
  case BarKind::MEDIA_MISSING:
    return 'm';
  }
  return 'c';
}

// The blocks the page's script draws from: per row its y and, per block,
// start and end in seconds after the axis's start, kind, open end, id,
// size and tooltip detail.
std::string
data_json (const std::vector<TimelineRow> &rows, const Layout &l)
{
  // The geometry and the merge limits go along, so the script reads them from here. Microseconds
  // since 1970 are about 1.7e15 today, below 2^53, so JavaScript holds from_us and to_us exactly.
  std::string out = fmt ("{\"from_us\":%" G_GINT64_FORMAT ",\"to_us\":%" G_GINT64_FORMAT
                         ",\"left\":%d,\"width\":%d,\"rowHeight\":%d,\"inset\":%d,"
                         "\"mergePx\":%.2f,\"edgeMinPx\":%.2f,\"minBarPx\":%.2f,\"rows\":[",
                         l.axis.from_us, l.axis.to_us, LABEL_WIDTH + MARGIN, PLOT_WIDTH, ROW_HEIGHT,
                         BAR_INSET, MERGE_PX, EDGE_MIN_PX, MIN_BAR_PX);
  for (gsize i = 0; i < rows.size (); i++) {
    const std::vector<TimelineBar> &bars = rows[i].bars;
    // Parallel columns: one index means the same block in each. k and o are strings of one
    // character a block and need no separator.
    std::string s, e, k, o, id, z, d;
    for (gsize j = 0; j < bars.size (); j++) {
      const char *sep = j == 0 ? "" : ",";
      // Subtracted as integers and only then divided, to milliseconds: a block 1.5 s after the
      // axis start gives 1.500. One that starts before a given from is negative, and the script
      // accepts that.
      s += fmt ("%s%.3f", sep, (double) (bars[j].start_us - l.axis.from_us) / G_USEC_PER_SEC);
      e += fmt ("%s%.3f", sep, (double) (bars[j].end_us - l.axis.from_us) / G_USEC_PER_SEC);
      k += kind_code (bars[j].kind);
      o += bars[j].open_ended ? '1' : '0';
      id += sep + json_string (bars[j].block_id);
      z += fmt ("%s%" G_GUINT64_FORMAT, sep, bars[j].size);
      d += sep + json_string (bars[j].detail);
    }
    out +=
        fmt ("%s{\"y\":%d,\"s\":[%s],\"e\":[%s],\"k\":\"%s\",\"o\":\"%s\",\"id\":[%s],\"z\":[%s],"
             "\"d\":[%s]}",
             i == 0 ? "" : ",", l.row_y[i], s.c_str (), e.c_str (), k.c_str (), o.c_str (),
             id.c_str (), z.c_str (), d.c_str ());
  }
  return out + "]}";
}

// Zoom and pan redraw the plot and the axis of the SVG above from the
// blocks, merging runs and showing edges by the same rules as the SVG.
const char *const SCRIPT = R"JS(
(function () {
  const data = JSON.parse(document.getElementById('blocks').textContent);
  const svg = document.getElementById('timeline');
  const plot = document.getElementById('plot');
  const axis = document.getElementById('axis');
  const tip = document.getElementById('tip');
  const NS = 'http://www.w3.org/2000/svg';
  const span = (data.to_us - data.from_us) / 1e6;
  let v0 = 0, v1 = span;
  const top = axis.querySelector('line') ? +axis.querySelector('line').getAttribute('y1') + 4
                                         : data.rows.length ? data.rows[0].y : 0;
  const bottom = +svg.getAttribute('height') - 16;
  const x = t => data.left + (t - v0) * data.width / (v1 - v0);
  const t = px => v0 + (px - data.left) * (v1 - v0) / data.width;
  const cls = { c: 'complete', o: 'open', m: 'missing' };
  const utc = (s, withSeconds) => {
    const iso = new Date(data.from_us / 1000 + s * 1000).toISOString();
    return withSeconds ? iso : iso.slice(0, 16).replace('T', ' ');
  };
  function el(name, attrs) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  function drawAxis() {
    axis.replaceChildren();
    const steps = [1, 5, 10, 30, 60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                   86400, 172800, 604800, 2592000];
    const step = steps.find(s => (v1 - v0) / s <= 12) || 31536000;
    const base = data.from_us / 1e6;
    for (let a = (Math.floor((base + v0) / step) + 1) * step; a < base + v1; a += step) {
      const px = x(a - base);
      const day = a % 86400 === 0;
      axis.append(el('line', { x1: px, y1: top - 4, x2: px, y2: bottom, class: day ? 'day' : 'tick' }));
      const iso = new Date(a * 1000).toISOString();
      if (step < 86400) {
        const label = el('text', { x: px, y: top - 8, class: 'ticklabel' });
        label.textContent = step < 60 ? iso.slice(11, 19) : iso.slice(11, 16);
        axis.append(label);
      }
      if (day || step >= 86400) {
        const label = el('text', { x: px, y: top - 22, class: 'daylabel' });
        label.textContent = iso.slice(0, 10);
        axis.append(label);
      }
    }
    document.getElementById('axisstart').textContent = 'time in UTC, from ' + utc(v0, false);
  }
  function drawRow(row) {
    const h = data.rowHeight - 2 * data.inset, y = row.y + data.inset;
    let lo = 0, hi = row.s.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (row.e[m] < v0) lo = m + 1; else hi = m; }
    let run = null;
    const flush = () => {
      if (!run) return;
      const w = Math.max(run.x1 - run.x0, data.minBarPx);
      plot.append(el('rect', { x: run.x0, y: y, width: w, height: h, class: 'run ' + cls[run.k] }));
      const n = run.last - run.first + 1;
      if (n > 1 && (run.x1 - run.x0) / n >= data.edgeMinPx) {
        let d = '';
        for (let i = run.first + 1; i <= run.last; i++) d += 'M' + x(row.s[i]).toFixed(1) + ' ' + y + 'v' + h;
        plot.append(el('path', { d: d, class: 'edges' }));
      }
      if (run.open) plot.append(el('path', { d: 'M' + (run.x0 + w) + ' ' + y + 'l6 ' + h / 2 + 'l-6 ' + h / 2 + 'z',
                                            class: 'openend ' + cls[run.k] }));
      run = null;
    };
    for (let i = lo; i < row.s.length && row.s[i] <= v1; i++) {
      const x0 = x(row.s[i]), x1 = x(row.e[i]), k = row.k[i], open = row.o[i] === '1';
      if (run && run.k === k && !run.open && !open && x0 - run.x1 < data.mergePx) {
        run.x1 = Math.max(run.x1, x1); run.last = i; continue;
      }
      flush();
      run = { x0: x0, x1: x1, k: k, first: i, last: i, open: open };
    }
    flush();
  }
  function draw() {
    plot.replaceChildren();
    data.rows.forEach(drawRow);
    drawAxis();
  }
  function svgX(ev) {
    const box = svg.getBoundingClientRect();
    return (ev.clientX - box.left) * (+svg.getAttribute('width')) / box.width;
  }
  function svgY(ev) {
    const box = svg.getBoundingClientRect();
    return (ev.clientY - box.top) * (+svg.getAttribute('height')) / box.height;
  }
  svg.addEventListener('wheel', ev => {
    ev.preventDefault();
    const at = t(svgX(ev)), f = Math.exp(ev.deltaY * 0.002);
    const w = Math.max(Math.min((v1 - v0) * f, span * 4), 1);
    v0 = at - (at - v0) * w / (v1 - v0); v1 = v0 + w;
    draw();
  }, { passive: false });
  let drag = null;
  svg.addEventListener('mousedown', ev => { drag = { px: svgX(ev), v0: v0, v1: v1 }; });
  window.addEventListener('mouseup', () => { drag = null; });
  svg.addEventListener('dblclick', () => { v0 = 0; v1 = span; draw(); });
  function blockAt(row, at, slack) {
    let lo = 0, hi = row.s.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (row.e[m] < at - slack) lo = m + 1; else hi = m; }
    return lo < row.s.length && row.s[lo] <= at + slack ? lo : -1;
  }
  svg.addEventListener('mousemove', ev => {
    const px = svgX(ev), py = svgY(ev);
    if (drag) {
      const d = (px - drag.px) * (drag.v1 - drag.v0) / data.width;
      v0 = drag.v0 - d; v1 = drag.v1 - d; draw(); return;
    }
    const row = data.rows.find(r => py >= r.y && py < r.y + data.rowHeight);
    const i = row && px >= data.left ? blockAt(row, t(px), 3 * (v1 - v0) / data.width) : -1;
    if (i < 0) { tip.style.display = 'none'; return; }
    tip.textContent = 'block ' + row.id[i] + '\n' + row.d[i] + '\nsize ' + row.z[i] + ' bytes';
    tip.style.left = (ev.pageX + 14) + 'px'; tip.style.top = (ev.pageY + 14) + 'px';
    tip.style.display = 'block';
  });
  svg.addEventListener('mouseleave', () => { tip.style.display = 'none'; });
  draw();
})();
)JS";

}  // namespace

// The rows come by value because lay_out sorts them in place, so the caller's own order is
// untouched. lay_out has to run before svg_of, which reads both the sorted rows and the Layout.
std::string
timeline_svg (const std::string &volume, std::vector<TimelineRow> rows, guint unplaced_blocks,
              const TimelineSpan &span)
{
  Layout l = lay_out (rows, span);
  return svg_of (volume, rows, l, unplaced_blocks);
}

std::string
timeline_html (const std::string &volume, std::vector<TimelineRow> rows, guint unplaced_blocks,
               const TimelineSpan &span)
{
  Layout l = lay_out (rows, span);
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Recordings on " + esc (volume)
      + "</title>\n"
        "<style>body{margin:0} svg{cursor:grab;user-select:none}"
        " #tip{position:absolute;display:none;white-space:pre;background:#fffbe6;"
        "border:1px solid #999;padding:4px 6px;font:12px DejaVu Sans,Arial,sans-serif;"
        "pointer-events:none}</style></head>\n<body>\n";
  // The picture is complete without the script, which on loading redraws the bars and the axis
  // from the JSON.
  out += svg_of (volume, rows, l, unplaced_blocks);
  out += "<div id=\"tip\"></div>\n<p style=\"font:12px sans-serif;margin:4px 16px\">Wheel: zoom, "
         "drag: move, double click: everything; hover a block for its details.</p>\n";
  // Has to stand before the script, which runs as soon as the browser reaches it and looks up this
  // element, the SVG and the tooltip at once. The type keeps the browser from running the data as
  // code.
  out += "<script type=\"application/json\" id=\"blocks\">" + data_json (rows, l) + "</script>\n";
  // Joined rather than passed through fmt, since the script contains percent signs that would be
  // read as conversions.
  out += std::string ("<script>") + SCRIPT + "</script>\n</body></html>\n";
  return out;
}
