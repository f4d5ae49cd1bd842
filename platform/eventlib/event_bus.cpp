// The transport of the event library: events travel as broadcast D-Bus
// signals on the system bus, so producers and consumers in different
// processes see each other's events, and a process sees its own.
//
// Wire format, interface "org.recindex.EventBus1", path
// "/org/recindex/EventBus1":
//   signal Events (ay batch)
//     events in send order, packed as event_wire.h describes; one signal
//     carries as many events as were queued together
//   signal Flush (t token)
//     sent by a process to its own unique name only
//
// The stand-in opens a connection of its own rather than GLib's shared one,
// whose lifetime belongs to the host. Its signal subscription is made on
// its own thread and main context, so callbacks run there and never in the
// host's default main context.
//
// Sends go through the bus's send queue (event_queue.cpp), whose sender
// thread is kept apart from the delivery thread so that a slow callback
// does not hold back what the process sends. Flush markers go through the
// same queue, so a marker still leaves after every event queued before it.
//
// Lock order: bus_lock, then the event state's lock (eventlib.cpp), then
// the send queue's lock.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "event_queue.h"
#include "event_wire.h"
#include "eventlib_private.h"

namespace eventlib {

namespace {

constexpr const gchar *BUS_INTERFACE = "org.recindex.EventBus1";
constexpr const gchar *BUS_PATH = "/org/recindex/EventBus1";
constexpr const gchar *EVENTS_SIGNAL = "Events";
constexpr const gchar *FLUSH_SIGNAL = "Flush";
constexpr const gchar *MATCH_RULE = "type='signal',interface='org.recindex.EventBus1'";

thread_local bool delivery_thread = false;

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
  // Only with a connection.
  std::unique_ptr<SendQueue> queue;
};

namespace {

GMutex bus_lock;
Bus *current_bus = nullptr;

// A batch from another process is input: a malformed one is dropped
// whole, so a subscriber never sees part of it.
void
deliver_batch (GVariant *parameters, const gchar *sender)
{
  GVariant *array = g_variant_get_child_value (parameters, 0);
  gsize size = 0;
  const guint8 *data = static_cast<const guint8 *> (g_variant_get_fixed_array (array, &size, 1));
  ParsedBatch parsed;
  std::string error;
  if (parse_batch (data, size, parsed, error)) {
    for (const EventView &view : parsed.events)
      deliver_event (view);
  } else {
    g_warning ("Dropped a malformed event batch from '%s': %s", sender, error.c_str ());
  }
  g_variant_unref (array);
}

void
on_signal (GDBusConnection *connection, const gchar *sender, const gchar *,
           const gchar *, const gchar *signal_name, GVariant *parameters, gpointer)
{
  if (g_strcmp0 (signal_name, EVENTS_SIGNAL) == 0) {
    if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ay)")))
      deliver_batch (parameters, sender);
    else
      g_warning ("Dropped an event batch of type '%s' from '%s'",
                 g_variant_get_type_string (parameters), sender);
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

// However long the queue, everything it accepted is sent and routed
// before the connection closes.
void
bus_destroy (Bus *bus)
{
  bus->queue.reset ();
  if (bus->connection != nullptr) {
    wait_until_routed (bus);
    g_dbus_connection_close_sync (bus->connection, nullptr, nullptr);
    g_object_unref (bus->connection);
  }
  g_main_context_unref (bus->context);
  g_mutex_clear (&bus->ready_lock);
  g_cond_clear (&bus->ready_cond);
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
  bus->connection = connect_to_system_bus ();
  bus->context = g_main_context_new ();
  if (bus->connection != nullptr)
    bus->queue = std::make_unique<SendQueue> (bus->connection);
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
  if (bus->queue == nullptr)
    return false;
  bus->queue->push_event (event);
  return true;
}

bool
bus_send_flush_marker (Bus *bus, guint64 token)
{
  if (bus->queue == nullptr)
    return false;
  bus->queue->push_flush_marker (token);
  return true;
}

bool
bus_queue_stats (Bus *bus, EventQueueStats *stats)
{
  if (bus->queue == nullptr)
    return false;
  bus->queue->stats (stats);
  return true;
}

void
bus_hold_sending (bool held)
{
  set_sending_held (held);
  g_mutex_lock (&bus_lock);
  if (current_bus != nullptr && current_bus->queue != nullptr)
    current_bus->queue->wake ();
  g_mutex_unlock (&bus_lock);
}

bool
on_delivery_thread ()
{
  return delivery_thread;
}

}  // namespace eventlib
