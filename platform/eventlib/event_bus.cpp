// The transport of the event library: every event is a broadcast D-Bus
// signal on the system bus, so producers and consumers in different
// processes see each other's events, and a process sees its own.
//
// Wire format, interface "org.recindex.EventBus1", path
// "/org/recindex/EventBus1":
//   signal Event (a(ss) values, b has_user_data, s user_data, s producer)
//     the key/value pairs in the event's order (fixed values first)
//   signal Flush (t token)
//     sent by a process to its own unique name only
//
// The stand-in opens a connection of its own rather than GLib's shared one,
// whose lifetime belongs to the host. Its signal subscription is made on
// its own thread and main context, so callbacks run there and never in the
// host's default main context.
//
// Building and emitting a message costs around a hundred microseconds, too
// much for a producer that must never wait for its events. A send only
// packs the event into one text and queues it; a sender thread of the bus
// builds and emits the messages in queue order. Flush markers go through
// the same queue, so a marker still leaves after every event queued before
// it. The sender is kept apart from the delivery thread so that a slow
// callback does not hold back what the process sends.
//
// Lock order: bus_lock, then the event state's lock (eventlib.cpp), then
// a bus's send_lock.
#include <errno.h>
#include <gio/gio.h>
#include <sched.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "eventlib_private.h"

namespace eventlib {

namespace {

constexpr const gchar *BUS_INTERFACE = "org.recindex.EventBus1";
constexpr const gchar *BUS_PATH = "/org/recindex/EventBus1";
constexpr const gchar *EVENT_SIGNAL = "Event";
constexpr const gchar *FLUSH_SIGNAL = "Flush";
constexpr const gchar *EVENT_SIGNATURE = "(a(ss)bss)";
constexpr const gchar *MATCH_RULE = "type='signal',interface='org.recindex.EventBus1'";

thread_local bool delivery_thread = false;

// One queued message. An event's texts are packed into one buffer, NUL
// after each: key, value, ..., user data, producer; so queueing costs a
// single allocation however many keys the event has.
struct Outgoing {
  guint64 flush_token = 0;  // a flush marker when non-zero
  guint n_values = 0;
  bool has_user_data = false;
  std::string texts;
};

}  // namespace

struct Bus {
  gint refs = 1;
  GDBusConnection *connection = nullptr;
  GMainContext *context = nullptr;
  // Checked between iterations rather than a GMainLoop, whose quit is
  // lost when it comes before the loop has started running.
  gint stopping = 0;
  GThread *thread = nullptr;
  guint subscription = 0;
  // Set when the last reference went away on the delivery thread itself,
  // which cannot join itself: the thread then cleans up on its way out.
  bool cleans_up_itself = false;
  GMutex ready_lock;
  GCond ready_cond;
  bool ready = false;

  // The send queue. The sender swaps the whole queue out, so the lock is
  // held only for a push or a swap, never while a message is built.
  GThread *sender = nullptr;
  GMutex send_lock;
  GCond send_cond;
  std::vector<Outgoing> queued;
  bool sender_idle = false;
  bool sender_stopping = false;
};

namespace {

GMutex bus_lock;
Bus *current_bus = nullptr;

_Event
event_from_variant (GVariant *parameters)
{
  _Event event;
  GVariantIter *pairs = nullptr;
  gboolean has_user_data = FALSE;
  const gchar *user_data = nullptr;
  const gchar *producer = nullptr;
  g_variant_get (parameters, "(a(ss)b&s&s)", &pairs, &has_user_data, &user_data, &producer);
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next (pairs, "(&s&s)", &key, &value))
    event.values.push_back ({ key, value });
  g_variant_iter_free (pairs);
  event.has_user_data = has_user_data;
  if (has_user_data)
    event.user_data = user_data;
  event.producer = producer;
  return event;
}

Outgoing
pack_event (const _Event &event)
{
  gsize size = event.user_data.size () + event.producer.size () + 2;
  for (const EventValue &v : event.values)
    size += v.key.size () + v.value.size () + 2;
  Outgoing out;
  out.n_values = event.values.size ();
  out.has_user_data = event.has_user_data;
  out.texts.reserve (size);
  for (const EventValue &v : event.values) {
    out.texts.append (v.key.c_str (), v.key.size () + 1);
    out.texts.append (v.value.c_str (), v.value.size () + 1);
  }
  out.texts.append (event.user_data.c_str (), event.user_data.size () + 1);
  out.texts.append (event.producer.c_str (), event.producer.size () + 1);
  return out;
}

// Returns the text at @at and moves @at past it.
const gchar *
next_text (const gchar *&at)
{
  const gchar *text = at;
  at += strlen (text) + 1;
  return text;
}

GVariant *
packed_event_to_variant (const Outgoing &out)
{
  const gchar *at = out.texts.c_str ();
  GVariantBuilder pairs;
  g_variant_builder_init (&pairs, G_VARIANT_TYPE ("a(ss)"));
  for (guint i = 0; i < out.n_values; i++) {
    const gchar *key = next_text (at);
    const gchar *value = next_text (at);
    g_variant_builder_add (&pairs, "(ss)", key, value);
  }
  const gchar *user_data = next_text (at);
  const gchar *producer = next_text (at);
  return g_variant_new ("(a(ss)bss)", &pairs, out.has_user_data ? TRUE : FALSE, user_data,
                        producer);
}

void
on_signal (GDBusConnection *connection, const gchar *sender, const gchar *,
           const gchar *, const gchar *signal_name, GVariant *parameters, gpointer)
{
  if (g_strcmp0 (signal_name, EVENT_SIGNAL) == 0) {
    if (g_variant_is_of_type (parameters, G_VARIANT_TYPE (EVENT_SIGNATURE)))
      deliver_event (event_from_variant (parameters));
    return;
  }
  if (g_strcmp0 (signal_name, FLUSH_SIGNAL) == 0
      && g_strcmp0 (sender, g_dbus_connection_get_unique_name (connection)) == 0
      && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(t)"))) {
    guint64 token = 0;
    g_variant_get (parameters, "(t)", &token);
    deliver_flush_marker (token);
  }
}

// The match rule is added synchronously, so once the bus is open the
// daemon already routes every later event to this process.
void
subscribe_on_delivery_thread (Bus *bus)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "AddMatch", g_variant_new ("(s)", MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (reply == nullptr) {
    g_warning ("Could not add the event match rule: %s", error->message);
    g_error_free (error);
  } else {
    g_variant_unref (reply);
  }
  bus->subscription = g_dbus_connection_signal_subscribe (
      bus->connection, nullptr, BUS_INTERFACE, nullptr, BUS_PATH, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, nullptr, nullptr);
}

void
emit_event (Bus *bus, const Outgoing &out)
{
  GError *error = nullptr;
  if (!g_dbus_connection_emit_signal (bus->connection, nullptr, BUS_PATH, BUS_INTERFACE,
                                      EVENT_SIGNAL, packed_event_to_variant (out), &error)) {
    g_warning ("Could not send event: %s", error->message);
    g_error_free (error);
  }
}

// A marker that cannot leave would never arrive; its flush is let go
// rather than left waiting for its time-out.
void
emit_flush_marker (Bus *bus, guint64 token)
{
  GError *error = nullptr;
  if (!g_dbus_connection_emit_signal (bus->connection,
                                      g_dbus_connection_get_unique_name (bus->connection),
                                      BUS_PATH, BUS_INTERFACE, FLUSH_SIGNAL,
                                      g_variant_new ("(t)", token), &error)) {
    g_warning ("Could not send flush marker: %s", error->message);
    g_error_free (error);
    deliver_flush_marker (token);
  }
}

void
emit (Bus *bus, const Outgoing &out)
{
  if (out.flush_token != 0)
    emit_flush_marker (bus, out.flush_token);
  else
    emit_event (bus, out);
}

// A woken thread normally preempts the one that woke it when they share
// a processor, and the producer would then wait for the whole emission
// after all. A batch thread never preempts on wake-up; it runs at the
// next tick or on an idle processor, which is all an event needs.
void
stop_preempting_senders ()
{
  struct sched_param param = {};
  if (sched_setscheduler (0, SCHED_BATCH, &param) != 0)
    g_info ("The event sender keeps its scheduling: %s", g_strerror (errno));
}

// Leaves only when asked to stop and the queue is empty, so everything
// queued before the bus closes is sent.
gpointer
sender_thread_main (gpointer data)
{
  Bus *bus = static_cast<Bus *> (data);
  stop_preempting_senders ();
  std::vector<Outgoing> batch;
  g_mutex_lock (&bus->send_lock);
  for (;;) {
    while (bus->queued.empty () && !bus->sender_stopping) {
      bus->sender_idle = true;
      g_cond_wait (&bus->send_cond, &bus->send_lock);
    }
    bus->sender_idle = false;
    if (bus->queued.empty ())
      break;
    std::swap (batch, bus->queued);
    g_mutex_unlock (&bus->send_lock);
    for (const Outgoing &out : batch)
      emit (bus, out);
    batch.clear ();
    g_mutex_lock (&bus->send_lock);
  }
  g_mutex_unlock (&bus->send_lock);
  return nullptr;
}

// The condition is signalled outside the lock, and only when the sender
// sleeps, so a burst of sends wakes it once.
void
enqueue (Bus *bus, Outgoing &&out)
{
  g_mutex_lock (&bus->send_lock);
  bus->queued.push_back (std::move (out));
  bool wake = bus->sender_idle;
  bus->sender_idle = false;
  g_mutex_unlock (&bus->send_lock);
  if (wake)
    g_cond_signal (&bus->send_cond);
}

void
stop_sender (Bus *bus)
{
  g_mutex_lock (&bus->send_lock);
  bus->sender_stopping = true;
  g_cond_signal (&bus->send_cond);
  g_mutex_unlock (&bus->send_lock);
  g_thread_join (bus->sender);
  bus->sender = nullptr;
}

// Having written the messages is not enough: a connection closed while
// the daemon has not yet read them, and while our own signals wait unread
// on our side, can lose the last ones. The daemon handles one connection's
// messages in order, so its reply to this call means everything sent
// before it has been routed. Its failure only means the bus is gone.
void
wait_until_routed (Bus *bus)
{
  GVariant *reply = g_dbus_connection_call_sync (
      bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RemoveMatch", g_variant_new ("(s)", MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
}

void
bus_destroy (Bus *bus)
{
  if (bus->sender != nullptr)
    stop_sender (bus);
  if (bus->connection != nullptr) {
    // Events sent just before the last user went away still leave.
    wait_until_routed (bus);
    g_dbus_connection_close_sync (bus->connection, nullptr, nullptr);
    g_object_unref (bus->connection);
  }
  g_main_context_unref (bus->context);
  g_mutex_clear (&bus->ready_lock);
  g_cond_clear (&bus->ready_cond);
  g_mutex_clear (&bus->send_lock);
  g_cond_clear (&bus->send_cond);
  delete bus;
}

gpointer
delivery_thread_main (gpointer data)
{
  Bus *bus = static_cast<Bus *> (data);
  delivery_thread = true;
  g_main_context_push_thread_default (bus->context);
  if (bus->connection != nullptr)
    subscribe_on_delivery_thread (bus);
  g_mutex_lock (&bus->ready_lock);
  bus->ready = true;
  g_cond_signal (&bus->ready_cond);
  g_mutex_unlock (&bus->ready_lock);

  while (!g_atomic_int_get (&bus->stopping))
    g_main_context_iteration (bus->context, TRUE);

  if (bus->subscription != 0)
    g_dbus_connection_signal_unsubscribe (bus->connection, bus->subscription);
  g_main_context_pop_thread_default (bus->context);
  if (bus->cleans_up_itself)
    bus_destroy (bus);
  return nullptr;
}

GDBusConnection *
connect_to_system_bus ()
{
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_warning ("Could not find the system bus: %s", error->message);
    g_error_free (error);
    return nullptr;
  }
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address,
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_warning ("Could not connect to the system bus at '%s': %s", address, error->message);
    g_error_free (error);
  }
  g_free (address);
  return connection;
}

Bus *
bus_open ()
{
  Bus *bus = new Bus;
  g_mutex_init (&bus->ready_lock);
  g_cond_init (&bus->ready_cond);
  g_mutex_init (&bus->send_lock);
  g_cond_init (&bus->send_cond);
  bus->connection = connect_to_system_bus ();
  bus->context = g_main_context_new ();
  if (bus->connection != nullptr)
    bus->sender = g_thread_new ("event-sender", sender_thread_main, bus);
  bus->thread = g_thread_new ("event-delivery", delivery_thread_main, bus);
  g_mutex_lock (&bus->ready_lock);
  while (!bus->ready)
    g_cond_wait (&bus->ready_cond, &bus->ready_lock);
  g_mutex_unlock (&bus->ready_lock);
  return bus;
}

void
bus_close (Bus *bus)
{
  if (delivery_thread) {
    bus->cleans_up_itself = true;
    g_thread_unref (bus->thread);
    g_atomic_int_set (&bus->stopping, 1);
    return;
  }
  g_atomic_int_set (&bus->stopping, 1);
  g_main_context_wakeup (bus->context);
  g_thread_join (bus->thread);
  bus_destroy (bus);
}

}  // namespace

Bus *
bus_acquire ()
{
  g_mutex_lock (&bus_lock);
  if (current_bus == nullptr)
    current_bus = bus_open ();
  else
    current_bus->refs++;
  Bus *bus = current_bus;
  g_mutex_unlock (&bus_lock);
  return bus;
}

Bus *
bus_acquire_existing ()
{
  g_mutex_lock (&bus_lock);
  Bus *bus = current_bus;
  if (bus != nullptr)
    bus->refs++;
  g_mutex_unlock (&bus_lock);
  return bus;
}

// The thread is joined outside bus_lock: a callback still running on it
// may itself be opening or releasing the bus.
void
bus_release (Bus *bus)
{
  if (bus == nullptr)
    return;
  g_mutex_lock (&bus_lock);
  bool last = --bus->refs == 0;
  if (last && current_bus == bus)
    current_bus = nullptr;
  g_mutex_unlock (&bus_lock);
  if (last)
    bus_close (bus);
}

bool
bus_send_event (Bus *bus, const _Event &event)
{
  if (bus->connection == nullptr)
    return false;
  enqueue (bus, pack_event (event));
  return true;
}

bool
bus_send_flush_marker (Bus *bus, guint64 token)
{
  if (bus->connection == nullptr)
    return false;
  Outgoing marker;
  marker.flush_token = token;
  enqueue (bus, std::move (marker));
  return true;
}

bool
on_delivery_thread ()
{
  return delivery_thread;
}

}  // namespace eventlib
