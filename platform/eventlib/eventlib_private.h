/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the event library's files share inside: the event record and the
// process-wide bus that carries events between processes.
#pragma once

#include <glib.h>

#include <deque>
#include <string>
#include <vector>

#include "eventlib.h"
#include "eventlib_control.h"

struct EventValue {
  std::string key;
  std::string value;
};

// A deque keeps every value where it is when later keys are added, so the
// text event_get_value() hands out stays valid until that key is set again.
struct _Event {
  std::deque<EventValue> values;
  bool has_user_data = false;
  std::string user_data;
  std::string producer;
  // Set by event_producer_prepare_event() from a stateful declaration:
  // its id and the key that names the instance. Never on the wire.
  gint state_declaration = 0;
  std::string state_key;
};

namespace eventlib {

// One connection, one delivery thread and one D-Bus subscription per
// process, shared by the live producers, consumers and recorders: opened
// with the first of them, closed (thread joined) with the last.
struct Bus;

Bus *bus_acquire ();
// The open bus with one more reference, or nullptr when none is open.
Bus *bus_acquire_existing ();
void bus_release (Bus *bus);

// Both only queue the message for the bus's sender thread and return
// false when the bus has no connection. Messages leave in queue order.
// A send waits while the queue is at its bound (event_queue.cpp says
// which threads never wait).
bool bus_send_event (Bus *bus, const _Event &event);
// A marker addressed to this process only; it arrives after every event
// the process queued before it, because the queue and one connection's
// messages both keep their order. A marker that cannot be sent is
// delivered at once, so no flush waits for it.
bool bus_send_flush_marker (Bus *bus, guint64 token);
// Returns: false when the bus has no connection (and so no queue).
bool bus_queue_stats (Bus *bus, EventQueueStats *stats);
// Holds or releases the sender thread of this process's bus, now and of
// any bus opened later.
void bus_hold_sending (bool held);

// Keeps @event as the state of @instance and queues it numbered, so
// subscriptions made later receive it first (event_state.h). Returns
// false when the bus has no connection.
bool bus_send_state_event (Bus *bus, const _Event &event, const std::string &instance);
// Forgets the states of @declaration, whose producer is being freed.
void bus_forget_states (Bus *bus, gint declaration);
// Lets other processes find this one's states. Returns false when the bus
// has no connection or refused.
bool bus_offer_states (Bus *bus);

struct ProducerStates;
// Runs @collected on the delivery thread, after the events already
// waiting there, with the states of every process on the bus (none when
// the bus has no connection). @dropped runs instead when the bus closes
// first. Either is called exactly once.
void bus_collect_states (Bus *bus,
                         void (*collected) (std::vector<ProducerStates> &&states, gpointer data),
                         void (*dropped) (gpointer data), gpointer data);

bool on_delivery_thread ();

struct EventView;
// Where a delivered event comes from: the sending connection's unique
// name and, for a stateful event, its number in that process (0 for a
// plain event).
struct EventOrigin {
  const gchar *sender = nullptr;
  guint64 state_seq = 0;
};
// Called on the delivery thread for each event seen on the bus and for
// each of this process's flush markers.
void deliver_event (const EventView &event, const EventOrigin &origin = {});
void deliver_flush_marker (guint64 token);

}  // namespace eventlib
