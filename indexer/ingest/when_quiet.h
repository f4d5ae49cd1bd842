/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Work for the moment a burst of ingest is over: once at least
// @after_events were ingested and then none for @quiet_ms, @work runs
// (with the count), and the next burst starts counting again.
//
// The ingest uses it twice. The heap: a burst passes through the event
// library's buffers, the bus connection's queue and the ingest queue,
// allocated on their own threads' malloc arenas; freed afterwards, that
// memory stays resident in the arenas (glibc returns only the top of the
// main heap by itself), so a device would keep the peak of its largest
// burst for good unless malloc_trim() gives it back. And the index's
// write-ahead log, cut to nothing so a burst's log does not keep its room
// on a small card.
//
// Threads: note() and the timer run on the thread of @context.
#pragma once

#include <glib.h>

#include <functional>

namespace indexer {

class WhenQuiet {
public:
  WhenQuiet (GMainContext *context, guint quiet_ms, gsize after_events,
             std::function<void (gsize events)> work);
  ~WhenQuiet ();
  WhenQuiet (const WhenQuiet &) = delete;
  WhenQuiet &operator= (const WhenQuiet &) = delete;

  // @events were just ingested.
  void note (gsize events);

private:
  static gboolean on_tick (gpointer self);

  GMainContext *context_;
  guint quiet_ms_;
  gsize after_events_;
  std::function<void (gsize events)> work_;
  gsize since_work_ = 0;  // events ingested since the work last ran
  gsize since_tick_ = 0;  // events ingested since the timer last looked
  GSource *timer_ = nullptr;
};

}  // namespace indexer
