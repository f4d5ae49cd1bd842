/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Stateful events: the producer side keeps the last event of each instance
// of its stateful declarations and answers "GetStates" with them; the
// subscriber side collects every stateful process's states for a new
// subscription (eventlib_control.h tells the rules).
//
// Wire format, at /org/recindex/EventBus1:
//   signal org.recindex.EventBus1.State (t first_seq, ay batch)
//     stateful events (batch as event_wire.h) numbered by their process
//     from first_seq on, one after another
//   method org.recindex.EventState1.GetStates () -> (t seq, ay batch)
//     every kept state of the process, in sequence order, and the last
//     sequence number it handed out
// A process that keeps states owns the name "org.recindex.EventState1.c"
// followed by its unique name without the colon, dots made underscores,
// so a subscriber finds every such process with one ListNames.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "eventlib_private.h"
#include "util/thread_safety.h"

namespace eventlib {

// Set on the key whose value names the state's instance; a fixed-value
// key makes one instance per declaration.
constexpr const gchar *STATE_INSTANCE_TAG = "state-instance";
constexpr const gchar *STATE_SIGNAL = "State";

// The last event of each instance of this process's stateful declarations.
// Its lock is the innermost of the event library: the GDBus worker thread
// takes it to answer "GetStates", so nothing that waits for the bus runs
// under it.
class StateTable {
public:
  // Instances kept per process at most: a producer inventing instance
  // values cannot grow the table, nor each reply, without bound.
  static constexpr gsize MAX_INSTANCES = 1024;

  StateTable ();
  ~StateTable ();
  StateTable (const StateTable &) = delete;
  StateTable &operator= (const StateTable &) = delete;

  // Keeps @event as the state of (@declaration, @instance) and returns
  // its sequence number, or 0 when the table is full and the event is not
  // kept (it then leaves as a plain event).
  guint64 record (gint declaration, const std::string &instance, const _Event &event);
  // Forgets the states of @declaration: its producer is gone.
  void forget (gint declaration);
  // Packs every kept state in sequence order into @batch (with its
  // version byte) and returns the last sequence number handed out.
  guint64 snapshot (std::string &batch);

private:
  struct Kept {
    gint declaration;
    std::string instance;
    guint64 seq;
    _Event event;
  };

  GMutex lock_;
  std::vector<Kept> kept_ GUARDED_BY (lock_);
  guint64 last_seq_ GUARDED_BY (lock_) = 0;
  bool warned_full_ GUARDED_BY (lock_) = false;
};

// The states one process gave: its unique name, the sequence number the
// snapshot was taken at, and its events in sequence order.
struct ProducerStates {
  std::string sender;
  guint64 seq = 0;
  std::vector<_Event> events;
};

// The name under which the process owning @connection offers its states.
std::string state_owner_name (GDBusConnection *connection);

// Answers "GetStates" from a table, on a thread of its own, so a reply
// never waits for this process's delivery thread or callbacks. A filter
// on the GDBus worker thread takes the requests; at most MAX_WAITING wait
// for an answer and each answer is written out before the next is made,
// so a flood of requests whose answers are never read holds at most that
// many requests and one answer. Requests past the bound are dropped (the
// asker times out without this process's states), counted in one warning
// per flood.
class StateServer {
public:
  static constexpr gsize MAX_WAITING = 256;

  // Starts answering on @connection, which must stay open until stop().
  StateServer (GDBusConnection *connection, std::shared_ptr<StateTable> table);
  ~StateServer ();
  StateServer (const StateServer &) = delete;
  StateServer &operator= (const StateServer &) = delete;

  // Removes the filter and joins the thread; waiting requests are dropped.
  void stop ();

private:
  struct Shared;
  static GDBusMessage *filter (GDBusConnection *connection, GDBusMessage *message,
                               gboolean incoming, gpointer data);
  static gpointer run (gpointer data);
  static void free_shared (gpointer data);

  GDBusConnection *connection_;
  std::shared_ptr<Shared> shared_;
  guint filter_ = 0;
  GThread *thread_ = nullptr;
};

// Takes the name of state_owner_name(). Returns false (with a warning
// naming the failure) when the bus refused it.
bool state_offer (GDBusConnection *connection);

// The states of this process (from @local, under @connection's unique
// name) and of every other process that offers states, asked one after
// another. A process that does not answer within a short time-out is
// skipped with a warning; one that is gone is skipped quietly.
std::vector<ProducerStates> state_collect (GDBusConnection *connection, StateTable &local);

}  // namespace eventlib
