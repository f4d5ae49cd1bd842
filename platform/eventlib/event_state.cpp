// SPDX-License-Identifier: LGPL-2.1-or-later
// The states a process keeps for its stateful declarations, how it hands
// them out, and how a new subscription collects them from every process.
//
// Exactly once across processes: a process numbers its stateful events in
// the order they enter its send queue (event_bus.cpp holds one lock over
// numbering and queueing), and a snapshot says up to which number it
// holds. A subscriber's match rule is in place before it asks, so every
// state sent after the snapshot reaches it live; those at or below the
// snapshot's number may still be on their way, and it drops them
// (eventlib.cpp).
//
// Memory: the table is capped at MAX_INSTANCES; requests wait in a
// bounded queue and are answered one at a time, each answer written out
// before the next is made (StateServer), so a flood costs neither a queue
// of answers in GDBus's output nor anything kept per asker.
#include "event_state.h"

#include <algorithm>

#include "event_wire.h"
#include "util/glib_ptr.h"

namespace eventlib {

namespace {

constexpr const gchar *STATE_INTERFACE = "org.recindex.EventState1";
constexpr const gchar *STATE_NAME_PREFIX = "org.recindex.EventState1.c";
constexpr const gchar *STATE_PATH = "/org/recindex/EventBus1";
constexpr const gchar *GET_STATES = "GetStates";
// A producer answers from its GDBus worker thread, but behind what its
// connection already has to write (up to its send queue's bound): a busy
// or loaded one is waited for as long as D-Bus waits for any reply. One
// that does not answer even then is stuck, and the subscription goes on
// without its states rather than hold every delivery of this process.
constexpr gint GET_STATES_TIMEOUT_MS = 25000;

GVariant *
batch_variant (const std::string &batch)
{
  return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, batch.data (), batch.size (), 1);
}

bool
is_get_states (GDBusMessage *message)
{
  return g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL
         && g_strcmp0 (g_dbus_message_get_interface (message), STATE_INTERFACE) == 0
         && g_strcmp0 (g_dbus_message_get_member (message), GET_STATES) == 0
         && g_strcmp0 (g_dbus_message_get_path (message), STATE_PATH) == 0;
}

// The answer to one "GetStates", written out before the next is made.
void
answer_get_states (GDBusConnection *connection, GDBusMessage *request, StateTable &table)
{
  std::string batch;
  guint64 seq = table.snapshot (batch);
  GDBusMessage *reply = g_dbus_message_new_method_reply (request);
  g_dbus_message_set_body (reply, g_variant_new ("(t@ay)", seq, batch_variant (batch)));
  GError *raw = nullptr;
  if (!g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       &raw)) {
    GErrorPtr error (raw);
    g_warning ("Could not answer GetStates of '%s': %s", g_dbus_message_get_sender (request),
               error->message);
  }
  g_object_unref (reply);
  // Its failure only means the connection is closed.
  g_dbus_connection_flush_sync (connection, nullptr, nullptr);
}

// Returns: false (and the events untouched) when @reply is not a well-formed
// answer.
bool
read_states_reply (GVariant *body, ProducerStates &states, std::string &error)
{
  if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(tay)"))) {
    error = "the reply is not (tay)";
    return false;
  }
  GVariant *array = g_variant_get_child_value (body, 1);
  g_variant_get_child (body, 0, "t", &states.seq);
  gsize size = 0;
  const guint8 *data = static_cast<const guint8 *> (g_variant_get_fixed_array (array, &size, 1));
  ParsedBatch parsed;
  bool ok = parse_batch (data, size, parsed, error);
  for (const EventView &view : parsed.events)
    states.events.push_back (event_from_view (view));
  g_variant_unref (array);
  return ok;
}

// Returns: false when the process could not be asked or gave no answer.
bool
ask_states (GDBusConnection *connection, const gchar *name, ProducerStates &states)
{
  GDBusMessage *call =
      g_dbus_message_new_method_call (name, STATE_PATH, STATE_INTERFACE, GET_STATES);
  GError *raw = nullptr;
  GDBusMessage *reply = g_dbus_connection_send_message_with_reply_sync (
      connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, GET_STATES_TIMEOUT_MS, nullptr, nullptr,
      &raw);
  g_object_unref (call);
  if (reply == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not ask '%s' for its states: %s", name, error->message);
    return false;
  }
  bool ok = false;
  if (g_dbus_message_get_message_type (reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    // The process left between the listing and the call: it has no state.
    if (g_strcmp0 (g_dbus_message_get_error_name (reply),
                   "org.freedesktop.DBus.Error.ServiceUnknown")
        != 0)
      g_warning ("'%s' refused its states: %s", name, g_dbus_message_get_error_name (reply));
  } else {
    std::string why;
    states.sender = g_dbus_message_get_sender (reply);
    ok = read_states_reply (g_dbus_message_get_body (reply), states, why);
    if (!ok)
      g_warning ("Dropped the states of '%s': %s", name, why.c_str ());
  }
  g_object_unref (reply);
  return ok;
}

std::vector<std::string>
state_owners (GDBusConnection *connection)
{
  std::vector<std::string> names;
  GError *raw = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  if (reply == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not list the processes that keep states: %s", error->message);
    return names;
  }
  GVariantIter *iter = nullptr;
  const gchar *name = nullptr;
  g_variant_get (reply, "(as)", &iter);
  while (g_variant_iter_loop (iter, "&s", &name))
    if (g_str_has_prefix (name, STATE_NAME_PREFIX))
      names.emplace_back (name);
  g_variant_iter_free (iter);
  g_variant_unref (reply);
  return names;
}

}  // namespace

StateTable::StateTable ()
{
  g_mutex_init (&lock_);
}

StateTable::~StateTable ()
{
  g_mutex_clear (&lock_);
}

guint64
StateTable::record (gint declaration, const std::string &instance, const _Event &event)
{
  MutexLock lock (&lock_);
  auto found = std::find_if (kept_.begin (), kept_.end (), [&] (const Kept &k) {
    return k.declaration == declaration && k.instance == instance;
  });
  if (found == kept_.end ()) {
    if (kept_.size () >= MAX_INSTANCES) {
      if (!warned_full_)
        g_warning ("State of instance '%s' not kept: this process already keeps %zu states",
                   instance.c_str (), kept_.size ());
      warned_full_ = true;
      return 0;
    }
    kept_.push_back ({ declaration, instance, 0, {} });
    found = kept_.end () - 1;
  }
  found->seq = ++last_seq_;
  found->event = event;
  return found->seq;
}

void
StateTable::forget (gint declaration)
{
  MutexLock lock (&lock_);
  std::erase_if (kept_, [declaration] (const Kept &k) { return k.declaration == declaration; });
  warned_full_ = false;
}

guint64
StateTable::snapshot (std::string &batch)
{
  MutexLock lock (&lock_);
  std::vector<const Kept *> order;
  order.reserve (kept_.size ());
  for (const Kept &k : kept_)
    order.push_back (&k);
  std::sort (order.begin (), order.end (),
             [] (const Kept *a, const Kept *b) { return a->seq < b->seq; });
  batch.assign (1, static_cast<gchar> (WIRE_VERSION));
  for (const Kept *k : order)
    pack_event (batch, k->event);
  return last_seq_;
}

std::string
state_owner_name (GDBusConnection *connection)
{
  std::string name = STATE_NAME_PREFIX;
  for (const gchar *c = g_dbus_connection_get_unique_name (connection); *c != '\0'; c++) {
    if (*c == '.')
      name += '_';
    else if (*c != ':')
      name += *c;
  }
  return name;
}

// What the filter (on the GDBus worker thread, possibly still running
// after its removal) and the answering thread share.
struct StateServer::Shared {
  std::shared_ptr<StateTable> table;
  GMutex lock;
  GCond cond;
  std::deque<GDBusMessage *> waiting GUARDED_BY (lock);
  guint64 dropped GUARDED_BY (lock) = 0;
  bool stopping GUARDED_BY (lock) = false;

  explicit Shared (std::shared_ptr<StateTable> t) : table (std::move (t))
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Shared ()
  {
    for (GDBusMessage *m : waiting)
      g_object_unref (m);
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }
};

void
StateServer::free_shared (gpointer data)
{
  delete static_cast<std::shared_ptr<Shared> *> (data);
}

StateServer::StateServer (GDBusConnection *connection, std::shared_ptr<StateTable> table)
    : connection_ (G_DBUS_CONNECTION (g_object_ref (connection))),
      shared_ (std::make_shared<Shared> (std::move (table)))
{
  thread_ = g_thread_new ("event-states", run, this);
  filter_ = g_dbus_connection_add_filter (connection_, filter,
                                          new std::shared_ptr<Shared> (shared_), free_shared);
}

StateServer::~StateServer ()
{
  stop ();
  g_object_unref (connection_);
}

void
StateServer::stop ()
{
  if (thread_ == nullptr)
    return;
  g_dbus_connection_remove_filter (connection_, filter_);
  mutex_lock (&shared_->lock);
  shared_->stopping = true;
  g_cond_signal (&shared_->cond);
  mutex_unlock (&shared_->lock);
  g_thread_join (thread_);
  thread_ = nullptr;
}

GDBusMessage *
StateServer::filter (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  if (!incoming || !is_get_states (message))
    return message;
  Shared &shared = **static_cast<std::shared_ptr<Shared> *> (data);
  bool wanted = (g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
  mutex_lock (&shared.lock);
  if (wanted && !shared.stopping && shared.waiting.size () < MAX_WAITING) {
    shared.waiting.push_back (message);
    g_cond_signal (&shared.cond);
    message = nullptr;
  } else if (wanted && shared.dropped++ == 0) {
    g_warning ("Dropping requests for this process's states: %zu are waiting for an answer",
               shared.waiting.size ());
  }
  mutex_unlock (&shared.lock);
  if (message != nullptr)
    g_object_unref (message);
  return nullptr;
}

gpointer
StateServer::run (gpointer data)
{
  auto *self = static_cast<StateServer *> (data);
  Shared &shared = *self->shared_;
  mutex_lock (&shared.lock);
  for (;;) {
    while (shared.waiting.empty () && !shared.stopping)
      g_cond_wait (&shared.cond, &shared.lock);
    if (shared.stopping)
      break;
    GDBusMessage *request = shared.waiting.front ();
    shared.waiting.pop_front ();
    // The end of a flood: what it cost.
    if (shared.waiting.empty () && shared.dropped != 0) {
      g_warning ("Dropped %" G_GUINT64_FORMAT " requests for this process's states",
                 shared.dropped);
      shared.dropped = 0;
    }
    mutex_unlock (&shared.lock);
    answer_get_states (self->connection_, request, *shared.table);
    g_object_unref (request);
    mutex_lock (&shared.lock);
  }
  mutex_unlock (&shared.lock);
  return nullptr;
}

bool
state_offer (GDBusConnection *connection)
{
  std::string name = state_owner_name (connection);
  GError *raw = nullptr;
  // Flag 4: do not queue; the name is this connection's alone.
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", name.c_str (), 4u), G_VARIANT_TYPE ("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  if (reply == nullptr) {
    GErrorPtr error (raw);
    g_warning ("Could not take the name '%s' that offers this process's states: %s", name.c_str (),
               error->message);
    return false;
  }
  guint32 result = 0;
  g_variant_get (reply, "(u)", &result);
  g_variant_unref (reply);
  // 1: primary owner, 4: already the owner.
  if (result != 1 && result != 4) {
    g_warning ("The bus did not give the name '%s' to this process (answer %u)", name.c_str (),
               result);
    return false;
  }
  return true;
}

std::vector<ProducerStates>
state_collect (GDBusConnection *connection, StateTable &local)
{
  std::vector<ProducerStates> all;
  ProducerStates own;
  own.sender = g_dbus_connection_get_unique_name (connection);
  std::string batch;
  own.seq = local.snapshot (batch);
  ParsedBatch parsed;
  std::string error;
  if (parse_batch (reinterpret_cast<const guint8 *> (batch.data ()), batch.size (), parsed, error))
    for (const EventView &view : parsed.events)
      own.events.push_back (event_from_view (view));
  all.push_back (std::move (own));

  std::string own_name = state_owner_name (connection);
  for (const std::string &name : state_owners (connection)) {
    if (name == own_name)
      continue;
    ProducerStates states;
    if (ask_states (connection, name.c_str (), states))
      all.push_back (std::move (states));
  }
  return all;
}

}  // namespace eventlib
