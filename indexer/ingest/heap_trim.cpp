// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/heap_trim.h"

#include <malloc.h>

// Counts ingested events and, once a burst is reached, polls with a repeating timer until a whole
// interval passes without new ones, then trims the heap and drops the timer.
HeapTrim::HeapTrim (GMainContext *context, guint quiet_ms, gsize burst_events)
    : context_ (g_main_context_ref (context)), quiet_ms_ (quiet_ms), burst_events_ (burst_events)
{
}

HeapTrim::~HeapTrim ()
{
  // Destroying the source keeps on_tick from running on a dead object.
  if (timer_ != nullptr) {
    g_source_destroy (timer_);
    g_source_unref (timer_);
  }
  g_main_context_unref (context_);
}

void
HeapTrim::note (gsize events)
{
  if (events == 0)
    return;
  since_trim_ += events;
  since_tick_ += events;
  // One timer per burst, not one wake-up per batch.
  if (timer_ != nullptr || since_trim_ < burst_events_)
    return;
  timer_ = g_timeout_source_new (quiet_ms_);
  g_source_set_callback (timer_, on_tick, this, nullptr);
  g_source_attach (timer_, context_);
}

gboolean
HeapTrim::on_tick (gpointer data)
{
  auto *self = static_cast<HeapTrim *> (data);
  // The first tick still sees the burst itself, so with 1000 ms the trim comes about 2000 ms after
  // the start at the earliest.
  if (self->since_tick_ > 0) {
    self->since_tick_ = 0;
    return G_SOURCE_CONTINUE;  // still busy: look again later
  }
  malloc_trim (0);
  g_debug ("Returned the free heap after ingesting %" G_GSIZE_FORMAT " events",
           self->since_trim_);
  self->since_trim_ = 0;
  g_source_unref (self->timer_);
  self->timer_ = nullptr;
  return G_SOURCE_REMOVE;
}
