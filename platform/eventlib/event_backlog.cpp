// SPDX-License-Identifier: LGPL-2.1-or-later
#include "event_backlog.h"

#include "util/glib_ptr.h"

namespace eventlib {

namespace {

// Keeps the event batches that wait for the delivery thread within a byte bound. filter() sees
// messages on GDBus's worker thread and asks admit(), which adds a batch's body size to
// waiting_bytes_ or has it dropped; delivered() takes the size off again once the callbacks have
// run. The worker only counts drops: an idle source on context_ logs them in on_report(). One
// mutex guards the state both threads share.
constexpr const gchar *BUS_INTERFACE = "org.recindex.EventBus1";
constexpr const gchar *BUS_PATH = "/org/recindex/EventBus1";
constexpr const gchar *EVENTS_SIGNAL = "Events";

constexpr gint64 REPORT_INTERVAL_US = 5 * G_USEC_PER_SEC;

bool
is_event_batch (GDBusMessage *message)
{
  // Has to match the signals after which on_signal() calls delivered(): a batch counted but never
  // taken off would hold its share of the bound for good.
  return g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_SIGNAL
         && g_strcmp0 (g_dbus_message_get_member (message), EVENTS_SIGNAL) == 0
         && g_strcmp0 (g_dbus_message_get_interface (message), BUS_INTERFACE) == 0
         && g_strcmp0 (g_dbus_message_get_path (message), BUS_PATH) == 0;
}

gsize
body_bytes (GDBusMessage *message)
{
  GVariant *body = g_dbus_message_get_body (message);
  return body != nullptr ? g_variant_get_size (body) : 0;
}

}  // namespace

Backlog::Backlog (GMainContext *context) : context_ (g_main_context_ref (context))
{
  g_mutex_init (&lock_);
}

Backlog::~Backlog ()
{
  if (report_ != nullptr) {
    g_source_destroy (report_);
    g_source_unref (report_);
  }
  g_mutex_clear (&lock_);
  g_main_context_unref (context_);
}

GDBusMessage *
Backlog::filter (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
{
  if (!incoming || !is_event_batch (message))
    return message;
  if (static_cast<Backlog *> (self)->admit (body_bytes (message)))
    return message;
  // The filter owns the message it is given, so one that is not passed on has to be released here.
  g_object_unref (message);
  return nullptr;
}

bool
Backlog::admit (gsize bytes)
{
  mutex_lock (&lock_);
  // The end of an episode is noticed when the next batch arrives, not in delivered(). With 120 MiB
  // waiting, a 10 MiB batch is dropped, and so is every later one until 64 MiB or less wait.
  if (dropping_ && waiting_bytes_ <= RESUME_BYTES) {
    dropping_ = false;
    ended_ = true;
    schedule_report_locked ();
  }
  // One batch larger than the bound still passes alone.
  bool room = !dropping_ && (waiting_bytes_ == 0 || waiting_bytes_ + bytes <= BOUND_BYTES);
  if (room) {
    waiting_bytes_ += bytes;
  } else {
    if (!dropping_) {
      dropping_ = true;
      dropped_batches_ = 0;
      dropped_bytes_ = 0;
      reported_batches_ = 0;
      last_report_us_ = 0;
    }
    dropped_batches_++;
    dropped_bytes_ += bytes;
    if (g_get_monotonic_time () - last_report_us_ >= REPORT_INTERVAL_US)
      schedule_report_locked ();
  }
  mutex_unlock (&lock_);
  return room;
}

void
Backlog::delivered (GVariant *parameters)
{
  gsize bytes = g_variant_get_size (parameters);
  mutex_lock (&lock_);
  // Clamped at 0, because an unsigned wrap would leave a huge count and start dropping batches
  // with nothing waiting.
  waiting_bytes_ = waiting_bytes_ > bytes ? waiting_bytes_ - bytes : 0;
  mutex_unlock (&lock_);
}

void
Backlog::schedule_report_locked ()
{
  if (report_ != nullptr)
    return;
  last_report_us_ = g_get_monotonic_time ();
  report_ = g_idle_source_new ();
  g_source_set_callback (report_, on_report, this, nullptr);
  g_source_attach (report_, context_);
}

gboolean
Backlog::on_report (gpointer data)
{
  auto *self = static_cast<Backlog *> (data);
  mutex_lock (&self->lock_);
  // The context still holds the running source; giving up this reference and clearing the pointer
  // lets schedule_report_locked() make the next one.
  g_source_unref (self->report_);
  self->report_ = nullptr;
  guint64 batches = self->dropped_batches_;
  guint64 bytes = self->dropped_bytes_;
  guint64 before = self->reported_batches_;
  bool ended = self->ended_;
  self->reported_batches_ = batches;
  self->ended_ = false;
  // Unlocked before logging, since a slow log handler would otherwise hold up the worker in
  // admit().
  mutex_unlock (&self->lock_);
  if (batches == before && !ended)
    return G_SOURCE_REMOVE;
  const char *tail = ended         ? "; the event callbacks have caught up"
                     : before == 0 ? "; further drops are counted and reported at most every 5 s"
                                   : "";
  if (before == 0)
    g_warning ("Dropped %" G_GUINT64_FORMAT " event batches (%" G_GUINT64_FORMAT " bytes) from "
               "the bus: they came while %" G_GSIZE_FORMAT " bytes of earlier ones waited for "
               "this process's event callbacks%s",
               batches, bytes, BOUND_BYTES, tail);
  else
    g_warning ("Dropped %" G_GUINT64_FORMAT " event batches (%" G_GUINT64_FORMAT " bytes) from "
               "the bus in this episode%s",
               batches, bytes, tail);
  return G_SOURCE_REMOVE;
}

}  // namespace eventlib
