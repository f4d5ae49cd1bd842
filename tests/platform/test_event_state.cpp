// SPDX-License-Identifier: LGPL-2.1-or-later
// Stateful events of the event library stand-in, across processes on the
// private bus: a new subscription receives the current state of every
// instance first, then live events, each exactly once, also when it is
// made while states fly; states of a producer that is gone are never
// replayed; the number of kept instances is bounded.
//
// The producer runs in a child (this program again, as a role) that
// takes its orders on stdin, so the test decides what happens before and
// after the subscription.
#include <gio/gio.h>
#include <glib.h>

#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>

#include "util/or_text.h"

namespace {

constexpr guint WAIT_MS = 20000;
constexpr gint TEXT_TYPE = 4;
constexpr const gchar *ROLE_VARIABLE = "RECINDEX_STATE_TEST_ROLE";
constexpr gulong PACE_US = 1000;

// ---------------------------------------------------------------------
// The producer, in this process or as the child's role

struct StateProducer {
  EventProducer *producer = nullptr;
  gint declaration = -1;

  // @stateful: "DiskID" names the instance.
  explicit StateProducer (bool stateful)
  {
    producer = event_producer_new ("state test producer");
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", "StateTest", TEXT_TYPE);
    event_declaration_add_key (d, "DiskID", TEXT_TYPE);
    if (stateful)
      event_declaration_add_key_tag (d, "DiskID", "state-instance");
    declaration = event_producer_declare (producer, d);
    event_declaration_free (d);
  }
  ~StateProducer () { event_producer_free (producer); }
  StateProducer (const StateProducer &) = delete;
  StateProducer &operator= (const StateProducer &) = delete;

  void send (const std::string &disk, const std::string &value)
  {
    Event *event = event_producer_prepare_event (producer, declaration);
    g_assert_nonnull (event);
    event_set_value (event, "DiskID", disk.c_str ());
    event_set_value (event, "Value", value.c_str ());
    event_producer_send_event_async (producer, event);
    event_free (event);
  }

  // Values from..to, instance i % @disks for value i.
  void burst (guint disks, guint from, guint to)
  {
    for (guint i = from; i <= to; i++)
      send ("D" + std::to_string (i % disks), std::to_string (i));
  }
};

// Sends values 1, 2, ... (instance i % disks) on a thread of its own
// until stopped, so subscriptions are made while states fly. Paced at a
// thousand a second: a sender faster than eight subscriptions take its
// states (under a sanitizer, on a loaded machine) only fills the bus
// daemon's queue for them, which then drops messages.
class Stream {
public:
  // Returns once the first value has been sent.
  Stream (StateProducer &producer, guint disks) : producer_ (producer), disks_ (disks)
  {
    producer_.send ("D" + std::to_string (1 % disks_), "1");
    last_ = 1;
    thread_ = g_thread_new ("state-stream", run, this);
  }
  // Returns: the last value sent.
  guint stop ()
  {
    g_atomic_int_set (&stopping_, 1);
    g_thread_join (thread_);
    return last_;
  }

private:
  static gpointer run (gpointer data)
  {
    auto *self = static_cast<Stream *> (data);
    for (guint i = 2; !g_atomic_int_get (&self->stopping_); i++) {
      self->producer_.send ("D" + std::to_string (i % self->disks_), std::to_string (i));
      self->last_ = i;
      g_usleep (PACE_US);
    }
    return nullptr;
  }

  StateProducer &producer_;
  guint disks_;
  GThread *thread_;
  gint stopping_ = 0;
  guint last_ = 0;
};

// Orders, one a line: "stateful" or "plain" (make the producer), "send
// DISK VALUE", "burst DISKS FROM TO", "stream DISKS" (start a Stream;
// answers "ok" once its first value was routed),
// "stop" (stop it; answers "last N"), "free" (free the producer), "sync"
// (answers "ok" once all sent was routed), "quit".
int
run_producer_role ()
{
  StateProducer *producer = nullptr;
  Stream *stream = nullptr;
  gchar line[256];
  while (fgets (line, sizeof line, stdin) != nullptr) {
    gchar **words = g_strsplit (g_strstrip (line), " ", -1);
    const std::string order = words[0] != nullptr ? words[0] : "";
    if (order == "stateful" || order == "plain") {
      producer = new StateProducer (order == "stateful");
    } else if (order == "send") {
      producer->send (words[1], words[2]);
    } else if (order == "burst") {
      producer->burst (atoi (words[1]), atoi (words[2]), atoi (words[3]));
    } else if (order == "stream") {
      stream = new Stream (*producer, atoi (words[1]));
      event_stand_in_flush ();
      printf ("ok\n");
      fflush (stdout);
    } else if (order == "stop") {
      printf ("last %u\n", stream->stop ());
      fflush (stdout);
      delete stream;
      stream = nullptr;
    } else if (order == "free") {
      delete producer;
      producer = nullptr;
    } else if (order == "sync") {
      event_stand_in_flush ();
      printf ("ok\n");
      fflush (stdout);
    }
    g_strfreev (words);
    if (order == "quit")
      break;
  }
  delete producer;
  return 0;
}

class ProducerChild {
public:
  ProducerChild ()
  {
    gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
    g_assert_nonnull (self);
    GSubprocessLauncher *launcher = g_subprocess_launcher_new (
        (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_setenv (launcher, ROLE_VARIABLE, "producer", TRUE);
    GError *error = nullptr;
    child_ = g_subprocess_launcher_spawn (launcher, &error, self, nullptr);
    g_assert_no_error (error);
    g_object_unref (launcher);
    g_free (self);
    replies_ = g_data_input_stream_new (g_subprocess_get_stdout_pipe (child_));
  }
  ~ProducerChild ()
  {
    if (!exited_)
      quit ();
    g_object_unref (replies_);
    g_object_unref (child_);
  }
  ProducerChild (const ProducerChild &) = delete;
  ProducerChild &operator= (const ProducerChild &) = delete;

  void order (const std::string &line)
  {
    std::string text = line + "\n";
    GError *error = nullptr;
    g_output_stream_write_all (g_subprocess_get_stdin_pipe (child_), text.data (), text.size (),
                               nullptr, nullptr, &error);
    g_assert_no_error (error);
  }

  void reply (const char *expected)
  {
    gchar *line = g_data_input_stream_read_line (replies_, nullptr, nullptr, nullptr);
    g_assert_cmpstr (line, ==, expected);
    g_free (line);
  }

  // Returns once everything ordered so far was sent and routed.
  void sync ()
  {
    order ("sync");
    reply ("ok");
  }

  // Stops the child's stream. Returns: its last value.
  guint stop_stream ()
  {
    order ("stop");
    gchar *reply = g_data_input_stream_read_line (replies_, nullptr, nullptr, nullptr);
    g_assert_true (g_str_has_prefix (reply, "last "));
    guint last = atoi (reply + 5);
    g_free (reply);
    return last;
  }

  void quit ()
  {
    order ("quit");
    GError *error = nullptr;
    g_assert_true (g_subprocess_wait_check (child_, nullptr, &error));
    g_assert_no_error (error);
    exited_ = true;
  }

private:
  GSubprocess *child_ = nullptr;
  GDataInputStream *replies_ = nullptr;
  bool exited_ = false;
};

// ---------------------------------------------------------------------
// The subscriber

struct Inbox {
  GMutex lock;
  GCond cond;
  std::vector<std::string> seen;  // "DISK=VALUE"

  Inbox ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Inbox ()
  {
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }

  // Waits until the event "DISK=VALUE" @entry came.
  bool wait_for (const std::string &entry)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock (&lock);
    bool found = false;
    while (!found) {
      for (const std::string &s : seen)
        found = found || s == entry;
      if (!found && !g_cond_wait_until (&cond, &lock, deadline))
        break;
    }
    g_mutex_unlock (&lock);
    return found;
  }

  bool wait_for_count (gsize n)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock (&lock);
    while (seen.size () < n && g_cond_wait_until (&cond, &lock, deadline))
      ;
    bool reached = seen.size () >= n;
    g_mutex_unlock (&lock);
    return reached;
  }

  std::string joined ()
  {
    g_mutex_lock (&lock);
    std::string text;
    for (const std::string &s : seen)
      text += (text.empty () ? "" : " ") + s;
    g_mutex_unlock (&lock);
    return text;
  }

  std::vector<std::string> copy ()
  {
    g_mutex_lock (&lock);
    std::vector<std::string> out = seen;
    g_mutex_unlock (&lock);
    return out;
  }
};

void
collect (Event *event, gpointer user_data)
{
  auto *inbox = static_cast<Inbox *> (user_data);
  const gchar *disk = event_get_value (event, "DiskID");
  const gchar *value = event_get_value (event, "Value");
  g_mutex_lock (&inbox->lock);
  inbox->seen.push_back (std::string (or_text (disk, "?")) + "=" + or_text (value, "?"));
  g_cond_broadcast (&inbox->cond);
  g_mutex_unlock (&inbox->lock);
  event_free (event);
}

struct Subscriber {
  EventConsumer *consumer = event_consumer_new ("state test subscriber");
  Inbox inbox;

  // @disk: nullptr for every instance. Returns once the states are in.
  explicit Subscriber (const gchar *disk = nullptr)
  {
    SubscribeExpression *e = subscribe_expression_new ();
    subscribe_expression_add_key_value (e, "Category", "StateTest");
    if (disk != nullptr)
      subscribe_expression_add_key_value (e, "DiskID", disk);
    g_assert_cmpint (event_consumer_subscribe (consumer, e, collect, &inbox), >, 0);
    subscribe_expression_free (e);
    event_stand_in_flush ();
  }
  ~Subscriber () { event_consumer_free (consumer); }
  Subscriber (const Subscriber &) = delete;
  Subscriber &operator= (const Subscriber &) = delete;
};

// ---------------------------------------------------------------------

// What the producer did before the subscription, and what the subscriber
// receives: its states first, then what is sent after it subscribed
// ("D0=live", "D0=end", "D1=end", the last telling the test it is all).
struct OrderCase {
  const char *name;
  std::vector<std::string> before;  // orders to the child
  const gchar *only_disk;           // the subscription's DiskID, or nullptr
  const char *expected;
};

void
test_ordering_rules ()
{
  const OrderCase cases[] = {
    { "latest state of each instance, in the order they were set, then live",
      { "stateful", "send D0 a1", "send D1 b1", "send D0 a2" },
      nullptr,
      "D1=b1 D0=a2 D0=live D0=end D1=end" },
    { "the expression picks the instances",
      { "stateful", "send D0 a1", "send D1 b1" },
      "D1",
      "D1=b1 D1=end" },
    { "a plain declaration keeps nothing",
      { "plain", "send D0 a1" },
      nullptr,
      "D0=live D0=end D1=end" },
    { "a freed producer's states are gone",
      { "stateful", "send D0 a1", "free", "stateful" },
      nullptr,
      "D0=live D0=end D1=end" },
    { "no state before: only live", { "stateful" }, nullptr, "D0=live D0=end D1=end" },
  };
  for (const OrderCase &c : cases) {
    g_test_message ("case: %s", c.name);
    ProducerChild child;
    for (const std::string &order : c.before)
      child.order (order);
    child.sync ();
    Subscriber subscriber (c.only_disk);
    // A second instance's live end tells the filtered case is complete.
    child.order ("send D0 live");
    child.order ("send D0 end");
    child.order ("send D1 end");
    child.sync ();
    g_assert_true (subscriber.inbox.wait_for ("D1=end"));
    std::string seen = subscriber.inbox.joined ();
    g_assert_cmpstr (seen.c_str (), ==, c.expected);
  }
}

// A state from a process that has exited is never replayed.
void
test_exited_producer_not_replayed ()
{
  {
    ProducerChild child;
    child.order ("stateful");
    child.order ("send D0 stale");
    child.sync ();
    child.quit ();
  }
  Subscriber subscriber;
  StateProducer here (true);
  here.send ("D0", "end");
  g_assert_true (subscriber.inbox.wait_for ("D0=end"));
  std::string seen = subscriber.inbox.joined ();
  g_assert_cmpstr (seen.c_str (), ==, "D0=end");
}

// Each instance's values, as delivered, must be one run without a gap or
// a repeat up to the last one sent (values 1 to @last, value i of
// instance i % @disks).
void
assert_runs_complete (const std::vector<std::string> &seen, guint disks, guint last)
{
  std::vector<gint64> previous (disks, -1);
  for (const std::string &s : seen) {
    guint disk = atoi (s.c_str () + 1);
    gint64 value = g_ascii_strtoll (s.c_str () + s.find ('=') + 1, nullptr, 10);
    g_assert_cmpuint (disk, <, disks);
    if (previous[disk] >= 0)
      g_assert_cmpint (value, ==, previous[disk] + disks);
    previous[disk] = value;
  }
  // Each instance ends with the last value sent to it (none for one that
  // the stream never reached).
  for (guint d = 0; d < disks; d++) {
    gint64 last_of_d = (gint64) last - (gint64) ((last + disks - d) % disks);
    g_assert_cmpint (previous[d], ==, last_of_d >= 1 ? last_of_d : -1);
  }
}

struct FlyingCase {
  const char *name;
  bool in_process;
  guint disks;
};

// Subscriptions made one after another while a producer sends states as
// fast as it can: each gets every instance's state once and every later
// value once.
void
test_subscriptions_while_states_fly ()
{
  constexpr guint SUBSCRIPTIONS = 8;
  const FlyingCase cases[] = {
    { "producer in another process, one instance", false, 1 },
    { "producer in another process, three instances", false, 3 },
    { "producer in this process, three instances", true, 3 },
  };
  for (const FlyingCase &c : cases) {
    g_test_message ("case: %s", c.name);
    ProducerChild *child = nullptr;
    StateProducer *here = nullptr;
    Stream *stream = nullptr;
    if (c.in_process) {
      here = new StateProducer (true);
      stream = new Stream (*here, c.disks);
    } else {
      child = new ProducerChild ();
      child->order ("stateful");
      child->order ("stream " + std::to_string (c.disks));
      child->reply ("ok");
    }
    // Each subscription sees a live value before the next is made, so all
    // are made while states fly.
    std::vector<Subscriber *> subscribers;
    for (guint i = 0; i < SUBSCRIPTIONS; i++) {
      subscribers.push_back (new Subscriber ());
      g_assert_true (subscribers.back ()->inbox.wait_for_count (2));
    }
    guint last = stream != nullptr ? stream->stop () : child->stop_stream ();
    for (Subscriber *s : subscribers) {
      g_assert_true (
          s->inbox.wait_for ("D" + std::to_string (last % c.disks) + "=" + std::to_string (last)));
      assert_runs_complete (s->inbox.copy (), c.disks, last);
      delete s;
    }
    delete stream;
    delete child;
    delete here;
  }
}

// The kept instances are bounded: exactly at the bound all are kept, one
// past it is sent but not kept.
void
test_instances_bounded ()
{
  constexpr guint BOUND = 1024;
  ProducerChild child;
  child.order ("stateful");
  for (guint i = 0; i < BOUND + 1; i++)
    child.order ("send D" + std::to_string (i) + " " + std::to_string (i));
  child.sync ();
  Subscriber subscriber;
  child.order ("send D0 end");
  child.sync ();
  g_assert_true (subscriber.inbox.wait_for ("D0=end"));
  std::vector<std::string> seen = subscriber.inbox.copy ();
  g_assert_cmpuint (seen.size (), ==, BOUND + 1);
  std::string last_state = "D" + std::to_string (BOUND - 1) + "=" + std::to_string (BOUND - 1);
  g_assert_cmpstr (seen[BOUND - 1].c_str (), ==, last_state.c_str ());
  g_assert_cmpstr (seen[BOUND].c_str (), ==, "D0=end");
}

// A flood of state requests whose answers are never read: the producer
// still answers a subscription made after it, with its states.
void
test_answers_after_a_flood ()
{
  ProducerChild child;
  child.order ("stateful");
  child.order ("send D0 a1");
  child.sync ();
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *names = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  std::vector<std::string> owners;
  GVariantIter *iter = nullptr;
  const gchar *name = nullptr;
  g_variant_get (names, "(as)", &iter);
  while (g_variant_iter_loop (iter, "&s", &name))
    if (g_str_has_prefix (name, "org.recindex.EventState1.c"))
      owners.emplace_back (name);
  g_variant_iter_free (iter);
  g_variant_unref (names);
  g_assert_cmpuint (owners.size (), ==, 1);
  for (guint i = 0; i < 5000; i++) {
    GDBusMessage *call = g_dbus_message_new_method_call (
        owners[0].c_str (), "/org/recindex/EventBus1", "org.recindex.EventState1", "GetStates");
    g_dbus_connection_send_message (bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref (call);
  }
  g_dbus_connection_flush_sync (bus, nullptr, nullptr);
  Subscriber subscriber;
  child.order ("send D1 end");
  child.sync ();
  g_assert_true (subscriber.inbox.wait_for ("D1=end"));
  std::string seen = subscriber.inbox.joined ();
  g_assert_cmpstr (seen.c_str (), ==, "D0=a1 D1=end");
  g_object_unref (bus);
}

// A stateful declaration must name one instance key.
void
test_two_instance_keys_refused ()
{
  EventProducer *producer = event_producer_new ("two keys");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key (d, "A", TEXT_TYPE);
  event_declaration_add_key (d, "B", TEXT_TYPE);
  event_declaration_add_key_tag (d, "A", "state-instance");
  event_declaration_add_key_tag (d, "B", "state-instance");
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Keys 'A' and 'B' both name the state's instance");
  g_assert_cmpint (event_producer_declare (producer, d), ==, -1);
  g_test_assert_expected_messages ();
  event_declaration_free (d);
  event_producer_free (producer);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (g_strcmp0 (g_getenv (ROLE_VARIABLE), "producer") == 0)
    return run_producer_role ();
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/event-state/ordering-rules", test_ordering_rules);
  g_test_add_func ("/event-state/exited-producer-not-replayed", test_exited_producer_not_replayed);
  g_test_add_func ("/event-state/subscriptions-while-states-fly",
                   test_subscriptions_while_states_fly);
  g_test_add_func ("/event-state/instances-bounded", test_instances_bounded);
  g_test_add_func ("/event-state/answers-after-a-flood", test_answers_after_a_flood);
  g_test_add_func ("/event-state/two-instance-keys-refused", test_two_instance_keys_refused);
  return g_test_run ();
}
