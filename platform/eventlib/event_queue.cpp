// SPDX-License-Identifier: LGPL-2.1-or-later
// A send only packs its event into the batch at the tail of the queue; a
// sender thread takes batches from the head and emits each as one signal,
// so a burst of events costs one message per batch and the values are
// copied once, into the batch, on the sender's side.
//
// The queue is bounded: a send that finds no room waits until the sender
// thread has written enough out. A batch keeps its room until the
// connection has written it (flushed), so neither this queue nor the
// connection's own grows past the bound when the bus reads slowly. An
// event larger than the whole bound is let in once the queue is empty.
//
// Two threads never wait for room: the delivery thread (a callback that
// sends must not stall the delivery of what the sender may be waiting for,
// and its sends are few) and the sender thread itself (a log handler of
// its warnings may send). Their events go in over the bound.
//
// Lock order: docs/lock-order.md.
#include "event_queue.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <utility>

#include "event_state.h"
#include "event_wire.h"
#include "util/glib_ptr.h"

namespace eventlib {

namespace {

constexpr const gchar *BUS_INTERFACE = "org.recindex.EventBus1";
constexpr const gchar *BUS_PATH = "/org/recindex/EventBus1";
constexpr const gchar *EVENTS_SIGNAL = "Events";
constexpr const gchar *FLUSH_SIGNAL = "Flush";

// Accepted and not yet written out, at most (payload bytes).
constexpr gsize BOUND_BYTES = 1 << 20;
// A batch is closed once it holds this much; one signal each.
constexpr gsize BATCH_BYTES = 64 << 10;
// What the sender takes per round before it flushes and makes room: a
// part of the bound, so senders fill the rest while it writes.
constexpr gsize ROUND_BYTES = BOUND_BYTES / 4;
// After a round the sender lets this long pass before it takes the next,
// unless a whole batch, a flush marker, a send waiting for room or the
// close is waiting: a steady stream of events (a producer's two a block)
// then leaves a few dozen to a signal instead of one or two, and the
// threads that send them need not wake the sender for each one.
constexpr gint64 LINGER_USEC = 1000;

thread_local bool sender_thread = false;
gint sending_held = 0;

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

void
free_batch_bytes (gpointer data)
{
  delete static_cast<std::string *> (data);
}

// The batch's bytes become the signal's byte array without a copy; the
// connection frees them when it is done with the message.
GVariant *
batch_array (std::string &&bytes)
{
  auto *owned = new std::string (std::move (bytes));
  return g_variant_new_from_data (G_VARIANT_TYPE_BYTESTRING, owned->data (), owned->size (), TRUE,
                                  free_batch_bytes, owned);
}

GVariant *
batch_parameters (std::string &&bytes)
{
  GVariant *array = batch_array (std::move (bytes));
  return g_variant_new_tuple (&array, 1);
}

void
emit_batch (GDBusConnection *connection, std::string &&bytes, guint events)
{
  GError *raw = nullptr;
  if (!g_dbus_connection_emit_signal (connection, nullptr, BUS_PATH, BUS_INTERFACE, EVENTS_SIGNAL,
                                      batch_parameters (std::move (bytes)), &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not send %u events: %s", events, error->message);
  }
}

void
emit_state_event (GDBusConnection *connection, std::string &&bytes, guint64 seq)
{
  GError *raw = nullptr;
  if (!g_dbus_connection_emit_signal (
          connection, nullptr, BUS_PATH, BUS_INTERFACE, STATE_SIGNAL,
          g_variant_new ("(t@ay)", seq, batch_array (std::move (bytes))), &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not send state %" G_GUINT64_FORMAT ": %s", seq, error->message);
  }
}

// A marker that cannot leave would never arrive; its flush is let go
// rather than left waiting.
void
emit_flush_marker (GDBusConnection *connection, guint64 token)
{
  GError *raw = nullptr;
  if (!g_dbus_connection_emit_signal (connection, g_dbus_connection_get_unique_name (connection),
                                      BUS_PATH, BUS_INTERFACE, FLUSH_SIGNAL,
                                      g_variant_new ("(t)", token), &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not send flush marker %" G_GUINT64_FORMAT ": %s", token, error->message);
    deliver_flush_marker (token);
  }
}

// Its failure only means the connection is closed: what it held is gone
// with it, and the next emission says so.
void
flush_connection (GDBusConnection *connection)
{
  g_dbus_connection_flush_sync (connection, nullptr, nullptr);
}

}  // namespace

SendQueue::SendQueue (GDBusConnection *connection) : connection_ (connection)
{
  g_mutex_init (&lock_);
  g_cond_init (&work_cond_);
  g_cond_init (&room_cond_);
  sender_ = g_thread_new ("event-sender", sender_main, this);
}

SendQueue::~SendQueue ()
{
  mutex_lock (&lock_);
  stopping_ = true;
  g_cond_signal (&work_cond_);
  mutex_unlock (&lock_);
  g_thread_join (sender_);
  g_mutex_clear (&lock_);
  g_cond_clear (&work_cond_);
  g_cond_clear (&room_cond_);
}

gpointer
SendQueue::sender_main (gpointer data)
{
  sender_thread = true;
  stop_preempting_senders ();
  static_cast<SendQueue *> (data)->run_sender ();
  return nullptr;
}

// The hold gives way to a close, which must send everything.
bool
SendQueue::may_take_locked () const
{
  return !pending_.empty () && (stopping_ || !g_atomic_int_get (&sending_held));
}

// Leaves only when asked to stop and the queue is empty, so everything
// accepted before the bus closes is sent.
void
SendQueue::run_sender ()
{
  std::vector<Pending> round;
  mutex_lock (&lock_);
  for (;;) {
    while (!may_take_locked () && !(stopping_ && pending_.empty ())) {
      sender_idle_ = true;
      g_cond_wait (&work_cond_, &lock_);
    }
    sender_idle_ = false;
    if (pending_.empty ())
      break;
    guint64 events = 0;
    gsize bytes = take_round_locked (round, events);
    mutex_unlock (&lock_);
    emit_round (round);
    mutex_lock (&lock_);
    queued_bytes_ -= bytes;
    queued_events_ -= events;
    sent_events_ += events;
    g_cond_broadcast (&room_cond_);
    linger_locked ();
  }
  mutex_unlock (&lock_);
}

bool
SendQueue::urgent_locked () const
{
  return stopping_ || waiting_senders_ > 0 || markers_queued_ > 0 || queued_bytes_ >= BATCH_BYTES;
}

// Sends during the linger do not wake the sender; what is urgent does.
void
SendQueue::linger_locked ()
{
  const gint64 until = g_get_monotonic_time () + LINGER_USEC;
  lingering_ = true;
  while (lingering_ && !urgent_locked ())
    if (!g_cond_wait_until (&work_cond_, &lock_, until))
      break;
  lingering_ = false;
}

gsize
SendQueue::take_round_locked (std::vector<Pending> &round, guint64 &events)
{
  gsize bytes = 0;
  while (!pending_.empty () && (round.empty () || bytes < ROUND_BYTES)) {
    Pending &head = pending_.front ();
    // Room is counted in payload; the version byte is the batch's own.
    if (head.token == 0)
      bytes += head.bytes.size () - 1;
    else
      markers_queued_--;
    events += head.events;
    round.push_back (std::move (head));
    pending_.pop_front ();
  }
  return bytes;
}

void
SendQueue::emit_round (std::vector<Pending> &round)
{
  bool wrote_events = false;
  for (Pending &p : round) {
    if (p.token != 0) {
      emit_flush_marker (connection_, p.token);
      continue;
    }
    if (p.state_seq != 0)
      emit_state_event (connection_, std::move (p.bytes), p.state_seq);
    else
      emit_batch (connection_, std::move (p.bytes), p.events);
    wrote_events = true;
    mutex_lock (&lock_);
    sent_messages_++;
    mutex_unlock (&lock_);
  }
  round.clear ();
  if (wrote_events)
    flush_connection (connection_);
}

SendQueue::Pending &
SendQueue::batch_with_room_locked (gsize size)
{
  if (!pending_.empty ()) {
    Pending &tail = pending_.back ();
    if (tail.token == 0 && tail.state_seq == 0 && tail.bytes.size () + size <= BATCH_BYTES)
      return tail;
  }
  pending_.emplace_back ();
  Pending &batch = pending_.back ();
  batch.bytes.push_back (static_cast<gchar> (WIRE_VERSION));
  return batch;
}

void
SendQueue::wait_for_room_locked (gsize size)
{
  bool may_wait = !sender_thread && !on_delivery_thread ();
  while (may_wait && queued_bytes_ != 0 && queued_bytes_ + size > BOUND_BYTES) {
    waiting_senders_++;
    if (lingering_) {
      lingering_ = false;
      g_cond_signal (&work_cond_);
    }
    g_cond_wait (&room_cond_, &lock_);
    waiting_senders_--;
  }
}

// Leaves the lock and wakes the sender if it sleeps, or if it lingers and
// something urgent came: outside the lock, and only then, so a burst of
// sends wakes it once.
void
SendQueue::unlock_and_wake_sender ()
{
  bool wake_sender = sender_idle_ || (lingering_ && urgent_locked ());
  sender_idle_ = false;
  if (wake_sender)
    lingering_ = false;
  mutex_unlock (&lock_);
  if (wake_sender)
    g_cond_signal (&work_cond_);
}

// States numbered one after another share a signal, which names the
// first one's number.
SendQueue::Pending &
SendQueue::states_with_room_locked (gsize size, guint64 seq)
{
  if (!pending_.empty ()) {
    Pending &tail = pending_.back ();
    if (tail.state_seq != 0 && tail.state_seq + tail.events == seq
        && tail.bytes.size () + size <= BATCH_BYTES)
      return tail;
  }
  pending_.emplace_back ();
  Pending &batch = pending_.back ();
  batch.state_seq = seq;
  batch.bytes.push_back (static_cast<gchar> (WIRE_VERSION));
  return batch;
}

void
SendQueue::push (const _Event &event, guint64 state_seq)
{
  gsize size = packed_size (event);
  mutex_lock (&lock_);
  wait_for_room_locked (size);
  Pending &batch =
      state_seq != 0 ? states_with_room_locked (size, state_seq) : batch_with_room_locked (size);
  pack_event (batch.bytes, event);
  batch.events++;
  queued_bytes_ += size;
  queued_events_++;
  peak_bytes_ = MAX (peak_bytes_, queued_bytes_);
  unlock_and_wake_sender ();
}

void
SendQueue::push_event (const _Event &event)
{
  push (event, 0);
}

void
SendQueue::push_state_event (const _Event &event, guint64 seq)
{
  push (event, seq);
}

void
SendQueue::push_flush_marker (guint64 token)
{
  mutex_lock (&lock_);
  pending_.emplace_back ();
  pending_.back ().token = token;
  markers_queued_++;
  unlock_and_wake_sender ();
}

void
SendQueue::stats (EventQueueStats *stats)
{
  mutex_lock (&lock_);
  stats->bound_bytes = BOUND_BYTES;
  stats->queued_bytes = queued_bytes_;
  stats->queued_events = queued_events_;
  stats->peak_bytes = peak_bytes_;
  stats->waiting_senders = waiting_senders_;
  stats->sent_events = sent_events_;
  stats->sent_messages = sent_messages_;
  mutex_unlock (&lock_);
}

void
SendQueue::wake ()
{
  mutex_lock (&lock_);
  g_cond_signal (&work_cond_);
  mutex_unlock (&lock_);
}

void
set_sending_held (bool held)
{
  g_atomic_int_set (&sending_held, held ? 1 : 0);
}

}  // namespace eventlib
