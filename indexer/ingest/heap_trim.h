/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Gives the heap back to the system once a burst of ingest is over.
//
// A burst passes through the event library's buffers, the bus
// connection's queue and the ingest queue, allocated on their own
// threads' malloc arenas; freed afterwards, that memory stays resident
// in the arenas (glibc returns only the top of the main heap by itself),
// so a device would keep the peak of its largest burst for good. Once
// the ingest has been quiet for a while after at least a burst's worth
// of events, malloc_trim() returns the free pages of every arena.
//
// Threads: note() and the timer run on the thread of @context.
#pragma once

#include <glib.h>

class HeapTrim {
public:
  HeapTrim (GMainContext *context, guint quiet_ms, gsize burst_events);
  ~HeapTrim ();
  HeapTrim (const HeapTrim &) = delete;
  HeapTrim &operator= (const HeapTrim &) = delete;

  // @events were just ingested.
  void note (gsize events);

private:
  static gboolean on_tick (gpointer self);

  GMainContext *context_;
  guint quiet_ms_;
  gsize burst_events_;
  gsize since_trim_ = 0;  // events ingested since the last trim
  gsize since_tick_ = 0;  // events ingested since the timer last looked
  GSource *timer_ = nullptr;
};
