// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/when_quiet.h"

namespace indexer {

// Counts ingested events and, past a threshold, starts one repeating timer that runs the work at
// the first tick with no new events since the previous one.
WhenQuiet::WhenQuiet (GMainContext *context, guint quiet_ms, gsize after_events,
                      std::function<void (gsize events)> work)
    : context_ (g_main_context_ref (context)), quiet_ms_ (quiet_ms), after_events_ (after_events),
      work_ (std::move (work))
{
}

WhenQuiet::~WhenQuiet ()
{
  if (timer_ != nullptr) {
    g_source_destroy (timer_);
    g_source_unref (timer_);
  }
  g_main_context_unref (context_);
}

void
WhenQuiet::note (gsize events)
{
  if (events == 0)
    return;
  since_work_ += events;
  since_tick_ += events;
  // One timer per burst, not one wake-up per batch.
  if (timer_ != nullptr || since_work_ < after_events_)
    return;
  timer_ = g_timeout_source_new (quiet_ms_);
  g_source_set_callback (timer_, on_tick, this, nullptr);
  g_source_attach (timer_, context_);
}

gboolean
WhenQuiet::on_tick (gpointer data)
{
  auto *self = static_cast<WhenQuiet *> (data);
  // The note() that starts the timer leaves this above zero, so the first tick only clears it.
  // With quiet_ms 1000 and no further events, the work runs at about 2000 ms.
  if (self->since_tick_ > 0) {
    self->since_tick_ = 0;
    return G_SOURCE_CONTINUE;  // still busy: look again later
  }
  const gsize events = self->since_work_;
  // The count and the timer are reset before the work runs, so a note() made from within it starts
  // a fresh burst.
  self->since_work_ = 0;
  g_source_unref (self->timer_);
  self->timer_ = nullptr;
  self->work_ (events);
  return G_SOURCE_REMOVE;
}

}  // namespace indexer
