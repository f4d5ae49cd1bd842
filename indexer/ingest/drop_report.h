/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The WARNINGs of events dropped because too many already wait for their
// volumes. A flood for a volume that never opens drops millions: one line
// each would cost more log than the events themselves. So an episode of
// drops (from the first drop until the waiting events have room again)
// names its first dropped event at once, then says how many more were
// dropped at most once per interval, and its total when it ends.
//
// Threads: every call, and the timer, on the thread running @context.
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

class DropReport {
public:
  DropReport (GMainContext *context, guint interval_ms);
  ~DropReport ();
  DropReport (const DropReport &) = delete;
  DropReport &operator= (const DropReport &) = delete;

  // One event dropped: @what names it ("NewRecordingBlock event of
  // recording 'R' block 'B' for volume 'V'"), @waiting is how many
  // events wait for volumes now.
  void dropped (const std::string &what, gsize waiting);
  // The waiting events have room again: the episode, if any, ends.
  void room ();

  // Events dropped in the current episode, and in all since the start.
  guint64 episode_count () const { return episode_; }
  guint64 total_count () const { return total_; }

private:
  static gboolean on_timer (gpointer self);
  void report_unreported (const char *why);
  void cancel_timer ();

  GMainContext *context_;
  guint interval_ms_;
  GSource *timer_ = nullptr;
  bool in_episode_ = false;
  guint64 episode_ = 0;
  guint64 unreported_ = 0;
  guint64 total_ = 0;
  gint64 last_report_us_ = 0;
  std::string last_dropped_;
  gsize waiting_ = 0;
};

}  // namespace indexer
