// A plain SVG 1.1 document with no scripts and no external references, so
// it opens the same in any browser and can be mailed around. Texts from
// metafiles lose their control characters (XML 1.0 allows none, not even
// escaped) and are markup-escaped.
#include "timeline_svg.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "util/glib_ptr.h"
#include "volume_text.h"

namespace {

constexpr int MARGIN = 16;
constexpr int LABEL_WIDTH = 330;
constexpr int PLOT_WIDTH = 1100;
constexpr int HEADER_HEIGHT = 78;
constexpr int AXIS_HEIGHT = 34;
constexpr int ROW_HEIGHT = 20;
constexpr int GROUP_HEIGHT = 24;
constexpr int MAX_TICKS = 12;
constexpr gint64 DAY_S = 86400;

// Texts that are not literals of this source must pass through here on their way into the
// document; fmt itself escapes nothing.
std::string
esc (const std::string &text)
{
  std::string safe = terminal_safe (text);
  GCharPtr e (g_markup_escape_text (safe.c_str (), (gssize) safe.size ()));
  return e.get ();
}

// Declared apart from its definition because GCC does not accept the format attribute on a
// definition; with it the compiler checks the arguments of a call against its format.
std::string
fmt (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

std::string
fmt (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  GCharPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  return text.get ();
}

// Maps times to x positions in the plot. to_us must lie after from_us, which axis_of guarantees,
// or x would divide by zero.
struct Axis {
  gint64 from_us;
  gint64 to_us;
  double x (gint64 us) const
  {
    // The difference becomes a double before the multiplication, so a long span cannot overflow
    // gint64 there.
    return LABEL_WIDTH + MARGIN + (double) (us - from_us) * PLOT_WIDTH / (double) (to_us - from_us);
  }
};

Axis
axis_of (const std::vector<TimelineRow> &rows)
{
  // Both start at the far extremes, so the first bar replaces them; from still at G_MAXINT64
  // afterwards means no row had a bar.
  gint64 from = G_MAXINT64, to = G_MININT64;
  for (const TimelineRow &r : rows)
    for (const TimelineBar &b : r.bars) {
      from = std::min (from, b.start_us);
      to = std::max (to, b.end_us);
    }
  if (from == G_MAXINT64)
    from = to = 0;
  // A minimum span of one minute keeps the divisor in Axis::x positive, even with no bars at all
  // or a single block of zero length.
  if (to - from < 60 * G_USEC_PER_SEC)
    to = from + 60 * G_USEC_PER_SEC;
  // Two percent of air on each side: bars covering 24 hours get 1728 s at either end, which makes
  // an axis of 89856 s.
  gint64 pad = (to - from) / 50;
  return Axis{from - pad, to + pad};
}

// The smallest round step that keeps the ticks legible.
gint64
tick_step_s (const Axis &axis)
{
  static const gint64 STEPS[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                                 DAY_S, 2 * DAY_S, 7 * DAY_S, 30 * DAY_S};
  gint64 span_s = (axis.to_us - axis.from_us) / G_USEC_PER_SEC;
  // On an axis of 89856 s, a step of 3600 gives 24 and is refused, while 7200 gives 12, rounded
  // down, and is taken.
  for (gint64 step : STEPS)
    if (span_s / step <= MAX_TICKS)
      return step;
  return 365 * DAY_S;
}

std::string
utc_text (gint64 seconds, const gchar *format)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (seconds);
  // GDateTime covers only the years 1 to 9999; a time outside them gives null.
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
  // Ticks are multiples of the step since the epoch, so they fall on round UTC times: an axis from
  // 10:07:30 with a step of 900 s gets its first tick at 10:15.
  gint64 first = (axis.from_us / G_USEC_PER_SEC / step + 1) * step;
  for (gint64 t = first; t * G_USEC_PER_SEC < axis.to_us; t += step) {
    double x = axis.x (t * G_USEC_PER_SEC);
    bool day = t % DAY_S == 0;
    out += fmt ("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" class=\"%s\"/>\n", x, top - 4, x,
                bottom, day ? "day" : "tick");
    if (step < DAY_S)
      out += fmt ("<text x=\"%.1f\" y=\"%d\" class=\"ticklabel\">%s</text>\n", x, top - 8,
                  esc (utc_text (t, "%H:%M")).c_str ());
    if (day || step >= DAY_S)
      out += fmt ("<text x=\"%.1f\" y=\"%d\" class=\"daylabel\">%s</text>\n", x, top - 22,
                  esc (utc_text (t, "%Y-%m-%d")).c_str ());
  }
  // The day the axis starts in (no midnight may fall inside it), in the
  // label column where no tick label can cover it.
  out += fmt ("<text x=\"%d\" y=\"%d\" class=\"daylabel start\">time in UTC, from %s</text>\n",
              MARGIN, top - 8, esc (utc_text (axis.from_us / G_USEC_PER_SEC, "%Y-%m-%d %H:%M")).c_str ());
}

const char *
bar_class (BarKind kind)
{
  // Without a default branch the compiler can warn when a new BarKind lacks a case. The bare
  // "block" below matches no rule in STYLE.
  switch (kind) {
  case BarKind::complete:
    return "block complete";
  case BarKind::open:
    return "block open";
  case BarKind::media_missing:
    return "block missing";
  }
  return "block";
}

void
draw_row (std::string &out, const Axis &axis, const TimelineRow &row, int y, bool odd)
{
  if (odd)
    out += fmt ("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"stripe\"/>\n", MARGIN, y,
                LABEL_WIDTH + PLOT_WIDTH, ROW_HEIGHT);
  out += fmt ("<text x=\"%d\" y=\"%d\" class=\"label\"><title>%s</title>%s</text>\n", MARGIN + 14,
              y + ROW_HEIGHT - 6, esc (row.title).c_str (), esc (row.label).c_str ());
  for (const TimelineBar &b : row.bars) {
    double x0 = axis.x (b.start_us), x1 = axis.x (b.end_us);
    // A bar is at least 1.5 units wide, so short blocks stay visible: on an axis of 89856 s a
    // block of 60 s would be only 0.73 wide. The same floor replaces a negative width, should a
    // block end before it starts.
    out += fmt ("<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" class=\"%s\">"
                "<title>%s</title></rect>\n",
                x0, y + 3, std::max (x1 - x0, 1.5), ROW_HEIGHT - 6, bar_class (b.kind),
                esc (b.title).c_str ());
  }
}

void
draw_legend (std::string &out, const std::string &volume, guint rows, guint bars, guint unplaced)
{
  out += fmt ("<text x=\"%d\" y=\"26\" class=\"heading\">Recordings on %s</text>\n", MARGIN,
              esc (volume).c_str ());
  std::string summary = fmt ("%u recordings, %u blocks", rows, bars);
  if (unplaced != 0)
    summary += fmt ("; %u blocks without readable times are not shown (see verify)", unplaced);
  out += fmt ("<text x=\"%d\" y=\"46\" class=\"summary\">%s</text>\n", MARGIN, esc (summary).c_str ());
  struct Key { const char *cls; const char *text; };
  const Key keys[] = {
      {"key complete", "complete block"},
      {"key open", "still marked recording (running, or cut off)"},
      {"key missing", "metafile without media (deleted)"},
  };
  int x = LABEL_WIDTH + MARGIN;
  for (const Key &k : keys) {
    out += fmt ("<rect x=\"%d\" y=\"34\" width=\"18\" height=\"12\" class=\"%s\"/>\n", x, k.cls);
    out += fmt ("<text x=\"%d\" y=\"45\" class=\"summary\">%s</text>\n", x + 24, k.text);
    // The text's width is not measured but estimated at 7 units a character: "complete block" has
    // 14, so the next key starts 40 + 98 = 138 further right.
    x += 40 + (int) strlen (k.text) * 7;
  }
}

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
    ".complete { fill: #3b75af; stroke: #ffffff; stroke-width: 0.8; }\n"
    ".open { fill: #e69b2f; stroke: #ffffff; stroke-width: 0.8; }\n"
    ".missing { fill: #fbe3e2; stroke: #c8312f; stroke-width: 1.2; stroke-dasharray: 3 2; }\n"
    "</style>\n";

// Orders by group, ungrouped rows last, then by the start of the first bar, rows without bars
// last, then by recording_id. Only bars.front () is looked at, so a row counts as starting there
// even if a later bar is earlier.
bool
row_before (const TimelineRow &a, const TimelineRow &b)
{
  if (a.group != b.group)
    return !a.group ? false : !b.group ? true : *a.group < *b.group;
  gint64 sa = a.bars.empty () ? G_MAXINT64 : a.bars.front ().start_us;
  gint64 sb = b.bars.empty () ? G_MAXINT64 : b.bars.front ().start_us;
  return sa != sb ? sa < sb : a.recording_id < b.recording_id;
}

}  // namespace

std::string
timeline_svg (const std::string &volume, std::vector<TimelineRow> rows, guint unplaced_blocks)
{
  // Must come before the group count and the drawing loop, as both detect a new group by comparing
  // neighbouring rows.
  std::stable_sort (rows.begin (), rows.end (), row_before);
  Axis axis = axis_of (rows);

  guint groups = 0, bars = 0;
  for (gsize i = 0; i < rows.size (); i++) {
    bars += rows[i].bars.size ();
    if (i == 0 || rows[i].group != rows[i - 1].group)
      groups++;
  }
  int plot_top = HEADER_HEIGHT + AXIS_HEIGHT;
  // Three rows in two groups give 112 + 48 + 60 + 16 = 236.
  int height = plot_top + groups * GROUP_HEIGHT + (int) rows.size () * ROW_HEIGHT + MARGIN;
  int width = LABEL_WIDTH + PLOT_WIDTH + 2 * MARGIN;

  std::string out;
  out += fmt ("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" "
              "viewBox=\"0 0 %d %d\">\n", width, height, width, height);
  out += STYLE;
  out += fmt ("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
  draw_legend (out, volume, (guint) rows.size (), bars, unplaced_blocks);
  // SVG paints in document order, so the tick lines drawn here lie beneath the stripes and bars of
  // the rows.
  draw_ticks (out, axis, plot_top, height - MARGIN);

  int y = plot_top;
  for (gsize i = 0; i < rows.size (); i++) {
    // The same test as in the count above, so y ends exactly at height - MARGIN.
    if (i == 0 || rows[i].group != rows[i - 1].group) {
      std::string heading = rows[i].group ? "group " + *rows[i].group : "not in a group";
      out += fmt ("<text x=\"%d\" y=\"%d\" class=\"group\">%s</text>\n", MARGIN, y + GROUP_HEIGHT - 7,
                  esc (heading).c_str ());
      y += GROUP_HEIGHT;
    }
    draw_row (out, axis, rows[i], y, i % 2 == 1);
    y += ROW_HEIGHT;
  }
  out += "</svg>\n";
  return out;
}
