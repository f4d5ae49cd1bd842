// SPDX-License-Identifier: LGPL-2.1-or-later
// Producers, declarations, events, consumers and subscriptions of the event
// library stand-in, and its test controls. The transport is in
// event_bus.cpp, the send queue in event_queue.cpp and the wire format in
// event_wire.cpp, stateful events in event_state.cpp.
//
// Bad input never crashes: a NULL handle fails a GLib precondition
// (critical) and returns FALSE, NULL or -1; an unknown id, an unknown key
// or an expression without pairs logs a warning and returns the same.
// Freeing NULL does nothing.
//
// Lock order: docs/lock-order.md. Callbacks run without state_lock, so
// they may call back into the library.
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_state.h"
#include "event_wire.h"
#include "eventlib.h"
#include "eventlib_control.h"
#include "eventlib_private.h"
#include "util/or_text.h"
#include "util/thread_safety.h"

// Implements the C interface that turns key/value declarations into events, hands them to a shared
// bus, and matches what the bus delivers against subscriptions and recorders. A producer copies a
// declaration, prepares events from that copy and sends them through its bus reference. Incoming
// events enter at deliver_event(), which picks the matching subscriptions under state_lock and
// runs their callbacks after releasing it. A new subscription first holds live plain events until
// the collected states have been delivered. The producers, consumers and recorders lists, the
// counters and the condition variable are shared by all of this, so objects leave their list
// before they are freed.
struct KeyDeclaration {
  std::string key;
  // Tells a fixed empty value from no value: a key added with value "" has this true and appears
  // in prepared events as "", while a key added without a value is left out until
  // event_set_value() adds it.
  bool has_value = false;
  std::string value;
  gint type = 0;
  std::vector<std::string> tags;
  std::string key_nice_name;
  std::string value_nice_name;
  std::string name_space;
};

struct _EventDeclaration {
  gint version = 0;
  std::vector<KeyDeclaration> keys;
};

// A declaration as it was when declared. It is a copy, so changing or freeing the caller's
// EventDeclaration afterwards has no effect on events prepared from it.
struct Declared {
  gint id;
  _EventDeclaration declaration;
  // The key tagged STATE_INSTANCE_TAG; empty for a plain declaration.
  std::string state_key;
};

struct _EventProducer {
  std::string name;
  std::vector<Declared> declarations;
  eventlib::Bus *bus = nullptr;
};

// One key that must be present with exactly this value. A list of terms is a conjunction, and an
// empty list matches every event.
struct Term {
  std::string key;
  std::string value;
  std::string name_space;
};

struct _SubscribeExpression {
  std::vector<Term> terms;
};

// Held by shared_ptr because the consumer's list, a running delivery and a pending state
// collection can each need it after the others let go. The id, terms, callback and user_data are
// set before it can be found and are then read without the lock; the remaining members need
// state_lock.
struct Subscription {
  gint id;
  std::vector<Term> terms;
  EventCallback callback;
  gpointer user_data;
  // Callbacks now in progress. The thread that retires the subscription waits for this to reach 0,
  // so that user_data is no longer in use when it returns.
  guint running = 0;
  // Set once and not cleared again. Deliveries that already picked this subscription check it once
  // more just before the callback.
  bool removed = false;
  // Until the current states have been delivered: plain events wait in
  // held, live states are dropped (the states collected after them hold
  // their instance's latest).
  bool priming = false;
  // Copies, not views, because the batch an EventView points into may be gone by the time these
  // are delivered.
  std::vector<_Event> held;
  guint64 held_dropped = 0;
  // Per stateful process: live states numbered at or below its snapshot
  // are already in what was delivered. An entry goes with the first
  // newer state, since a process's states arrive in order.
  std::map<std::string, guint64> delivered_up_to;
};

// Holds one bus reference from event_consumer_new() until event_consumer_free().
struct _EventConsumer {
  std::string name;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  eventlib::Bus *bus = nullptr;
};

// A deque, so the texts handed out stay where they are as events arrive.
struct _EventRecorder {
  // Empty when the recorder was made with a NULL first key; it then records every delivered event.
  std::vector<Term> terms;
  std::deque<_Event> events;
  eventlib::Bus *bus = nullptr;
};

namespace {

// Flush gives up when nothing was sent or delivered for this long: the
// bus itself is then gone or held. A long queue that moves is waited for.
constexpr gint64 FLUSH_STALL_US = 20 * G_USEC_PER_SEC;
// Plain events a subscription holds while its states are being collected
// (a few round trips): a flood in that time costs at most this many.
constexpr gsize MAX_HELD_EVENTS = 4096;

// Guards everything below and the members of the live objects; state_cond
// is broadcast on every recorded event, every callback finished after its
// subscription was retired, and every flush marker.
GMutex state_lock;
// One condition serves recorder waits, flushes and retiring subscriptions, so a wake-up may be
// meant for another waiter and each waiter must test its own condition in a loop.
GCond state_cond;
std::vector<EventProducer *> producers GUARDED_BY (state_lock);
std::vector<EventConsumer *> consumers GUARDED_BY (state_lock);
std::vector<EventRecorder *> recorders GUARDED_BY (state_lock);
// Grows with each logged call until event_stand_in_clear_call_log() empties it.
std::vector<std::string> call_log GUARDED_BY (state_lock);
// Shared by all producers, so an id passed to the wrong producer is not found there instead of
// naming another declaration.
gint next_declaration_id GUARDED_BY (state_lock) = 1;
gint next_subscription_id GUARDED_BY (state_lock) = 1;
// The last flush token handed out. Tokens rise by one, and a flush is complete once flush_seen has
// reached its own token.
guint64 flush_sent GUARDED_BY (state_lock) = 0;
guint64 flush_seen GUARDED_BY (state_lock) = 0;
// Counts events whether or not anything here matches them, because flush uses it only to see that
// delivery is moving.
guint64 delivered_events GUARDED_BY (state_lock) = 0;
gint prepare_fails GUARDED_BY (state_lock) = 0;
// Subscriptions whose states are still being collected; flush waits for
// them.
guint primings_pending GUARDED_BY (state_lock) = 0;

// Holds state_lock for a scope. GMutex is not recursive, so no function that takes this lock may
// be called inside such a scope; the functions ending in _locked expect it to be held already.
class SCOPED_CAPABILITY StateLock {
public:
  StateLock () ACQUIRE (state_lock) { g_mutex_lock (&state_lock); }
  ~StateLock () RELEASE () { g_mutex_unlock (&state_lock); }
  StateLock (const StateLock &) = delete;
  StateLock &operator= (const StateLock &) = delete;
};

void
log_call_locked (std::string entry) REQUIRES (state_lock)
{
  call_log.push_back (std::move (entry));
}

// D-Bus strings must be UTF-8; refusing here keeps a bad text from
// failing inside the transport.
bool
valid_text (const gchar *text)
{
  // The length -1 makes GLib read up to the NUL, so the text must not be NULL; callers check that
  // first. An empty text is valid.
  if (g_utf8_validate (text, -1, nullptr))
    return true;
  g_warning ("Event text is not valid UTF-8");
  return false;
}

// Returns a pointer into the declaration's vector, which the next added key may invalidate, so
// callers use it at once.
KeyDeclaration *
find_key (EventDeclaration *d, const gchar *key)
{
  for (KeyDeclaration &k : d->keys)
    if (k.key == key)
      return &k;
  g_warning ("Key '%s' is not declared", key);
  return nullptr;
}

// Shared by both ways of adding a key; a NULL value means the key has none. Everything is checked
// before the list is touched, so a refused key leaves the declaration unchanged, and keys stay
// unique.
bool
add_key (EventDeclaration *d, const gchar *key, const gchar *value, gint type)
{
  if (!valid_text (key) || (value != nullptr && !valid_text (value)))
    return false;
  for (const KeyDeclaration &k : d->keys) {
    if (k.key == key) {
      g_warning ("Key '%s' is already declared", key);
      return false;
    }
  }
  KeyDeclaration k;
  k.key = key;
  k.has_value = value != nullptr;
  if (value != nullptr)
    k.value = value;
  k.type = type;
  d->keys.push_back (std::move (k));
  return true;
}

// The result points into the producer's vector and is good only while state_lock is held, since
// another declare may move the elements. It does not warn; the caller does.
const Declared *
find_declaration_locked (EventProducer *producer, gint id) REQUIRES (state_lock)
{
  for (const Declared &d : producer->declarations)
    if (d.id == id)
      return &d;
  return nullptr;
}

// A missing key is a normal answer here, so nothing is logged. The pointer is valid until the
// event's values change or the event is freed.
const EventValue *
find_value (const _Event &event, const std::string &key)
{
  for (const EventValue &v : event.values)
    if (v.key == key)
      return &v;
  return nullptr;
}

// Namespaces are kept with the terms but take no part in matching.
bool
matches (const std::vector<Term> &terms, const eventlib::EventView &event)
{
  for (const Term &t : terms) {
    // A NULL value means the event lacks the key, which fails the term even when the term's value
    // is empty.
    const gchar *value = event.value (t.key.c_str ());
    if (value == nullptr || t.value != value)
      return false;
  }
  return true;
}

// The same rule as matches(), for events already copied out of a batch, such as collected states.
// The two must agree, or a subscription would get different events as states than it gets live.
bool
matches_event (const std::vector<Term> &terms, const _Event &event)
{
  for (const Term &t : terms) {
    const EventValue *v = find_value (event, t.key);
    if (v == nullptr || t.value != v->value)
      return false;
  }
  return true;
}

// Gives text for the call log, for example "a=1,b=2" for two terms.
std::string
describe_terms (const std::vector<Term> &terms)
{
  std::string text;
  for (const Term &t : terms) {
    if (!text.empty ())
      text += ",";
    text += t.key + "=" + t.value;
  }
  return text;
}

// Writes one line per key and then "--", so a declaration without keys still shows. A key with no
// value prints the same as one with an empty value.
void
describe_declaration (GString *out, const _EventDeclaration &d)
{
  for (const KeyDeclaration &k : d.keys) {
    std::string tags;
    for (const std::string &tag : k.tags)
      tags += (tags.empty () ? "" : ",") + tag;
    g_string_append_printf (out, "%s value=%s type=%d tags=%s key_nice=%s value_nice=%s ns=%s\n",
                            k.key.c_str (), k.value.c_str (), k.type, tags.c_str (),
                            k.key_nice_name.c_str (), k.value_nice_name.c_str (),
                            k.name_space.c_str ());
  }
  g_string_append (out, "--\n");
}

// Takes the pointer out of the list without deleting the object; a pointer that is not in the list
// changes nothing.
template <typename T>
void
erase_pointer (std::vector<T *> &list, T *item)
{
  list.erase (std::remove (list.begin (), list.end (), item), list.end ());
}

// Marks the subscription so no new callback of it starts, then waits for
// the running one, unless that one is our own caller on this thread.
void
retire_subscription_locked (Subscription *s) REQUIRES (state_lock)
{
  s->removed = true;
  // Waiting here on the delivery thread could mean waiting for the callback that made this call,
  // which cannot finish until this returns. The shared_ptr held by run_callback() keeps the
  // subscription alive meanwhile.
  if (eventlib::on_delivery_thread ())
    return;
  // g_cond_wait() releases state_lock while it sleeps, which lets run_callback() take the lock and
  // lower the count.
  while (s->running > 0)
    g_cond_wait (&state_cond, &state_lock);
}

// Only a retired subscription has anyone waiting for its callbacks.
void
run_callback (const std::shared_ptr<Subscription> &s, _Event &&event)
{
  {
    // The removed test and the count go under one lock: a retiring thread either stops this
    // callback from starting or sees it counted and waits for it.
    StateLock lock;
    if (s->removed)
      return;
    s->running++;
  }
  // The callback receives a new heap event that is not deleted here, so it has to call
  // event_free() on it. The lock is not held, which allows the callback to subscribe, unsubscribe
  // or send.
  s->callback (new _Event (std::move (event)), s->user_data);
  StateLock lock;
  s->running--;
  if (s->removed)
    g_cond_broadcast (&state_cond);
}

// Returns: whether a live event goes to @s now; a plain event of a priming
// subscription is held for after its states.
bool
take_live_locked (Subscription *s, const eventlib::EventView &event,
                  const eventlib::EventOrigin &origin) REQUIRES (state_lock)
{
  if (s->priming) {
    // A state_seq of 0 marks a plain event; only those are held.
    if (origin.state_seq != 0)
      return false;
    if (s->held.size () < MAX_HELD_EVENTS)
      s->held.push_back (eventlib::event_from_view (event));
    else
      s->held_dropped++;
    return false;
  }
  if (origin.state_seq == 0 || s->delivered_up_to.empty ())
    return true;
  // With a snapshot taken at 7 for this sender, states 6 and 7 are dropped as already delivered.
  // State 8 passes and erases the entry, so 9 finds none and passes without a comparison.
  auto found = s->delivered_up_to.find (origin.sender);
  if (found == s->delivered_up_to.end ())
    return true;
  if (origin.state_seq <= found->second)
    return false;
  s->delivered_up_to.erase (found);
  return true;
}

// Must run exactly once for each subscription, after its collection ended either way; a missed
// call would keep every later flush waiting until it stalls.
void
end_priming_locked () REQUIRES (state_lock)
{
  primings_pending--;
  g_cond_broadcast (&state_cond);
}

// On the delivery thread: the states first, then what was held.
void
deliver_collected_states (std::vector<eventlib::ProducerStates> &&states, gpointer data)
{
  // Takes over the heap-allocated shared_ptr made in event_consumer_subscribe(), so it is freed on
  // return.
  std::unique_ptr<std::shared_ptr<Subscription>> owned (
      static_cast<std::shared_ptr<Subscription> *> (data));
  const std::shared_ptr<Subscription> &s = *owned;
  {
    // Recorded before any callback runs, so that the limits are in place by the time priming ends
    // and live states are let through again.
    StateLock lock;
    for (const eventlib::ProducerStates &p : states)
      s->delivered_up_to[p.sender] = p.seq;
  }
  for (eventlib::ProducerStates &p : states)
    for (_Event &event : p.events)
      if (matches_event (s->terms, event))
        run_callback (s, std::move (event));
  std::vector<_Event> held;
  guint64 dropped = 0;
  {
    // The held events are taken and priming is cleared under one lock. If the lock were released
    // in between, an event could be added to held after the swap and never be delivered.
    StateLock lock;
    held.swap (s->held);
    dropped = s->held_dropped;
    s->priming = false;
  }
  if (dropped != 0)
    g_warning ("Subscription %d dropped %" G_GUINT64_FORMAT
               " events that came while its states were collected",
               s->id, dropped);
  for (_Event &event : held)
    run_callback (s, std::move (event));
  // Comes after the last held callback, so a flush that waited for this subscription returns only
  // when those callbacks are done.
  StateLock lock;
  end_priming_locked ();
}

// The other way a collection ends, with no states delivered. It frees the same shared_ptr and ends
// the priming count, but leaves the subscription's priming flag set.
void
drop_collection (gpointer data)
{
  delete static_cast<std::shared_ptr<Subscription> *> (data);
  StateLock lock;
  end_priming_locked ();
}

// Reads key, value, key, value up to a NULL key, so the caller's argument list must end in NULL. A
// key with a NULL value ends the reading with a warning, and the pairs before it are kept.
std::vector<Term>
terms_from_pairs (const gchar *first_key, va_list args)
{
  std::vector<Term> terms;
  for (const gchar *key = first_key; key != nullptr; key = va_arg (args, const gchar *)) {
    const gchar *value = va_arg (args, const gchar *);
    if (value == nullptr) {
      g_warning ("Recorder key '%s' has no value", key);
      break;
    }
    terms.push_back ({ key, value, "" });
  }
  return terms;
}

// Returns NULL for an index past the end. The event stays at its address while more arrive, until
// the recorder is cleared or freed.
const _Event *
recorded_locked (EventRecorder *recorder, guint index) REQUIRES (state_lock)
{
  if (index >= recorder->events.size ())
    return nullptr;
  return &recorder->events[index];
}

}  // namespace

namespace eventlib {

// An event nobody here matches costs no copy: copies are made only for
// the recorders and callbacks that take one.
void
deliver_event (const EventView &event, const EventOrigin &origin)
{
  // Owning references, so a subscription removed between the two steps is still valid memory when
  // run_callback() looks at it.
  std::vector<std::shared_ptr<Subscription>> due;
  {
    StateLock lock;
    delivered_events++;
    bool recorded = false;
    for (EventRecorder *r : recorders) {
      if (matches (r->terms, event)) {
        r->events.push_back (event_from_view (event));
        recorded = true;
      }
    }
    for (EventConsumer *c : consumers)
      for (const std::shared_ptr<Subscription> &s : c->subscriptions)
        if (!s->removed && matches (s->terms, event) && take_live_locked (s.get (), event, origin))
          due.push_back (s);
    if (recorded)
      g_cond_broadcast (&state_cond);
  }
  // One copy per callback, because each callback owns the event it gets.
  for (const std::shared_ptr<Subscription> &s : due)
    run_callback (s, event_from_view (event));
}

// Keeps the highest token seen, so the value never goes back. A marker with token 3 also releases
// a flush still waiting for token 2.
void
deliver_flush_marker (guint64 token)
{
  StateLock lock;
  flush_seen = std::max (flush_seen, token);
  g_cond_broadcast (&state_cond);
}

}  // namespace eventlib

// ---------------------------------------------------------------------
// Producer side

EventProducer *
event_producer_new (const gchar *name)
{
  g_return_val_if_fail (name != NULL, NULL);
  EventProducer *producer = new EventProducer;
  producer->name = name;
  producer->bus = eventlib::bus_acquire ();
  StateLock lock;
  producers.push_back (producer);
  log_call_locked (std::string ("producer_new ") + name);
  return producer;
}

// Unlists the producer first, so that describing declarations cannot reach it while it is torn
// down. Its events should be sent before this, as the bus reference ends here.
void
event_producer_free (EventProducer *producer)
{
  if (producer == nullptr)
    return;
  {
    StateLock lock;
    erase_pointer (producers, producer);
    log_call_locked ("producer_free " + producer->name);
  }
  // Forgetting the states needs the bus, so it comes before the release. Plain declarations kept
  // no states and are skipped.
  for (const Declared &d : producer->declarations)
    if (!d.state_key.empty ())
      eventlib::bus_forget_states (producer->bus, d.id);
  eventlib::bus_release (producer->bus);
  delete producer;
}

EventDeclaration *
event_declaration_new (gint version)
{
  EventDeclaration *d = new EventDeclaration;
  d->version = version;
  return d;
}

void
event_declaration_free (EventDeclaration *declaration)
{
  delete declaration;
}

// Gives the key a fixed value that every event prepared from the declaration starts with. Use
// event_declaration_add_key() for a value that differs per event.
gboolean
event_declaration_add_key_value (EventDeclaration *d, const gchar *key, const gchar *value,
                                 gint type)
{
  g_return_val_if_fail (d != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);
  return add_key (d, key, value, type);
}

gboolean
event_declaration_add_key (EventDeclaration *d, const gchar *key, gint type)
{
  g_return_val_if_fail (d != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  return add_key (d, key, nullptr, type);
}

// Replaces both names at once. The key must have been added before.
gboolean
event_declaration_set_nice_names (EventDeclaration *d, const gchar *key, const gchar *key_nice_name,
                                  const gchar *value_nice_name)
{
  g_return_val_if_fail (d != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  KeyDeclaration *k = find_key (d, key);
  if (k == nullptr)
    return FALSE;
  k->key_nice_name = or_text (key_nice_name, "");
  k->value_nice_name = or_text (value_nice_name, "");
  return TRUE;
}

// Tags count only if added before event_producer_declare(), which copies the declaration and looks
// for the state tag at that moment.
gboolean
event_declaration_add_key_tag (EventDeclaration *d, const gchar *key, const gchar *tag)
{
  g_return_val_if_fail (d != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (tag != NULL, FALSE);
  KeyDeclaration *k = find_key (d, key);
  if (k == nullptr)
    return FALSE;
  k->tags.push_back (tag);
  return TRUE;
}

gboolean
event_declaration_set_name_space (EventDeclaration *d, const gchar *key, const gchar *name_space)
{
  g_return_val_if_fail (d != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (name_space != NULL, FALSE);
  KeyDeclaration *k = find_key (d, key);
  if (k == nullptr)
    return FALSE;
  k->name_space = name_space;
  return TRUE;
}

namespace {

// Returns: false when more than one key is tagged.
bool
find_state_key (const _EventDeclaration &d, std::string &state_key)
{
  for (const KeyDeclaration &k : d.keys) {
    // The same tag twice on one key counts once, since the search is per key; the tag on two
    // different keys is the conflict.
    if (std::find (k.tags.begin (), k.tags.end (), eventlib::STATE_INSTANCE_TAG) == k.tags.end ())
      continue;
    if (!state_key.empty ()) {
      g_warning ("Keys '%s' and '%s' both name the state's instance", state_key.c_str (),
                 k.key.c_str ());
      return false;
    }
    state_key = k.key;
  }
  return true;
}

}  // namespace

// A stateful declaration takes the bus name that lets other processes ask
// for its states before its first event can leave.
gint
event_producer_declare (EventProducer *producer, EventDeclaration *d)
{
  g_return_val_if_fail (producer != NULL, -1);
  g_return_val_if_fail (d != NULL, -1);
  std::string state_key;
  // Checked before anything is changed, so a refused declaration uses up no id and asks for no bus
  // name.
  if (!find_state_key (*d, state_key))
    return -1;
  // Called before state_lock is taken, so the bus request does not hold up deliveries.
  if (!state_key.empty ())
    eventlib::bus_offer_states (producer->bus);
  StateLock lock;
  gint id = next_declaration_id++;
  producer->declarations.push_back ({ id, *d, state_key });
  log_call_locked ("declare " + std::to_string (id)
                   + (state_key.empty () ? "" : " state=" + state_key));
  return id;
}

Event *
event_producer_prepare_event (EventProducer *producer, gint declaration_id)
{
  g_return_val_if_fail (producer != NULL, NULL);
  // Read atomically because it is tested before state_lock is taken. It gives the same NULL as an
  // unknown declaration, but without a warning.
  if (g_atomic_int_get (&prepare_fails))
    return nullptr;
  StateLock lock;
  const Declared *declared = find_declaration_locked (producer, declaration_id);
  if (declared == nullptr) {
    g_warning ("Unknown declaration %d of producer '%s'", declaration_id, producer->name.c_str ());
    return nullptr;
  }
  Event *event = new Event;
  event->producer = producer->name;
  // The event carries the declaration's id and state key itself, so sending needs neither the
  // declaration nor state_lock.
  if (!declared->state_key.empty ()) {
    event->state_declaration = declared->id;
    event->state_key = declared->state_key;
  }
  // With keys a (fixed value 1) and b (no value), the new event holds only a=1.
  for (const KeyDeclaration &k : declared->declaration.keys)
    if (k.has_value)
      event->values.push_back ({ k.key, k.value });
  return event;
}

// Replaces the value of a key the event has and otherwise appends the pair, so keys stay unique.
// The key is not compared with the declaration, and bad UTF-8 leaves the event unchanged.
gboolean
event_set_value (Event *event, const gchar *key, const gchar *value)
{
  g_return_val_if_fail (event != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);
  if (!valid_text (key) || !valid_text (value))
    return FALSE;
  for (EventValue &v : event->values) {
    if (v.key == key) {
      v.value = value;
      return TRUE;
    }
  }
  event->values.push_back ({ key, value });
  return TRUE;
}

// NULL removes the user data, while "" sets an empty one; has_user_data keeps the two apart.
gboolean
event_set_user_data (Event *event, const gchar *user_data)
{
  g_return_val_if_fail (event != NULL, FALSE);
  if (user_data == nullptr) {
    event->has_user_data = false;
    event->user_data.clear ();
    return TRUE;
  }
  if (!valid_text (user_data))
    return FALSE;
  event->has_user_data = true;
  event->user_data = user_data;
  return TRUE;
}

// The event stays the caller's, to be freed with event_free() whatever the result. A state event
// needs the value of its state key, which tells the bus which instance it replaces.
gboolean
event_producer_send_event_async (EventProducer *producer, Event *event)
{
  g_return_val_if_fail (producer != NULL, FALSE);
  g_return_val_if_fail (event != NULL, FALSE);
  if (event->state_key.empty ())
    return eventlib::bus_send_event (producer->bus, *event);
  const EventValue *instance = find_value (*event, event->state_key);
  if (instance == nullptr) {
    g_debug ("State event of producer '%s' has no '%s': sent as a plain event",
             producer->name.c_str (), event->state_key.c_str ());
    return eventlib::bus_send_event (producer->bus, *event);
  }
  return eventlib::bus_send_state_event (producer->bus, *event, instance->value);
}

void
event_free (Event *event)
{
  delete event;
}

// ---------------------------------------------------------------------
// Consumer side

EventConsumer *
event_consumer_new (const gchar *name)
{
  g_return_val_if_fail (name != NULL, NULL);
  EventConsumer *consumer = new EventConsumer;
  consumer->name = name;
  consumer->bus = eventlib::bus_acquire ();
  StateLock lock;
  consumers.push_back (consumer);
  log_call_locked (std::string ("consumer_new ") + name);
  return consumer;
}

// Leaving the list stops new deliveries, and retiring waits for running callbacks, except on the
// delivery thread. Subscriptions still being collected outlive the consumer through their own
// references.
void
event_consumer_free (EventConsumer *consumer)
{
  if (consumer == nullptr)
    return;
  {
    StateLock lock;
    erase_pointer (consumers, consumer);
    log_call_locked ("consumer_free " + consumer->name);
    for (const std::shared_ptr<Subscription> &s : consumer->subscriptions)
      retire_subscription_locked (s.get ());
  }
  eventlib::bus_release (consumer->bus);
  delete consumer;
}

SubscribeExpression *
subscribe_expression_new (void)
{
  return new SubscribeExpression;
}

void
subscribe_expression_free (SubscribeExpression *e)
{
  delete e;
}

// Keeps one term per key: adding a key again replaces its value. Two terms with the same key and
// different values could never both match.
gboolean
subscribe_expression_add_key_value (SubscribeExpression *e, const gchar *key, const gchar *value)
{
  g_return_val_if_fail (e != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);
  for (Term &t : e->terms) {
    if (t.key == key) {
      t.value = value;
      return TRUE;
    }
  }
  e->terms.push_back ({ key, value, "" });
  return TRUE;
}

gboolean
subscribe_expression_set_name_space (SubscribeExpression *e, const gchar *key,
                                     const gchar *name_space)
{
  g_return_val_if_fail (e != NULL, FALSE);
  g_return_val_if_fail (key != NULL, FALSE);
  g_return_val_if_fail (name_space != NULL, FALSE);
  for (Term &t : e->terms) {
    if (t.key == key) {
      t.name_space = name_space;
      return TRUE;
    }
  }
  g_warning ("Key '%s' is not in the expression", key);
  return FALSE;
}

gint
event_consumer_subscribe (EventConsumer *consumer, SubscribeExpression *e, EventCallback callback,
                          gpointer user_data)
{
  g_return_val_if_fail (consumer != NULL, -1);
  g_return_val_if_fail (e != NULL, -1);
  g_return_val_if_fail (callback != NULL, -1);
  // An empty list would match every event, so it is refused here, unlike in a recorder.
  if (e->terms.empty ()) {
    g_warning ("Subscription of consumer '%s' has no key/value pair", consumer->name.c_str ());
    return -1;
  }
  auto s = std::make_shared<Subscription> ();
  s->terms = e->terms;
  s->callback = callback;
  s->user_data = user_data;
  gint id;
  {
    // Priming and the pending count are set in the same step that makes the subscription visible.
    // Events arriving from now on are held, and a flush started after this call waits for the
    // states.
    StateLock lock;
    s->id = id = next_subscription_id++;
    s->priming = true;
    primings_pending++;
    consumer->subscriptions.push_back (s);
    log_call_locked ("subscribe " + std::to_string (s->id) + " " + describe_terms (s->terms));
  }
  // Called without state_lock, as both functions take it. One of the two must run, once, because
  // each deletes the shared_ptr passed here and ends the priming.
  eventlib::bus_collect_states (consumer->bus, deliver_collected_states, drop_collection,
                                new std::shared_ptr<Subscription> (s));
  return id;
}

// When this returns on any thread but the delivery thread, the callback is no longer running and
// user_data can be freed. Called from a callback, the current one still finishes.
gboolean
event_consumer_unsubscribe (EventConsumer *consumer, gint subscription_id, GError **error)
{
  g_return_val_if_fail (consumer != NULL, FALSE);
  StateLock lock;
  auto &list = consumer->subscriptions;
  auto found = std::find_if (list.begin (), list.end (),
                             [subscription_id] (const std::shared_ptr<Subscription> &s) {
                               return s->id == subscription_id;
                             });
  if (found == list.end ()) {
    g_warning ("Unknown subscription %d of consumer '%s'", subscription_id,
               consumer->name.c_str ());
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown subscription %d",
                 subscription_id);
    return FALSE;
  }
  // Copied before the erase, which drops the list's reference and may otherwise destroy the
  // subscription while it is being retired.
  std::shared_ptr<Subscription> s = *found;
  list.erase (found);
  log_call_locked ("unsubscribe " + std::to_string (subscription_id));
  retire_subscription_locked (s.get ());
  return TRUE;
}

// The text belongs to the event: it is valid until the event is freed or its values are changed.
const gchar *
event_get_value (Event *event, const gchar *key)
{
  g_return_val_if_fail (event != NULL, NULL);
  g_return_val_if_fail (key != NULL, NULL);
  const EventValue *v = find_value (*event, key);
  return v != nullptr ? v->value.c_str () : nullptr;
}

// Returns a new string for the caller to g_free(), or NULL when there is none; empty user data
// gives "".
gchar *
event_get_user_data (Event *event)
{
  g_return_val_if_fail (event != NULL, NULL);
  return event->has_user_data ? g_strdup (event->user_data.c_str ()) : nullptr;
}

// ---------------------------------------------------------------------
// Test and tool controls

namespace {

// Adds events sent and events delivered, so movement at either end changes the sum. It calls into
// the bus with state_lock held, so that call must not need state_lock.
guint64
progress_locked (eventlib::Bus *bus) REQUIRES (state_lock)
{
  EventQueueStats stats = {};
  eventlib::bus_queue_stats (bus, &stats);
  return stats.sent_events + delivered_events;
}

void
wait_for_flush_marker_locked (eventlib::Bus *bus, guint64 token) REQUIRES (state_lock)
{
  guint64 progress = progress_locked (bus);
  gint64 deadline = g_get_monotonic_time () + FLUSH_STALL_US;
  // Pending primings count for all subscriptions, not only the caller's, and include ones started
  // during the wait.
  while (flush_seen < token || primings_pending > 0) {
    if (g_cond_wait_until (&state_cond, &state_lock, deadline))
      continue;
    // Reached only on a time-out. If the sum went from 40 to 41 in 20 seconds, the wait goes on
    // for another 20; if it is still 40, the flush gives up.
    guint64 now = progress_locked (bus);
    if (now == progress) {
      g_warning ("Event delivery was not flushed: nothing was sent or delivered for %d s",
                 (int) (FLUSH_STALL_US / G_USEC_PER_SEC));
      return;
    }
    progress = now;
    deadline = g_get_monotonic_time () + FLUSH_STALL_US;
  }
}

}  // namespace

void
event_stand_in_flush (void)
{
  // The marker is handled by the delivery thread, so waiting for it there would block the very
  // thread that has to report it.
  if (eventlib::on_delivery_thread ()) {
    g_warning ("event_stand_in_flush() called on the delivery thread");
    return;
  }
  // Uses a bus only if there is one already; without it there is nothing to wait for.
  eventlib::Bus *bus = eventlib::bus_acquire_existing ();
  if (bus == nullptr)
    return;
  {
    StateLock lock;
    // Allocated and queued under one lock, so markers leave in token order.
    guint64 token = ++flush_sent;
    if (eventlib::bus_send_flush_marker (bus, token))
      wait_for_flush_marker_locked (bus, token);
  }
  eventlib::bus_release (bus);
}

gboolean
event_stand_in_get_queue_stats (EventQueueStats *stats)
{
  g_return_val_if_fail (stats != NULL, FALSE);
  eventlib::Bus *bus = eventlib::bus_acquire_existing ();
  if (bus == nullptr)
    return FALSE;
  bool open = eventlib::bus_queue_stats (bus, stats);
  eventlib::bus_release (bus);
  return open;
}

void
event_stand_in_hold_sending (gboolean hold)
{
  eventlib::bus_hold_sending (hold);
}

void
event_stand_in_set_prepare_fails (gboolean fail)
{
  g_atomic_int_set (&prepare_fails, fail ? 1 : 0);
}

// Describes all live producers of that name, one after another. An unknown name gives an empty
// string, not NULL; the caller frees the result with g_free().
gchar *
event_stand_in_describe_declarations (const gchar *producer_name)
{
  g_return_val_if_fail (producer_name != NULL, NULL);
  GString *out = g_string_new (nullptr);
  StateLock lock;
  for (EventProducer *p : producers)
    if (p->name == producer_name)
      for (const Declared &d : p->declarations)
        describe_declaration (out, d.declaration);
  return g_string_free (out, FALSE);
}

// Copies the log into a NULL-terminated array for g_strfreev(); the extra zeroed slot is the
// terminator.
gchar **
event_stand_in_call_log (void)
{
  StateLock lock;
  gchar **log = g_new0 (gchar *, call_log.size () + 1);
  for (gsize i = 0; i < call_log.size (); i++)
    log[i] = g_strdup (call_log[i].c_str ());
  return log;
}

void
event_stand_in_clear_call_log (void)
{
  StateLock lock;
  call_log.clear ();
}

// Takes key/value pairs ended by NULL. The terms are complete before the recorder is listed, since
// deliveries may read them from then on.
EventRecorder *
event_recorder_new (const gchar *first_key, ...)
{
  EventRecorder *recorder = new EventRecorder;
  va_list args;
  va_start (args, first_key);
  recorder->terms = terms_from_pairs (first_key, args);
  va_end (args);
  recorder->bus = eventlib::bus_acquire ();
  StateLock lock;
  recorders.push_back (recorder);
  return recorder;
}

// Unlisted under the lock first, so no delivery can append to it while it is deleted. Texts handed
// out by the recorder end with it.
void
event_recorder_free (EventRecorder *recorder)
{
  if (recorder == nullptr)
    return;
  {
    StateLock lock;
    erase_pointer (recorders, recorder);
  }
  eventlib::bus_release (recorder->bus);
  delete recorder;
}

// Waits until at least count events are held in total, not count new ones, so clear the recorder
// to wait for fresh events. A count of 0 returns TRUE at once.
gboolean
event_recorder_wait (EventRecorder *recorder, guint count, guint timeout_ms)
{
  g_return_val_if_fail (recorder != NULL, FALSE);
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * G_TIME_SPAN_MILLISECOND;
  StateLock lock;
  while (recorder->events.size () < count)
    if (!g_cond_wait_until (&state_cond, &state_lock, deadline))
      break;
  // Tests the count again after a time-out, so an event that came at the last moment still gives
  // TRUE.
  return recorder->events.size () >= count;
}

guint
event_recorder_count (EventRecorder *recorder)
{
  g_return_val_if_fail (recorder != NULL, 0);
  StateLock lock;
  return recorder->events.size ();
}

// NULL means either no such event or no such key. The text is the recorder's own and stays valid
// until it is cleared or freed.
const gchar *
event_recorder_get_value (EventRecorder *recorder, guint index, const gchar *key)
{
  g_return_val_if_fail (recorder != NULL, NULL);
  g_return_val_if_fail (key != NULL, NULL);
  StateLock lock;
  const _Event *event = recorded_locked (recorder, index);
  if (event == nullptr)
    return nullptr;
  const EventValue *v = find_value (*event, key);
  return v != nullptr ? v->value.c_str () : nullptr;
}

// Returns copies for g_strfreev(), in the event's own key order. An index past the end gives an
// empty array, not NULL.
gchar **
event_recorder_get_keys (EventRecorder *recorder, guint index)
{
  g_return_val_if_fail (recorder != NULL, NULL);
  StateLock lock;
  const _Event *event = recorded_locked (recorder, index);
  gsize n = event != nullptr ? event->values.size () : 0;
  gchar **keys = g_new0 (gchar *, n + 1);
  for (gsize i = 0; i < n; i++)
    keys[i] = g_strdup (event->values[i].key.c_str ());
  return keys;
}

// Unlike event_get_user_data(), this returns the recorder's own text, which must not be freed and
// ends with a clear.
const gchar *
event_recorder_get_user_data (EventRecorder *recorder, guint index)
{
  g_return_val_if_fail (recorder != NULL, NULL);
  StateLock lock;
  const _Event *event = recorded_locked (recorder, index);
  if (event == nullptr || !event->has_user_data)
    return nullptr;
  return event->user_data.c_str ();
}

// Later events are numbered from index 0 again, and texts obtained earlier from this recorder
// become invalid.
void
event_recorder_clear (EventRecorder *recorder)
{
  g_return_if_fail (recorder != NULL);
  StateLock lock;
  recorder->events.clear ();
}
