/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The send queue of a bus: a bounded queue of event batches and the
// sender thread that empties it onto the connection.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <string>
#include <vector>

#include "eventlib_control.h"
#include "eventlib_private.h"
#include "util/thread_safety.h"

namespace eventlib {

class SendQueue {
public:
  // Starts the sender thread on @connection, which must outlive the queue.
  explicit SendQueue (GDBusConnection *connection);
  // Returns only when everything accepted has been handed to the bus.
  ~SendQueue ();
  SendQueue (const SendQueue &) = delete;
  SendQueue &operator= (const SendQueue &) = delete;

  // Waits for room at the bound, except on the delivery thread and on the
  // sender thread, whose progress the wait could depend on.
  void push_event (const _Event &event);
  // The same for a stateful event numbered @seq: it leaves in a signal
  // "State" (with the states numbered just before it, if still queued),
  // after everything queued before it.
  void push_state_event (const _Event &event, guint64 seq);
  // Never waits: a flush marker takes no room.
  void push_flush_marker (guint64 token);
  void stats (EventQueueStats *stats);
  // Re-reads the process-wide hold (set_sending_held).
  void wake ();

private:
  // One future D-Bus message: a batch of events, a flush marker when
  // token is non-zero, or stateful events numbered from state_seq on when
  // that is non-zero.
  struct Pending {
    guint64 token = 0;
    guint64 state_seq = 0;
    guint events = 0;
    std::string bytes;
  };

  static gpointer sender_main (gpointer data);
  void run_sender ();
  bool urgent_locked () const REQUIRES (lock_);
  void linger_locked () REQUIRES (lock_);
  bool may_take_locked () const REQUIRES (lock_);
  gsize take_round_locked (std::vector<Pending> &round, guint64 &events) REQUIRES (lock_);
  void emit_round (std::vector<Pending> &round);
  Pending &batch_with_room_locked (gsize size) REQUIRES (lock_);
  Pending &states_with_room_locked (gsize size, guint64 seq) REQUIRES (lock_);
  void wait_for_room_locked (gsize size) REQUIRES (lock_);
  void push (const _Event &event, guint64 state_seq);
  void unlock_and_wake_sender () RELEASE (lock_);

  GDBusConnection *connection_;
  GThread *sender_ = nullptr;
  // Lock order: docs/lock-order.md.
  GMutex lock_;
  GCond work_cond_;  // the sender waits here for batches
  GCond room_cond_;  // senders wait here for room
  std::deque<Pending> pending_ GUARDED_BY (lock_);
  // Counted from acceptance until the sender thread has written the
  // batch out, so a batch in flight still takes its room.
  gsize queued_bytes_ GUARDED_BY (lock_) = 0;
  guint64 queued_events_ GUARDED_BY (lock_) = 0;
  gsize peak_bytes_ GUARDED_BY (lock_) = 0;
  guint waiting_senders_ GUARDED_BY (lock_) = 0;
  guint64 sent_events_ GUARDED_BY (lock_) = 0;
  guint64 sent_messages_ GUARDED_BY (lock_) = 0;
  bool sender_idle_ GUARDED_BY (lock_) = false;
  // Between a round and the next (LINGER_USEC); cleared by whoever wakes it.
  bool lingering_ GUARDED_BY (lock_) = false;
  guint markers_queued_ GUARDED_BY (lock_) = 0;
  bool stopping_ GUARDED_BY (lock_) = false;
};

// While held, no sender thread takes anything from its queue, as if the
// bus did not read; the last close still sends everything. For tests.
void set_sending_held (bool held);

}  // namespace eventlib
