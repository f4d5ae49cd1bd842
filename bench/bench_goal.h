// SPDX-License-Identifier: LGPL-2.1-or-later
// One goal line of a bench: a figure measured over interleaved repetitions
// (each against its floor, measured in the same repetition), printed with
// its minimum and median and the machine's load average, the verdict
// taken on the median: a loaded machine moves the median less than a
// single run, and the minimum shows what the code can do.
#pragma once

#include <glib.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bench_goal {

// At least this many repetitions for every goal line.
constexpr int REPETITIONS = 5;

// "/proc/loadavg"'s first three figures.
inline std::string
load_average ()
{
  gchar *text = nullptr;
  std::string out = "?";
  if (g_file_get_contents ("/proc/loadavg", &text, nullptr, nullptr)) {
    gchar **fields = g_strsplit (text, " ", 4);
    if (g_strv_length (fields) >= 3)
      out = std::string (fields[0]) + " " + fields[1] + " " + fields[2];
    g_strfreev (fields);
  }
  g_free (text);
  return out;
}

inline double
median (std::vector<double> values)
{
  if (values.empty ())
    return 0;
  std::sort (values.begin (), values.end ());
  const gsize n = values.size ();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

enum class Direction { AT_MOST, AT_LEAST };

class GoalLine {
public:
  // @what: the figure and what it compares, e.g. "reconcile speed / bare
  // open+read speed, 100000 metafiles"; @unit: printed after the figures
  // ("x", " ms").
  GoalLine (std::string what, Direction direction, double goal, const char *unit = "x")
      : what_ (std::move (what)), direction_ (direction), goal_ (goal), unit_ (unit)
  {
  }

  void add (double value) { values_.push_back (value); }
  bool ok () const
  {
    const double m = median (values_);
    return direction_ == Direction::AT_MOST ? m <= goal_ : m >= goal_;
  }

  // "goal <what>: median M, min A, max B (R runs, load L); goal <= G: ok"
  void print (const std::string &detail = "") const
  {
    const bool most = direction_ == Direction::AT_MOST;
    const auto [low, high] =
        values_.empty ()
            ? std::pair<double, double> (0, 0)
            : std::pair<double, double> (*std::min_element (values_.begin (), values_.end ()),
                                         *std::max_element (values_.begin (), values_.end ()));
    printf ("goal %s: median %.2f%s, min %.2f%s, max %.2f%s (%zu runs, load %s); goal %s %.2f%s: "
            "%s%s%s\n",
            what_.c_str (), median (values_), unit_, low, unit_, high, unit_, values_.size (),
            load_average ().c_str (), most ? "<=" : ">=", goal_, unit_, ok () ? "ok" : "short",
            detail.empty () ? "" : "; ", detail.c_str ());
    fflush (stdout);
  }

private:
  std::string what_;
  Direction direction_;
  double goal_;
  const char *unit_;
  std::vector<double> values_;
};

}  // namespace bench_goal
