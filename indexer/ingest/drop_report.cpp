// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/drop_report.h"

namespace indexer {

// The first drop of an episode warns at once; later ones add to unreported_ and arm a one-shot
// timer if none is pending. The timer or room() then prints and clears that count, and room() also
// closes the episode, so the next drop warns at once again.
DropReport::DropReport (GMainContext *context, guint interval_ms)
    : context_ (g_main_context_ref (context)), interval_ms_ (interval_ms)
{
}

DropReport::~DropReport ()
{
  // The source holds a bare pointer to this object, so it must not outlive it.
  cancel_timer ();
  g_main_context_unref (context_);
}

void
DropReport::dropped (const std::string &what, gsize waiting)
{
  total_++;
  episode_++;
  waiting_ = waiting;
  if (!in_episode_) {
    in_episode_ = true;
    last_report_us_ = g_get_monotonic_time ();
    g_warning ("Dropped %s: %" G_GSIZE_FORMAT " events already wait for volumes that are not "
               "open; further drops are counted and reported at most every %u s",
               what.c_str (), waiting, interval_ms_ / 1000);
    return;
  }
  unreported_++;
  last_dropped_ = what;
  if (timer_ != nullptr)
    return;
  // The next report is due an interval after the last one.
  gint64 since_ms = (g_get_monotonic_time () - last_report_us_) / 1000;
  // With an interval of 5000 ms and 1200 ms gone, the delay is 3800; the comparison keeps the
  // unsigned subtraction from wrapping.
  guint delay_ms = since_ms >= interval_ms_ ? 0 : interval_ms_ - static_cast<guint> (since_ms);
  timer_ = g_timeout_source_new (delay_ms);
  g_source_set_callback (timer_, on_timer, this, nullptr);
  g_source_attach (timer_, context_);
}

void
DropReport::room ()
{
  if (!in_episode_)
    return;
  cancel_timer ();
  // Must come before the reset below, because the message prints episode_.
  report_unreported ("the waiting events have room again");
  in_episode_ = false;
  episode_ = 0;
}

gboolean
DropReport::on_timer (gpointer data)
{
  auto *self = static_cast<DropReport *> (data);
  // Gives up only our reference; G_SOURCE_REMOVE destroys the source, and the null timer_ lets the
  // next drop arm another.
  g_source_unref (self->timer_);
  self->timer_ = nullptr;
  self->report_unreported ("still dropping");
  return G_SOURCE_REMOVE;
}

void
DropReport::report_unreported (const char *why)
{
  if (unreported_ == 0)
    return;
  g_warning ("Dropped %" G_GUINT64_FORMAT " more events for volumes that are not open (the "
             "last: %s), %" G_GUINT64_FORMAT " in this episode; %" G_GSIZE_FORMAT
             " events wait for their volumes; %s",
             unreported_, last_dropped_.c_str (), episode_, waiting_, why);
  unreported_ = 0;
  last_report_us_ = g_get_monotonic_time ();
}

void
DropReport::cancel_timer ()
{
  if (timer_ == nullptr)
    return;
  g_source_destroy (timer_);
  g_source_unref (timer_);
  timer_ = nullptr;
}

}  // namespace indexer
