// SPDX-License-Identifier: LGPL-2.1-or-later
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
//   signal State (t first_seq, ay batch), method GetStates: stateful
//     events, event_state.h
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
// Lock order: docs/lock-order.md.
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "event_backlog.h"
#include "event_queue.h"
#include "event_state.h"
#include "event_wire.h"
#include "eventlib_private.h"
#include "util/glib_ptr.h"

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
  bool ready GUARDED_BY (ready_lock) = false;
  // Only with a connection.
  std::unique_ptr<SendQueue> queue;
  // Shared with the GDBus worker thread, which answers from it.
  std::shared_ptr<StateTable> states = std::make_shared<StateTable> ();
  std::unique_ptr<StateServer> state_server;
  // Held over numbering a stateful event and queueing it, so states leave
  // in the order of their numbers. Outside the table's lock: a send may
  // wait here for room while the worker thread answers from the table.
  GMutex state_send_lock;
  bool offers_states = false;
  // The collections not yet run on the delivery thread, destroyed (their
  // dropped callback called) when the bus closes first.
  GMutex collections_lock;
  std::vector<GSource *> collections GUARDED_BY (collections_lock);
  std::unique_ptr<Backlog> backlog;
  guint backlog_filter = 0;
};

namespace {

GMutex bus_lock;
Bus *current_bus GUARDED_BY (bus_lock) = nullptr;

// A batch from another process is input: a malformed one is dropped
// whole, so a subscriber never sees part of it.
// A batch of states numbers its events from origin.state_seq on.
void
deliver_batch (GVariant *array, EventOrigin origin)
{
  gsize size = 0;
  const guint8 *data = static_cast<const guint8 *> (g_variant_get_fixed_array (array, &size, 1));
  ParsedBatch parsed;
  std::string error;
  if (parse_batch (data, size, parsed, error)) {
    for (const EventView &view : parsed.events) {
      deliver_event (view, origin);
      if (origin.state_seq != 0)
        origin.state_seq++;
    }
  } else {
    g_warning ("Dropped a malformed event batch from '%s': %s", origin.sender, error.c_str ());
  }
}

void
deliver_events_signal (GVariant *parameters, const gchar *sender)
{
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ay)"))) {
    g_warning ("Dropped an event batch of type '%s' from '%s'",
               g_variant_get_type_string (parameters), sender);
    return;
  }
  GVariant *array = g_variant_get_child_value (parameters, 0);
  deliver_batch (array, { sender, 0 });
  g_variant_unref (array);
}

// Numbered from 1: a state numbered 0 would pass for a plain event.
void
deliver_state_signal (GVariant *parameters, const gchar *sender)
{
  guint64 seq = 0;
  if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(tay)")))
    g_variant_get_child (parameters, 0, "t", &seq);
  if (seq == 0) {
    g_warning ("Dropped a state of type '%s' from '%s'", g_variant_get_type_string (parameters),
               sender);
    return;
  }
  GVariant *array = g_variant_get_child_value (parameters, 1);
  deliver_batch (array, { sender, seq });
  g_variant_unref (array);
}

void
on_signal (GDBusConnection *connection, const gchar *sender, const gchar *, const gchar *,
           const gchar *signal_name, GVariant *parameters, gpointer backlog)
{
  if (g_strcmp0 (signal_name, EVENTS_SIGNAL) == 0) {
    deliver_events_signal (parameters, sender);
    static_cast<Backlog *> (backlog)->delivered (parameters);
    return;
  }
  if (g_strcmp0 (signal_name, STATE_SIGNAL) == 0) {
    deliver_state_signal (parameters, sender);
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
  // The callback first: every batch the filter counts once the rule is
  // in is delivered, so the backlog's count comes back down.
  bus->subscription = g_dbus_connection_signal_subscribe (
      bus->connection, nullptr, BUS_INTERFACE, nullptr, BUS_PATH, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, bus->backlog.get (), nullptr);
  GError *raw = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "AddMatch", g_variant_new ("(s)", MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &raw);
  if (reply == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not add the event match rule: %s", error->message);
  } else {
    g_variant_unref (reply);
  }
}

// The delivery thread has stopped: what it did not run is dropped, each
// collection's dropped callback called once, by its source's destroy.
void
drop_collections (Bus *bus)
{
  mutex_lock (&bus->collections_lock);
  std::vector<GSource *> left;
  left.swap (bus->collections);
  mutex_unlock (&bus->collections_lock);
  for (GSource *source : left) {
    g_source_destroy (source);
    g_source_unref (source);
  }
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
    bus->state_server.reset ();
    g_dbus_connection_close_sync (bus->connection, nullptr, nullptr);
    // Closed: the worker runs the filter no more.
    g_dbus_connection_remove_filter (bus->connection, bus->backlog_filter);
    g_object_unref (bus->connection);
  }
  drop_collections (bus);
  g_main_context_unref (bus->context);
  g_mutex_clear (&bus->ready_lock);
  g_cond_clear (&bus->ready_cond);
  g_mutex_clear (&bus->state_send_lock);
  g_mutex_clear (&bus->collections_lock);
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
  mutex_lock (&bus->ready_lock);
  bus->ready = true;
  g_cond_signal (&bus->ready_cond);
  mutex_unlock (&bus->ready_lock);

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
  GError *raw = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (address == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not find the system bus: %s", error->message);
    return nullptr;
  }
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address,
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (connection == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not connect to the system bus at '%s': %s", address, error->message);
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
  g_mutex_init (&bus->state_send_lock);
  g_mutex_init (&bus->collections_lock);
  bus->connection = connect_to_system_bus ();
  bus->context = g_main_context_new ();
  if (bus->connection != nullptr) {
    bus->state_server = std::make_unique<StateServer> (bus->connection, bus->states);
    bus->queue = std::make_unique<SendQueue> (bus->connection);
    bus->backlog = std::make_unique<Backlog> (bus->context);
    bus->backlog_filter = g_dbus_connection_add_filter (bus->connection, Backlog::filter,
                                                        bus->backlog.get (), nullptr);
  }
  bus->thread = g_thread_new ("event-delivery", delivery_thread_main, bus);
  mutex_lock (&bus->ready_lock);
  while (!bus->ready)
    g_cond_wait (&bus->ready_cond, &bus->ready_lock);
  mutex_unlock (&bus->ready_lock);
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
  mutex_lock (&bus_lock);
  if (current_bus == nullptr)
    current_bus = bus_open ();
  else
    current_bus->refs++;
  Bus *bus = current_bus;
  mutex_unlock (&bus_lock);
  return bus;
}

Bus *
bus_acquire_existing ()
{
  mutex_lock (&bus_lock);
  Bus *bus = current_bus;
  if (bus != nullptr)
    bus->refs++;
  mutex_unlock (&bus_lock);
  return bus;
}

// The thread is joined outside bus_lock: a callback still running on it
// may itself be opening or releasing the bus.
void
bus_release (Bus *bus)
{
  if (bus == nullptr)
    return;
  mutex_lock (&bus_lock);
  bool last = --bus->refs == 0;
  if (last && current_bus == bus)
    current_bus = nullptr;
  mutex_unlock (&bus_lock);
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
bus_send_state_event (Bus *bus, const _Event &event, const std::string &instance)
{
  if (bus->queue == nullptr)
    return false;
  mutex_lock (&bus->state_send_lock);
  guint64 seq = bus->states->record (event.state_declaration, instance, event);
  if (seq != 0)
    bus->queue->push_state_event (event, seq);
  else
    bus->queue->push_event (event);
  mutex_unlock (&bus->state_send_lock);
  return true;
}

void
bus_forget_states (Bus *bus, gint declaration)
{
  bus->states->forget (declaration);
}

bool
bus_offer_states (Bus *bus)
{
  if (bus->connection == nullptr)
    return false;
  mutex_lock (&bus->state_send_lock);
  if (!bus->offers_states)
    bus->offers_states = state_offer (bus->connection);
  bool offered = bus->offers_states;
  mutex_unlock (&bus->state_send_lock);
  return offered;
}

namespace {

struct Collection {
  Bus *bus;
  void (*collected) (std::vector<ProducerStates> &&states, gpointer data);
  void (*dropped) (gpointer data);
  gpointer data;
  bool ran = false;
};

gboolean
run_collection (gpointer user_data)
{
  auto *c = static_cast<Collection *> (user_data);
  Bus *bus = c->bus;
  GSource *self = g_main_current_source ();
  mutex_lock (&bus->collections_lock);
  auto found = std::find (bus->collections.begin (), bus->collections.end (), self);
  bool listed = found != bus->collections.end ();
  if (listed)
    bus->collections.erase (found);
  mutex_unlock (&bus->collections_lock);
  std::vector<ProducerStates> states;
  if (bus->connection != nullptr)
    states = state_collect (bus->connection, *bus->states);
  c->ran = true;
  c->collected (std::move (states), c->data);
  if (listed)
    g_source_unref (self);
  return G_SOURCE_REMOVE;
}

void
end_collection (gpointer user_data)
{
  auto *c = static_cast<Collection *> (user_data);
  if (!c->ran)
    c->dropped (c->data);
  delete c;
}

}  // namespace

void
bus_collect_states (Bus *bus,
                    void (*collected) (std::vector<ProducerStates> &&states, gpointer data),
                    void (*dropped) (gpointer data), gpointer data)
{
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, run_collection, new Collection{ bus, collected, dropped, data },
                         end_collection);
  mutex_lock (&bus->collections_lock);
  bus->collections.push_back (source);
  mutex_unlock (&bus->collections_lock);
  g_source_attach (source, bus->context);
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
  mutex_lock (&bus_lock);
  if (current_bus != nullptr && current_bus->queue != nullptr)
    current_bus->queue->wake ();
  mutex_unlock (&bus_lock);
}

bool
on_delivery_thread ()
{
  return delivery_thread;
}

}  // namespace eventlib
