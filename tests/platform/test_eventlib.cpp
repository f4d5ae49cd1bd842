// SPDX-License-Identifier: LGPL-2.1-or-later
// The event library stand-in on the private bus: delivery within and
// between processes, the delivery thread, matching, unsubscribing while
// callbacks run, bad input, and the controls tests rely on.
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>

#include "util/or_text.h"

namespace {

// Ceiling in milliseconds for the timed waits, not a delay: the wait loops below end as soon as
// their condition holds, so the full ten seconds pass only when something has gone wrong.
constexpr guint WAIT_MS = 10000;

// Counts callbacks and keeps what the test wants to look at afterwards.
struct Inbox {
  GMutex lock;
  GCond cond;
  // These fields are written by collect under the lock. The tests read them without it, but only
  // after a flush or a successful wait_for, when the callbacks they expect have run.
  guint calls = 0;
  std::vector<std::string> ids;
  std::string user_data;
  GThread *thread = nullptr;
  bool in_default_context = false;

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

  // Returns true once at least n callbacks have run, false if the deadline passes first. The loop
  // absorbs spurious wake-ups, and the answer comes from the counter rather than from the wait's
  // own result, so a callback that arrives just at the deadline still counts.
  bool wait_for (guint n)
  {
    // g_cond_wait_until takes an absolute monotonic time in microseconds: 10000 ms times 1000 is
    // 10000000 µs from now. It is computed once, so early wake-ups do not extend the wait.
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock (&lock);
    while (calls < n && g_cond_wait_until (&cond, &lock, deadline))
      ;
    bool reached = calls >= n;
    g_mutex_unlock (&lock);
    return reached;
  }
};

// Callback for plain subscriptions. It owns the event and must free it; user_data must be an Inbox
// that outlives the subscription. The tests that subscribe it with a null user_data send nothing
// that could match.
void
collect (Event *event, gpointer user_data)
{
  Inbox *inbox = static_cast<Inbox *> (user_data);
  g_mutex_lock (&inbox->lock);
  const gchar *id = event_get_value (event, "Id");
  // Copied into a string of the inbox, because the value belongs to the event, which is freed at
  // the end.
  inbox->ids.push_back (or_text (id, ""));
  // Unlike the value above, the user data is the caller's to free. An absent one is stored as
  // "(none)", so it stays distinct from an empty text.
  gchar *data = event_get_user_data (event);
  inbox->user_data = or_text (data, "(none)");
  g_free (data);
  inbox->thread = g_thread_self ();
  // True only if the calling thread currently owns the default main context; the tests use it to
  // show that callbacks do not run from there.
  inbox->in_default_context = g_main_context_is_owner (g_main_context_default ());
  // The counter goes up after the other fields are filled in, all under one lock, so whoever wakes
  // in wait_for finds the complete record of the callback.
  inbox->calls++;
  g_cond_broadcast (&inbox->cond);
  g_mutex_unlock (&inbox->lock);
  event_free (event);
}

// Builds an expression from the pairs, subscribes with it and returns what the library returned: a
// positive id, or -1 on refusal. It asserts nothing itself, so that test_bad_input can use it for
// calls that must fail.
gint
subscribe (EventConsumer *consumer,
           std::initializer_list<std::pair<const gchar *, const gchar *>> pairs,
           EventCallback callback, gpointer user_data)
{
  SubscribeExpression *e = subscribe_expression_new ();
  for (const auto &[key, value] : pairs)
    subscribe_expression_add_key_value (e, key, value);
  gint id = event_consumer_subscribe (consumer, e, callback, user_data);
  // The subscription does not take the expression over; it is freed here whether or not the
  // subscribe succeeded.
  subscribe_expression_free (e);
  return id;
}

// A producer with one declaration that has a fixed Category.
struct TestProducer {
  // Open to the tests, which use both members to prepare events by hand. Pass the struct by
  // pointer or reference: its destructor frees the producer, so a copy would free it a second
  // time.
  EventProducer *producer;
  gint declaration;

  explicit TestProducer (const gchar *category, const gchar *name = "test-producer")
      : producer (event_producer_new (name))
  {
    // The declaration object is needed only until it is declared. What stays is the number that
    // event_producer_declare returns, by which events are prepared later.
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", category, 4);
    event_declaration_add_key (d, "Id", 4);
    declaration = event_producer_declare (producer, d);
    event_declaration_free (d);
  }
  ~TestProducer () { event_producer_free (producer); }

  // Prepares an event that already carries the fixed Category, sets the pairs in the given order
  // and queues it. A null user_data leaves the user data unset, while "" sets an empty text.
  // Filler and OrderedSender call this from their own threads and send_from_callback from a
  // callback, so a failed assertion can come from any of these.
  void send (std::initializer_list<std::pair<const gchar *, const gchar *>> pairs,
             const gchar *user_data = nullptr)
  {
    Event *event = event_producer_prepare_event (producer, declaration);
    g_assert_nonnull (event);
    for (const auto &[key, value] : pairs)
      g_assert_true (event_set_value (event, key, value));
    if (user_data != nullptr)
      event_set_user_data (event, user_data);
    g_assert_true (event_producer_send_event_async (producer, event));
    // Sending does not take the event over, so it is freed here even though it may still be
    // waiting in the queue.
    event_free (event);
  }
};

// Joins the keys of one recorded event in their recorded order, such as "Category,Id,Note", so
// that a single comparison catches a lost, added or moved key.
std::string
keys_of (EventRecorder *recorder, guint index)
{
  gchar **keys = event_recorder_get_keys (recorder, index);
  gchar *joined = g_strjoinv (",", keys);
  std::string text = joined;
  g_free (joined);
  g_strfreev (keys);
  return text;
}

// Reads a helper program's path from the environment and stops the test if the variable is unset.
// The text belongs to the environment and must not be freed.
const gchar *
tool (const gchar *variable)
{
  const gchar *path = g_getenv (variable);
  g_assert_nonnull (path);
  return path;
}

// ---------------------------------------------------------------------

void
test_own_events_on_delivery_thread ()
{
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("own-consumer");
  g_assert_cmpint (subscribe (consumer, { { "Category", "Own" } }, collect, &inbox), >, 0);
  // The inbox shows which thread ran the callback; the recorder gives access to the whole event,
  // with its key order. The null pointer ends the list of pairs.
  EventRecorder *recorder = event_recorder_new ("Category", "Own", nullptr);
  TestProducer producer ("Own");

  // Id is set twice: the second value replaces the first where it stands.
  Event *event = event_producer_prepare_event (producer.producer, producer.declaration);
  // Before anything is set, the key declared with a value already reads back, while the key
  // declared without one is null.
  g_assert_cmpstr (event_get_value (event, "Category"), ==, "Own");
  g_assert_null (event_get_value (event, "Id"));
  event_set_value (event, "Id", "first");
  // Zeta and Alpha are not declared, and are set against alphabetical order, so the check further
  // down can tell the order of setting from a sorted one.
  event_set_value (event, "Zeta", "z");
  event_set_value (event, "Alpha", "a");
  event_set_value (event, "Id", "second");
  event_set_user_data (event, "own data");
  g_assert_true (event_producer_send_event_async (producer.producer, event));
  event_free (event);

  // After the flush the event has reached both subscribers, so the inbox and the recorder can be
  // read without waiting.
  event_stand_in_flush ();
  g_assert_cmpuint (inbox.calls, ==, 1);
  g_assert_cmpstr (inbox.ids[0].c_str (), ==, "second");
  g_assert_cmpstr (inbox.user_data.c_str (), ==, "own data");
  g_assert_true (inbox.thread != g_thread_self ());
  g_assert_false (inbox.in_default_context);

  g_assert_cmpuint (event_recorder_count (recorder), ==, 1);
  std::string keys = keys_of (recorder, 0);
  // Id comes second although it was set last: the declared keys lead in their order of
  // declaration, and a repeated set keeps the key's place.
  g_assert_cmpstr (keys.c_str (), ==, "Category,Id,Zeta,Alpha");
  g_assert_cmpstr (event_recorder_get_value (recorder, 0, "Alpha"), ==, "a");
  g_assert_cmpstr (event_recorder_get_user_data (recorder, 0), ==, "own data");

  // No user data stays absent across the bus, unlike an empty text.
  producer.send ({ { "Id", "plain" } });
  // The recorder already holds the first event at index 0, so "plain" becomes index 1 and "empty"
  // index 2.
  producer.send ({ { "Id", "empty" } }, "");
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, 3);
  g_assert_null (event_recorder_get_user_data (recorder, 1));
  g_assert_cmpstr (event_recorder_get_user_data (recorder, 2), ==, "");

  event_recorder_free (recorder);
  // Freed before the inbox goes out of scope, since the subscription holds a pointer to it.
  event_consumer_free (consumer);
}

void
test_event_from_other_process ()
{
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("cross-consumer");
  subscribe (consumer, { { "Category", "CrossProcess" } }, collect, &inbox);
  EventRecorder *recorder = event_recorder_new ("Category", "CrossProcess", nullptr);

  // The arguments go to the tool without a shell, so blanks need no quoting. Only the first equals
  // sign of a pair separates: "Note=a=b c" must arrive as key Note with the value "a=b c".
  const gchar *argv[] = { tool ("RECINDEX_EVENT_SEND"),
                          "--user-data",
                          "from afar",
                          "Category=CrossProcess",
                          "Id=far",
                          "Note=a=b c",
                          nullptr };
  gint status = -1;
  GError *error = nullptr;
  // Returns only after the tool has exited, so its exit status can be checked at once. The event
  // itself may still be on its way.
  g_assert_true (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                               nullptr, nullptr, &status, &error));
  g_assert_no_error (error);
  g_assert_true (g_spawn_check_exit_status (status, nullptr));

  g_assert_true (inbox.wait_for (1));
  g_assert_cmpstr (inbox.ids[0].c_str (), ==, "far");
  g_assert_cmpstr (inbox.user_data.c_str (), ==, "from afar");
  // Waited for separately: that the inbox has the event does not prove that the recorder, a second
  // subscriber, has it too.
  g_assert_true (event_recorder_wait (recorder, 1, WAIT_MS));
  std::string keys = keys_of (recorder, 0);
  g_assert_cmpstr (keys.c_str (), ==, "Category,Id,Note");
  g_assert_cmpstr (event_recorder_get_value (recorder, 0, "Note"), ==, "a=b c");

  event_recorder_free (recorder);
  event_consumer_free (consumer);
}

// Returns one line without its trailing white space, to be freed by the caller, or null at the end
// of the stream. A line longer than 1023 bytes would come back in pieces over several calls, so
// the expected output has to stay below that.
gchar *
read_line (FILE *stream)
{
  gchar buffer[1024];
  if (fgets (buffer, sizeof buffer, stream) == nullptr)
    return nullptr;
  return g_strchomp (g_strdup (buffer));
}

// The watch tool as another process, seeing this one's events.
struct Watcher {
  GPid pid;
  FILE *out;
  FILE *err;

  // Returns only when the tool has reported that it is watching, so events sent after the
  // constructor cannot come too early for it. The pairs are its filter and follow the options on
  // the command line.
  Watcher (const gchar *count, std::initializer_list<const gchar *> pairs,
           const gchar *timeout_s = "10")
  {
    std::vector<const gchar *> argv = { tool ("RECINDEX_EVENT_WATCH"), "--count", count,
                                        "--timeout", timeout_s };
    argv.insert (argv.end (), pairs);
    // The spawn call finds the end of the arguments by this null pointer, so nothing may be
    // appended after it.
    argv.push_back (nullptr);
    gint out_fd, err_fd;
    GError *error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would collect the child itself, and the waitpid in
    // assert_succeeded would have no exit status to fetch.
    g_assert_true (g_spawn_async_with_pipes (nullptr, (gchar **) argv.data (), nullptr,
                                             G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                             nullptr, &out_fd, &err_fd, &error));
    g_assert_no_error (error);
    out = fdopen (out_fd, "r");
    err = fdopen (err_fd, "r");
    // Blocks until the tool writes its first line on standard error or closes it. If the tool gave
    // up early, the comparison fails on a null or different line.
    gchar *ready = read_line (err);
    g_assert_cmpstr (ready, ==, "Watching for events");
    g_free (ready);
  }

  // Blocks until the tool prints a line. If its output has ended, a fixed text is returned
  // instead, so a comparison fails with a readable message rather than on a null pointer.
  std::string next_line ()
  {
    gchar *line = read_line (out);
    std::string text = or_text (line, "(end of output)");
    g_free (line);
    return text;
  }

  // Waits for the tool to exit, requires exit code 0 and releases the pid and both streams. There
  // is no destructor that does this, so call it exactly once, after the last next_line, because
  // the streams are closed here.
  void assert_succeeded ()
  {
    gint status = -1;
    g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
    g_assert_true (WIFEXITED (status));
    g_assert_cmpint (WEXITSTATUS (status), ==, 0);
    g_spawn_close_pid (pid);
    fclose (out);
    fclose (err);
  }
};

void
test_watch_tool_sees_this_process ()
{
  // Asks for a single event and for two pairs. The "other" event matches only the Category and is
  // sent first, so a tool that ignored the Id would print it and fail the comparison.
  Watcher watcher ("1", { "Category=Watched", "Id=wanted" });
  TestProducer producer ("Watched");
  producer.send ({ { "Id", "other" } });
  producer.send ({ { "Id", "wanted" }, { "Size", "12" } }, "some data");
  std::string line = watcher.next_line ();
  // The user data holds a blank: quoted, so the line reads back unambiguously.
  g_assert_cmpstr (line.c_str (), ==,
                   "Category=Watched Id=wanted Size=12 [user data: \"some data\"]");
  watcher.assert_succeeded ();
}

// Sends only queue their events: a burst must still arrive whole and in
// send order, and a flush must cover every event queued before it.
void
test_burst_in_order_across_flush ()
{
  constexpr guint BURST = 400;
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("burst-consumer");
  subscribe (consumer, { { "Category", "Burst" } }, collect, &inbox);
  EventRecorder *recorder = event_recorder_new ("Category", "Burst", nullptr);
  TestProducer producer ("Burst");
  // Round 1 sends Ids 0 to 399 and round 2 sends 400 to 799, so the totals after the flushes are
  // 400 and 800. The second round shows that a flush leaves the queue usable.
  for (guint round = 1; round <= 2; round++) {
    for (guint i = (round - 1) * BURST; i < round * BURST; i++)
      producer.send ({ { "Id", std::to_string (i).c_str () } });
    event_stand_in_flush ();
    g_assert_cmpuint (event_recorder_count (recorder), ==, round * BURST);
    g_assert_cmpuint (inbox.calls, ==, round * BURST);
  }
  // The Ids count up from 0 across both rounds, so each one must equal its index, in the recorder
  // and in the inbox alike.
  for (guint i = 0; i < 2 * BURST; i++) {
    std::string id = std::to_string (i);
    g_assert_cmpstr (event_recorder_get_value (recorder, i, "Id"), ==, id.c_str ());
    g_assert_cmpstr (inbox.ids[i].c_str (), ==, id.c_str ());
  }
  event_recorder_free (recorder);
  event_consumer_free (consumer);
}

// A producer freed right after its sends must not lose what is still
// queued: neither when it is the process's last bus user, which closes
// the connection (seen by another process), nor when others keep the bus.
void
test_freed_producer_still_delivers ()
{
  constexpr guint SENT = 100;
  {
    Watcher watcher (std::to_string (SENT).c_str (), { "Category=Freed" });
    {
      // This process has no consumer or recorder here, so the end of the inner scope removes its
      // last bus user while events may still be queued.
      TestProducer producer ("Freed");
      for (guint i = 0; i < SENT; i++)
        producer.send ({ { "Id", std::to_string (i).c_str () } });
    }
    for (guint i = 0; i < SENT; i++) {
      std::string line = watcher.next_line ();
      std::string expected = "Category=Freed Id=" + std::to_string (i);
      g_assert_cmpstr (line.c_str (), ==, expected.c_str ());
    }
    watcher.assert_succeeded ();
  }

  // The recorder stays open across the producer's lifetime, so this time the connection survives
  // and the flush after the scope still covers what the freed producer had queued.
  EventRecorder *recorder = event_recorder_new ("Category", "Freed", nullptr);
  {
    TestProducer producer ("Freed");
    for (guint i = 0; i < SENT; i++)
      producer.send ({ { "Id", std::to_string (i).c_str () } });
  }
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, SENT);
  for (guint i = 0; i < SENT; i++) {
    std::string id = std::to_string (i);
    g_assert_cmpstr (event_recorder_get_value (recorder, i, "Id"), ==, id.c_str ());
  }
  event_recorder_free (recorder);
}

// ---------------------------------------------------------------------
// The send queue: its bound, the threads that never wait at it, the last
// close with a full queue, and what batching must keep.

EventQueueStats
queue_stats ()
{
  // A snapshot: other threads may change the queue right after it. Values that are compared with
  // each other should therefore come from one call, as test_send_waits_at_bound does.
  EventQueueStats stats = {};
  g_assert_true (event_stand_in_get_queue_stats (&stats));
  return stats;
}

// Polls @reached until it holds or WAIT_MS have passed.
bool
wait_until (const std::function<bool ()> &reached)
{
  // The condition is tried before the clock is looked at, so it is checked at least once. Between
  // tries the thread sleeps for 1000 µs, as the queue figures offer nothing to wait on.
  gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
  while (!reached ()) {
    if (g_get_monotonic_time () >= deadline)
      return false;
    g_usleep (1000);
  }
  return true;
}

// Pads the number with zeros to six digits, so 42 becomes "000042". Numbers below 1000000 thus
// give texts of equal length and events of equal size, which test_last_close_sends_full_queue
// relies on when it predicts whether one more fits.
std::string
seq_text (guint i)
{
  gchar text[16];
  g_snprintf (text, sizeof text, "%06u", i);
  return text;
}

// Sends @count events of Category=@category, each with a padding value so
// a few thousand of them pass the bound; counts the sends that returned.
struct Filler {
  TestProducer *producer;
  guint count;
  // Raised only after a send has returned, so a send that waits at the bound is not counted. It is
  // atomic because the test thread reads it while the filler is still running.
  std::atomic<guint> returned{ 0 };
  GThread *thread = nullptr;

  static constexpr gsize PAD_SIZE = 512;

  Filler (TestProducer *p, guint n) : producer (p), count (n) {}

  // Thread body; data is the Filler itself. The Ids run from 0 to count - 1 in sending order,
  // which assert_recorded_in_order later checks.
  static gpointer run (gpointer data)
  {
    Filler *f = static_cast<Filler *> (data);
    std::string pad (PAD_SIZE, 'p');
    for (guint i = 0; i < f->count; i++) {
      f->producer->send ({ { "Id", seq_text (i).c_str () }, { "Pad", pad.c_str () } });
      f->returned++;
    }
    return nullptr;
  }

  // The thread works on this object through the pointer, so join must be called before the filler
  // goes out of scope.
  void start () { thread = g_thread_new ("filler", run, this); }
  void join () { g_thread_join (thread); }
};

// Starts a filler against a held sender and returns once it waits at the
// bound.
void
fill_until_waiting (Filler &filler)
{
  // The hold has to come before the start, or the sender thread could empty the queue as fast as
  // it fills. Sending is still held on return: the caller must release it before joining the
  // filler, since the waiting send gets no room otherwise.
  event_stand_in_hold_sending (TRUE);
  filler.start ();
  // If count is too small to reach the bound, the filler ends without ever waiting and this fails
  // after WAIT_MS.
  g_assert_true (wait_until ([] { return queue_stats ().waiting_senders == 1; }));
}

// Checks count recorded events starting at index first, whose Ids must run from 000000 whatever
// first is. More events may follow them; callers that want an exact total compare it themselves.
void
assert_recorded_in_order (EventRecorder *recorder, guint first, guint count)
{
  g_assert_cmpuint (event_recorder_count (recorder), >=, first + count);
  for (guint i = 0; i < count; i++) {
    std::string id = seq_text (i);
    g_assert_cmpstr (event_recorder_get_value (recorder, first + i, "Id"), ==, id.c_str ());
  }
}

void
test_send_waits_at_bound ()
{
  constexpr guint SENT = 6000;  // over three times the bound with the padding
  EventRecorder *recorder = event_recorder_new ("Category", "Bound", nullptr);
  TestProducer producer ("Bound");
  Filler filler (&producer, SENT);
  fill_until_waiting (filler);

  // Held at the bound: what returned is queued, nothing past the bound is,
  // and the waiting send stays waiting while the bus does not read.
  EventQueueStats stats = queue_stats ();
  // The two checks close in on the bound from both sides: the queue is not above it, and the room
  // left is smaller than one event's padding.
  g_assert_cmpuint (stats.queued_bytes, <=, stats.bound_bytes);
  g_assert_cmpuint (stats.queued_bytes + Filler::PAD_SIZE, >, stats.bound_bytes);
  g_assert_cmpuint (stats.sent_events, ==, 0);
  // The filler stands still inside its next send, so this number no longer moves and can be
  // compared exactly with the queued events: each send that returned has left one event in the
  // queue.
  guint returned = filler.returned;
  g_assert_cmpuint (returned, <, SENT);
  g_assert_cmpuint (stats.queued_events, ==, returned);
  g_assert_cmpuint (event_recorder_count (recorder), ==, 0);

  // Released before the join, since the filler can only finish once the queue drains.
  event_stand_in_hold_sending (FALSE);
  filler.join ();
  // The peak covers the time after the release too, when the filler kept refilling the queue while
  // the sender emptied it.
  g_assert_cmpuint (queue_stats ().peak_bytes, <=, stats.bound_bytes);
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, SENT);
  assert_recorded_in_order (recorder, 0, SENT);
  event_recorder_free (recorder);
}

// A callback that sends while the sender thread is held and another
// thread already waits at the bound: its send returns at once.
struct CallbackSender {
  // Set by the test before it subscribes, since the callback sends through it.
  TestProducer *producer;
  GMutex lock;
  GCond cond;
  bool sent = false;
  CallbackSender ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~CallbackSender ()
  {
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }

  // Works like Inbox::wait_for, with a flag in place of the counter: false means the callback's
  // send did not return within WAIT_MS.
  bool wait_sent ()
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock (&lock);
    while (!sent && g_cond_wait_until (&cond, &lock, deadline))
      ;
    bool done = sent;
    g_mutex_unlock (&lock);
    return done;
  }
};

// Runs on the delivery thread. The flag is set only after the send has returned, so wait_sent
// succeeding proves that the send did not stay blocked at the full queue.
void
send_from_callback (Event *event, gpointer user_data)
{
  CallbackSender *c = static_cast<CallbackSender *> (user_data);
  event_free (event);
  // As large as the waiting send's event, so it finds no room either.
  std::string pad (Filler::PAD_SIZE, 'c');
  c->producer->send ({ { "Id", "from-callback" }, { "Pad", pad.c_str () } });
  g_mutex_lock (&c->lock);
  c->sent = true;
  g_cond_broadcast (&c->cond);
  g_mutex_unlock (&c->lock);
}

void
test_send_from_delivery_thread_at_bound ()
{
  constexpr guint SENT = 6000;
  // The recorder listens to "Full" only, so it sees the filler's events and the callback's own,
  // but not the trigger.
  EventRecorder *recorder = event_recorder_new ("Category", "Full", nullptr);
  TestProducer producer ("Full");
  CallbackSender callback_sender;
  callback_sender.producer = &producer;
  EventConsumer *consumer = event_consumer_new ("sends-from-callback");
  subscribe (consumer, { { "Category", "Trigger" } }, send_from_callback, &callback_sender);
  Filler filler (&producer, SENT);
  fill_until_waiting (filler);

  // The trigger comes from another process, whose sending is not held.
  const gchar *argv[] = { tool ("RECINDEX_EVENT_SEND"), "Category=Trigger", nullptr };
  gint status = -1;
  g_assert_true (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                               nullptr, nullptr, &status, nullptr));
  g_assert_true (g_spawn_check_exit_status (status, nullptr));
  g_assert_true (callback_sender.wait_sent ());
  EventQueueStats stats = queue_stats ();
  // Taken while sending is still held: the filler is waiting as before and nothing has left, so
  // the callback's send cannot have returned because room was made for it.
  g_assert_cmpuint (stats.waiting_senders, ==, 1);
  g_assert_cmpuint (stats.sent_events, ==, 0);

  event_stand_in_hold_sending (FALSE);
  filler.join ();
  event_stand_in_flush ();
  // The filler's 6000 events plus the one from the callback make 6001.
  g_assert_cmpuint (event_recorder_count (recorder), ==, SENT + 1);
  bool found = false;
  // The filler's thread and the callback queue independently of each other, so the place of the
  // callback's event is not fixed and all indices are searched.
  for (guint i = 0; i < SENT + 1; i++)
    found = found || g_strcmp0 (event_recorder_get_value (recorder, i, "Id"), "from-callback") == 0;
  g_assert_true (found);
  event_consumer_free (consumer);
  event_recorder_free (recorder);
}

// The queue is full when the process's last bus user goes away, and the
// sender is still held: the close sends all of it, and another process
// sees every event in order.
void
test_last_close_sends_full_queue ()
{
  // Long enough to fill the queue with fewer events, yet the printed line stays at 232 characters,
  // well within what read_line takes in one piece.
  std::string pad (200, 'q');
  guint sent = 0;
  // A pointer, because the watcher is created while the producer exists but is read after the
  // producer has gone.
  Watcher *watcher = nullptr;
  {
    TestProducer producer ("Shutdown");
    event_stand_in_hold_sending (TRUE);
    producer.send ({ { "Id", seq_text (sent++).c_str () }, { "Pad", pad.c_str () } });
    EventQueueStats stats = queue_stats ();
    // With a single event queued, queued_bytes is the size of one event, and the following ones
    // are equally large.
    guint64 size = stats.queued_bytes;
    // Sends another event only while it still fits. One too many would make this thread wait at
    // the bound, and it is the thread that has to lift the hold. With an example bound of 1000 and
    // a size of 300, the queue stops at 900, because 1200 would exceed the bound.
    while (stats.queued_bytes + size <= stats.bound_bytes) {
      producer.send ({ { "Id", seq_text (sent++).c_str () }, { "Pad", pad.c_str () } });
      stats = queue_stats ();
    }
    g_assert_cmpuint (stats.queued_events, ==, sent);
    g_assert_cmpuint (stats.sent_events, ==, 0);
    std::string count = std::to_string (sent);
    // Started only now, as the tool needs the final count on its command line. It comes too late
    // for nothing, because the held queue has not sent an event yet.
    watcher = new Watcher (count.c_str (), { "Category=Shutdown" }, "40");
  }
  // Comes after the producer's scope, so the hold was in force during the close. It also leaves
  // sending released for the tests that run afterwards in this process.
  event_stand_in_hold_sending (FALSE);
  for (guint i = 0; i < sent; i++) {
    std::string line = watcher->next_line ();
    std::string expected = "Category=Shutdown Id=" + seq_text (i) + " Pad=" + pad;
    g_assert_cmpstr (line.c_str (), ==, expected.c_str ());
  }
  watcher->assert_succeeded ();
  delete watcher;
}

// Events queued together leave as one batch; every text must come back
// exactly, in its key's place, with absent and empty user data apart.
struct TextCase {
  // Names the case in the test log and is also sent as the event's Id, so a mix-up between cases
  // shows in the comparison.
  const gchar *what;
  // A vector of pairs rather than a map, because the order of the keys is part of what is checked.
  std::vector<std::pair<std::string, std::string>> values;
  const gchar *user_data;
};

std::vector<TextCase>
text_cases ()
{
  // Key0 to Key39, each with a value as long as its number: Key0 is empty and Key39 has 39
  // characters, so a shifted value is noticed by its length.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 40; i++)
    many.emplace_back ("Key" + std::to_string (i), std::string (i, 'v'));
  // Some literals are split because a hex escape takes in every hex digit that follows: the c
  // after \xaf would otherwise become part of the escape.
  return {
    { "empty value", { { "Value", "" } }, nullptr },
    { "one blank", { { "Value", " " } }, " " },
    { "line breaks and tabs", { { "Value", "first\nsecond\r\n\tthird\n" } }, "a\nb" },
    { "non-ASCII UTF-8",
      { { "Schl\xc3\xbc"
          "ssel",
          "\xc3\x9cn\xc3\xaf"
          "c\xc3\xb8"
          "d\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5" } },
      "\xe2\x9c\x93" },
    { "separators in texts", { { "Value", "a=b,c;d \"e\" 'f' \\g" } }, "x=y" },
    { "empty user data", { { "Value", "v" } }, "" },
    { "no user data", { { "Value", "v" } }, nullptr },
    { "many keys", many, "many" },
    { "value longer than a batch", { { "Value", std::string (100 * 1024, 'L') } }, nullptr },
  };
}

void
assert_recorded_case (EventRecorder *recorder, guint index, const TextCase &c)
{
  g_test_message ("%s", c.what);
  // The declared keys come first, then the case's own keys in the order they were set; the case
  // "empty value" gives "Category,Id,Value".
  std::string expected_keys = "Category,Id";
  for (const auto &[key, value] : c.values)
    expected_keys += "," + key;
  std::string keys = keys_of (recorder, index);
  g_assert_cmpstr (keys.c_str (), ==, expected_keys.c_str ());
  g_assert_cmpstr (event_recorder_get_value (recorder, index, "Id"), ==, c.what);
  for (const auto &[key, value] : c.values)
    g_assert_cmpstr (event_recorder_get_value (recorder, index, key.c_str ()), ==, value.c_str ());
  // g_assert_cmpstr treats a null pointer as equal only to another null pointer, so absent and
  // empty user data cannot pass for each other.
  g_assert_cmpstr (event_recorder_get_user_data (recorder, index), ==, c.user_data);
}

// Does by hand what TestProducer::send does, because the keys and values come from a vector of
// strings and not from an initializer list.
void
send_case (TestProducer &producer, const TextCase &c)
{
  Event *event = event_producer_prepare_event (producer.producer, producer.declaration);
  event_set_value (event, "Id", c.what);
  for (const auto &[key, value] : c.values)
    g_assert_true (event_set_value (event, key.c_str (), value.c_str ()));
  if (c.user_data != nullptr)
    event_set_user_data (event, c.user_data);
  g_assert_true (event_producer_send_event_async (producer.producer, event));
  event_free (event);
}

void
test_batch_keeps_every_text ()
{
  std::vector<TextCase> cases = text_cases ();
  EventRecorder *recorder = event_recorder_new ("Category", "Texts", nullptr);
  TestProducer producer ("Texts");
  // All cases have to fit within the bound together: this thread would wait at it while itself
  // being the one that lifts the hold.
  event_stand_in_hold_sending (TRUE);
  for (const TextCase &c : cases)
    send_case (producer, c);
  // Held until all are queued, so they share batches.
  guint64 queued = queue_stats ().queued_events;
  event_stand_in_hold_sending (FALSE);
  g_assert_cmpuint (queued, ==, cases.size ());
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, cases.size ());
  // Fewer messages than events means that at least one message carried several of them, so the
  // cases really went through batching.
  g_assert_cmpuint (queue_stats ().sent_messages, <, cases.size ());
  for (gsize i = 0; i < cases.size (); i++)
    assert_recorded_case (recorder, i, cases[i]);

  // Larger than the whole bound: let in once the queue is empty.
  TextCase huge = { "larger than the bound", { { "Value", "" } }, nullptr };
  // One byte above the bound for the value alone. It is filled in here because the bound is known
  // only at run time.
  huge.values[0].second.assign (queue_stats ().bound_bytes + 1, 'H');
  send_case (producer, huge);
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (recorder), ==, cases.size () + 1);
  assert_recorded_case (recorder, cases.size (), huge);
  event_recorder_free (recorder);
}

// Several threads send at once: each subscription sees every thread's
// events in that thread's order, and all subscriptions see one order.
struct OrderedSender {
  // Shared by all the sending threads, so their events meet in one producer as well as in one
  // queue.
  TestProducer *producer;
  guint thread_index;
  guint count;
};

gpointer
send_numbered (gpointer data)
{
  OrderedSender *s = static_cast<OrderedSender *> (data);
  std::string thread = std::to_string (s->thread_index);
  // The Id joins the thread's index and its own counter: the 18th event of thread 2 is "2/000017".
  for (guint i = 0; i < s->count; i++)
    s->producer->send ({ { "Id", (thread + "/" + seq_text (i)).c_str () } });
  return nullptr;
}

void
test_order_kept_per_sending_thread ()
{
  constexpr guint THREADS = 4;
  constexpr guint EACH = 2500;
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("ordered-consumer");
  subscribe (consumer, { { "Category", "Ordered" } }, collect, &inbox);
  // The subscription has its states before the flood: plain events that
  // come while they are collected are held, and past a bound dropped (with
  // a warning), which a loaded machine can reach before the round trips end.
  event_stand_in_flush ();
  EventRecorder *recorder = event_recorder_new ("Category", "Ordered", nullptr);
  TestProducer producer ("Ordered");
  OrderedSender senders[THREADS];
  GThread *threads[THREADS];
  for (guint t = 0; t < THREADS; t++) {
    senders[t] = { &producer, t, EACH };
    threads[t] = g_thread_new ("ordered-sender", send_numbered, &senders[t]);
  }
  // The threads use the arrays on this stack frame, and the flush covers only what is already
  // queued, so both need the join first.
  for (GThread *t : threads)
    g_thread_join (t);
  event_stand_in_flush ();

  g_assert_cmpuint (inbox.ids.size (), ==, THREADS * EACH);
  g_assert_cmpuint (event_recorder_count (recorder), ==, THREADS * EACH);
  guint next[THREADS] = {};
  // Each Id must match the recorder's at the same index, which gives one common order, and must be
  // the next one due from its thread. The sequence 0/000000, 2/000000, 0/000001 passes: next[0]
  // goes from 0 to 2 and next[2] from 0 to 1.
  for (guint i = 0; i < THREADS * EACH; i++) {
    const std::string &id = inbox.ids[i];
    g_assert_cmpstr (event_recorder_get_value (recorder, i, "Id"), ==, id.c_str ());
    // Reads the thread's index from the first character, which works for up to ten threads. A
    // character below '0' wraps around to a huge unsigned number and fails the range check that
    // follows.
    guint t = id[0] - '0';
    g_assert_cmpuint (t, <, THREADS);
    std::string expected = std::to_string (t) + "/" + seq_text (next[t]++);
    g_assert_cmpstr (id.c_str (), ==, expected.c_str ());
  }
  event_recorder_free (recorder);
  event_consumer_free (consumer);
}

// Batches from other processes are input: a malformed one is dropped
// whole with a warning naming its sender, and the next one still arrives.
// The well-formed batch is packed by hand, as any other writer would.
std::string
packed_event (const gchar *producer_name, const gchar *user_data,
              std::initializer_list<const gchar *> texts)
{
  // Layout of one event: four bytes with the number of pairs, one byte telling whether there is
  // user data, then the producer name, the user data and the alternating keys and values, each
  // ending in a zero byte. The leading version byte of a batch is not included; the callers put it
  // in front.
  std::string bytes;
  // Keys and values are counted as pairs, so four texts give 2. The number is stored in
  // little-endian order whatever the machine uses.
  guint32 n = GUINT32_TO_LE ((guint32) (texts.size () / 2));
  bytes.append ((const gchar *) &n, 4);
  // The user data text is written in either case, empty if there is none, so only this byte tells
  // an absent one from an empty one.
  bytes.push_back (user_data != nullptr ? 1 : 0);
  for (const gchar *text : { producer_name, or_text (user_data, "") })
    bytes.append (text, strlen (text) + 1);
  for (const gchar *text : texts)
    bytes.append (text, strlen (text) + 1);
  return bytes;
}

void
emit_raw_batch (GDBusConnection *connection, const std::string &bytes)
{
  // Wraps the bytes as one array of bytes inside a tuple, the form a signal's parameters must
  // have. Both variants start as floating references that the calls take over, so nothing is
  // released here.
  GVariant *array =
      g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, bytes.data (), bytes.size (), 1);
  GError *error = nullptr;
  g_assert_true (g_dbus_connection_emit_signal (connection, nullptr, "/org/recindex/EventBus1",
                                                "org.recindex.EventBus1", "Events",
                                                g_variant_new_tuple (&array, 1), &error));
  g_assert_no_error (error);
}

void
test_malformed_batch_dropped ()
{
  std::string good = packed_event ("outsider", "raw data", { "Category", "Raw", "Id", "good" });
  std::string version (1, '\1');
  std::string bad_event = packed_event ("outsider", nullptr, { "Category", "Raw", "Id", "bad" });
  std::string huge_count = bad_event;
  // Sets all four bytes of the pair count, which makes it 4294967295, the number the expected
  // warning names.
  huge_count[0] = huge_count[1] = huge_count[2] = huge_count[3] = '\xff';
  std::string no_end = version + bad_event;
  // Removes the final zero byte, so the last text runs to the end of the batch without a
  // terminator.
  no_end.pop_back ();
  std::string not_utf8 = version + bad_event;
  // The last byte is the terminator, so the one before it is the final letter of "bad". The byte
  // 0xff never occurs in UTF-8.
  not_utf8[not_utf8.size () - 2] = '\xff';
  // The reasons are patterns in which * matches anything. The cut header passes its length
  // explicitly, as the zero byte would end the literal: two of five header bytes follow the
  // version byte, hence "byte 1". The cut at 14 keeps the 5 header bytes and "outsider" with its
  // terminator, 9 bytes, so the user data text has no bytes left.
  struct {
    const gchar *what;
    std::string bytes;
    const gchar *reason;
  } cases[] = {
    { "empty", "", "the batch is empty" },
    { "unknown version", std::string (1, '\2') + good, "unknown batch version 2" },
    { "cut header", version + std::string ("\1\0", 2), "an event header is cut off at byte 1" },
    { "count larger than the batch", version + huge_count, "an event claims 4294967295 values*" },
    { "text without its end", no_end, "a text runs past the end at byte*" },
    { "text not UTF-8", not_utf8, "the text at byte * is not UTF-8" },
    // The good event first: nothing of a malformed batch is delivered.
    { "good event, then a bad one", version + good + bad_event.substr (0, 14),
      "a text runs past the end at byte*" },
  };

  EventRecorder *recorder = event_recorder_new ("Category", "Raw", nullptr);
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // A connection of its own, with a unique name different from the library's, so the warnings can
  // be checked for naming the real sender. The message bus flag makes it register with the bus and
  // obtain that name.
  GDBusConnection *raw = g_dbus_connection_new_for_address_sync (
      address,
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free (address);
  g_assert_nonnull (raw);
  // Counts only the well-formed batches: one after the batch of the wrong type and one after each
  // of the seven cases, eight in all.
  guint expected = 0;
  g_test_message ("a batch of another type");
  gchar *message = g_strdup_printf ("Dropped an event batch of type '(s)' from '%s'",
                                    g_dbus_connection_get_unique_name (raw));
  // Announced before the signal is sent, because the warning is logged when the batch arrives, and
  // an unexpected warning ends a GLib test program.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, message);
  g_free (message);
  g_assert_true (g_dbus_connection_emit_signal (raw, nullptr, "/org/recindex/EventBus1",
                                                "org.recindex.EventBus1", "Events",
                                                g_variant_new ("(s)", "Category"), nullptr));
  // Also serves as a marker: messages from one connection keep their order, so once this event is
  // recorded the malformed batch before it has been dealt with, and its warning can be checked.
  emit_raw_batch (raw, version + good);
  g_assert_true (event_recorder_wait (recorder, ++expected, WAIT_MS));
  g_test_assert_expected_messages ();
  for (const auto &c : cases) {
    g_test_message ("%s", c.what);
    gchar *message = g_strdup_printf ("Dropped a malformed event batch from '%s': %s",
                                      g_dbus_connection_get_unique_name (raw), c.reason);
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, message);
    emit_raw_batch (raw, c.bytes);
    emit_raw_batch (raw, version + good);
    g_assert_true (event_recorder_wait (recorder, ++expected, WAIT_MS));
    g_test_assert_expected_messages ();
    g_free (message);
  }
  // An exact count, which also proves that the good event at the head of the last malformed batch
  // was not delivered.
  g_assert_cmpuint (event_recorder_count (recorder), ==, expected);
  for (guint i = 0; i < expected; i++) {
    g_assert_cmpstr (event_recorder_get_value (recorder, i, "Id"), ==, "good");
    g_assert_cmpstr (event_recorder_get_user_data (recorder, i), ==, "raw data");
  }
  g_dbus_connection_close_sync (raw, nullptr, nullptr);
  g_object_unref (raw);
  event_recorder_free (recorder);
}

void
test_matching_every_pair ()
{
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("matching-consumer");
  // Built by hand instead of through subscribe, because a namespace has to be set between adding
  // the pairs and subscribing.
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, "Category", "Match");
  subscribe_expression_add_key_value (e, "Kind", "a");
  // Namespaces are kept but take no part in matching.
  g_assert_true (subscribe_expression_set_name_space (e, "Kind", "elsewhere"));
  gint id = event_consumer_subscribe (consumer, e, collect, &inbox);
  subscribe_expression_free (e);
  g_assert_cmpint (id, >, 0);

  // A null kind means the key is not set at all, as opposed to the empty value of the last case.
  // The value "ab" checks that "a" must match in full and not just as a beginning.
  struct {
    const gchar *id;
    const gchar *kind;
    bool delivered;
  } cases[] = {
    { "both", "a", true },         { "other-kind", "b", false },
    { "no-kind", nullptr, false }, { "prefix-of-value", "ab", false },
    { "empty-value", "", false },
  };
  TestProducer match ("Match");
  TestProducer other ("Other");
  for (const auto &c : cases) {
    if (c.kind != nullptr)
      match.send ({ { "Id", c.id }, { "Kind", c.kind } });
    else
      match.send ({ { "Id", c.id } });
  }
  // Has the right Kind but the wrong Category, the reverse of the "other-kind" case, so neither
  // pair alone is enough.
  other.send ({ { "Id", "other-category" }, { "Kind", "a" } });
  match.send ({ { "Id", "extra-keys" }, { "Kind", "a" }, { "Extra", "x" } });
  event_stand_in_flush ();

  std::vector<std::string> expected;
  for (const auto &c : cases)
    if (c.delivered)
      expected.push_back (c.id);
  // Keys the expression does not name do not prevent a match, so the inbox must hold exactly
  // "both" and "extra-keys", in this order.
  expected.push_back ("extra-keys");
  g_assert_cmpuint (inbox.ids.size (), ==, expected.size ());
  for (gsize i = 0; i < expected.size (); i++)
    g_assert_cmpstr (inbox.ids[i].c_str (), ==, expected[i].c_str ());
  event_consumer_free (consumer);
}

// ---------------------------------------------------------------------
// Ending a subscription from inside its own callback must not wait for
// itself; ending it from elsewhere must wait for the running callback.

struct SelfEnding {
  // Used by the callback to end its own subscription; afterwards the consumer is gone if
  // free_consumer is set, and the test must not free it again.
  EventConsumer *consumer;
  gint id = -1;
  bool free_consumer;
  Inbox inbox;
  bool result = false;
};

// Ends the subscription first and records the event afterwards. The result is thus written before
// collect takes the inbox lock, and a test that wakes in wait_for sees it. The inbox belongs to
// the test, so it is still there after the consumer has been freed.
void
end_from_callback (Event *event, gpointer user_data)
{
  SelfEnding *s = static_cast<SelfEnding *> (user_data);
  if (s->free_consumer) {
    event_consumer_free (s->consumer);
    s->result = true;
  } else {
    s->result = event_consumer_unsubscribe (s->consumer, s->id, nullptr);
  }
  collect (event, &s->inbox);
}

void
test_end_inside_callback ()
{
  // Runs once with unsubscribe and once with freeing the whole consumer. Two events are sent in
  // each run, and exactly one callback is expected, since the first one ends the subscription.
  for (bool free_consumer : { false, true }) {
    SelfEnding s;
    s.free_consumer = free_consumer;
    s.consumer = event_consumer_new ("self-ending");
    // The id is stored before anything is sent, so the callback finds it set.
    s.id = subscribe (s.consumer, { { "Category", "SelfEnd" } }, end_from_callback, &s);
    TestProducer producer ("SelfEnd");
    producer.send ({ { "Id", "1" } });
    producer.send ({ { "Id", "2" } });
    event_stand_in_flush ();
    g_assert_true (s.result);
    g_assert_cmpuint (s.inbox.calls, ==, 1);
    if (!free_consumer)
      event_consumer_free (s.consumer);
  }
}

// The consumer is the bus's last user when its callback frees it: the
// delivery thread then closes the bus itself, and a later user opens a
// new one.
void
test_last_user_freed_inside_callback ()
{
  SelfEnding s;
  s.free_consumer = true;
  s.consumer = event_consumer_new ("last-user");
  s.id = subscribe (s.consumer, { { "Category", "LastUser" } }, end_from_callback, &s);
  {
    TestProducer producer ("LastUser");
    producer.send ({ { "Id", "1" } });
  }
  g_assert_true (s.inbox.wait_for (1));
  g_assert_true (s.result);

  // The new consumer uses the same Category as before and must see only "2", so nothing of the
  // first bus session reaches it.
  Inbox inbox;
  EventConsumer *consumer = event_consumer_new ("after-last-user");
  subscribe (consumer, { { "Category", "LastUser" } }, collect, &inbox);
  TestProducer producer ("LastUser");
  producer.send ({ { "Id", "2" } });
  event_stand_in_flush ();
  g_assert_cmpuint (inbox.calls, ==, 1);
  g_assert_cmpstr (inbox.ids[0].c_str (), ==, "2");
  event_consumer_free (consumer);
}

struct Blocking {
  GMutex lock;
  GCond cond;
  bool entered = false;
  bool released = false;
  // Accessed with atomic operations instead of the lock, because end_subscription reads it without
  // taking part in the handshake.
  gint finished = 0;
  Blocking ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Blocking ()
  {
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }
};

void
block_until_released (Event *event, gpointer user_data)
{
  // Reports that the callback has been entered, then blocks until the test sets released; there is
  // no time limit. The flag finished is set as the very last step, so reading 1 means the
  // callback's work is done.
  Blocking *b = static_cast<Blocking *> (user_data);
  g_mutex_lock (&b->lock);
  b->entered = true;
  g_cond_broadcast (&b->cond);
  while (!b->released)
    g_cond_wait (&b->cond, &b->lock);
  g_mutex_unlock (&b->lock);
  event_free (event);
  g_atomic_int_set (&b->finished, 1);
}

bool
log_has (const gchar *entry)
{
  gchar **log = event_stand_in_call_log ();
  // Compares whole entries, so "unsubscribe 1" is not found in "unsubscribe 12".
  bool found = g_strv_contains ((const gchar *const *) log, entry);
  g_strfreev (log);
  return found;
}

// Ends the subscription (or its whole consumer) on a thread of its own and
// notes whether the blocked callback had finished when the call returned.
struct Ender {
  EventConsumer *consumer;
  gint id;
  bool free_consumer;
  Blocking *blocking;
  // Stays at -1 until the ending call has returned, then holds 0 if the callback was still running
  // at that moment, or 1 if it had finished.
  gint finished_when_returned = -1;
};

gpointer
end_subscription (gpointer data)
{
  Ender *e = static_cast<Ender *> (data);
  if (e->free_consumer)
    event_consumer_free (e->consumer);
  else
    event_consumer_unsubscribe (e->consumer, e->id, nullptr);
  // Read directly after the call: a call that came back without waiting would find 0 here.
  e->finished_when_returned = g_atomic_int_get (&e->blocking->finished);
  return nullptr;
}

void
test_end_waits_for_running_callback ()
{
  // The second text contains no %d; the id passed along with it is then simply not used by the
  // formatting.
  struct {
    bool free_consumer;
    const gchar *logged;
  } cases[] = { { false, "unsubscribe %d" }, { true, "consumer_free waiting-consumer" } };
  for (const auto &c : cases) {
    Blocking blocking;
    EventConsumer *consumer = event_consumer_new ("waiting-consumer");
    gint id = subscribe (consumer, { { "Category", "Block" } }, block_until_released, &blocking);
    TestProducer producer ("Block");
    // Returns although the callback blocks: delivery is never inside send.
    producer.send ({ { "Id", "1" } });

    // The callback must be running before the ender starts, or the subscription could end before
    // there is a callback to wait for.
    g_mutex_lock (&blocking.lock);
    while (!blocking.entered)
      g_cond_wait (&blocking.cond, &blocking.lock);
    g_mutex_unlock (&blocking.lock);

    // The second run uses the same consumer name and ids may recur, so old entries are removed to
    // make sure that the one found comes from this ender.
    event_stand_in_clear_call_log ();
    Ender ender{ consumer, id, c.free_consumer, &blocking };
    GThread *thread = g_thread_new ("ender", end_subscription, &ender);

    // The call is logged before it starts waiting; only then is the
    // callback let go.
    gchar *logged = g_strdup_printf (c.logged, id);
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    while (!log_has (logged) && g_get_monotonic_time () < deadline)
      g_usleep (1000);
    g_assert_true (log_has (logged));
    g_free (logged);
    // The flag changes under the lock that the callback holds when it checks it, so the wake-up
    // cannot fall between its check and its wait.
    g_mutex_lock (&blocking.lock);
    blocking.released = true;
    g_cond_broadcast (&blocking.cond);
    g_mutex_unlock (&blocking.lock);

    // The join makes the ender's plain result field readable here.
    g_thread_join (thread);
    g_assert_cmpint (ender.finished_when_returned, ==, 1);
    if (!c.free_consumer)
      event_consumer_free (consumer);
  }
}

// ---------------------------------------------------------------------

void
test_bad_input ()
{
  TestProducer producer ("Bad");
  TestProducer stranger ("Bad", "stranger");
  EventConsumer *consumer = event_consumer_new ("bad-consumer");
  // Each case names the log message it must cause and a function that returns true if the call was
  // refused. Warnings stand for bad values, criticals for failed argument checks such as a null
  // pointer.
  struct {
    const gchar *what;
    GLogLevelFlags level;
    const gchar *message;
    std::function<bool ()> refused;
  } cases[] = {
    { "expression without pairs", G_LOG_LEVEL_WARNING, "*has no key/value pair*",
      [&] { return subscribe (consumer, {}, collect, nullptr) == -1; } },
    { "unknown subscription", G_LOG_LEVEL_WARNING, "Unknown subscription 999999*",
      [&] {
        GError *error = nullptr;
        // Both signs of failure are required: the return value and a filled-in error.
        bool refused = !event_consumer_unsubscribe (consumer, 999999, &error) && error != nullptr;
        g_clear_error (&error);
        return refused;
      } },
    { "unknown declaration", G_LOG_LEVEL_WARNING, "Unknown declaration 999999*",
      [&] { return event_producer_prepare_event (producer.producer, 999999) == nullptr; } },
    { "another producer's declaration", G_LOG_LEVEL_WARNING, "Unknown declaration*",
      [&] {
        // The number is valid, but for the other producer, so this shows that declarations are
        // looked up per producer.
        return event_producer_prepare_event (producer.producer, stranger.declaration) == nullptr;
      } },
    { "nice names of an undeclared key", G_LOG_LEVEL_WARNING, "Key 'Nope' is not declared",
      [&] {
        EventDeclaration *d = event_declaration_new (1);
        bool refused = !event_declaration_set_nice_names (d, "Nope", "n", nullptr);
        event_declaration_free (d);
        return refused;
      } },
    { "key declared twice", G_LOG_LEVEL_WARNING, "Key 'Twice' is already declared",
      [&] {
        EventDeclaration *d = event_declaration_new (1);
        event_declaration_add_key (d, "Twice", 4);
        bool refused = !event_declaration_add_key_value (d, "Twice", "v", 4);
        event_declaration_free (d);
        return refused;
      } },
    { "namespace of a key not in the expression", G_LOG_LEVEL_WARNING, "*not in the expression",
      [&] {
        SubscribeExpression *e = subscribe_expression_new ();
        bool refused = !subscribe_expression_set_name_space (e, "Nope", "ns");
        subscribe_expression_free (e);
        return refused;
      } },
    { "text that is not UTF-8", G_LOG_LEVEL_WARNING, "*not valid UTF-8",
      [&] {
        Event *event = event_producer_prepare_event (producer.producer, producer.declaration);
        bool refused = !event_set_value (event, "Id", "\xff\xfe");
        event_free (event);
        return refused;
      } },
    { "NULL producer name", G_LOG_LEVEL_CRITICAL, "*assertion*failed*",
      [&] { return event_producer_new (nullptr) == nullptr; } },
    { "NULL event sent", G_LOG_LEVEL_CRITICAL, "*assertion*failed*",
      [&] { return !event_producer_send_event_async (producer.producer, nullptr); } },
    { "NULL callback", G_LOG_LEVEL_CRITICAL, "*assertion*failed*",
      [&] {
        return subscribe (consumer, { { "a", "b" } }, nullptr, nullptr) == -1;
      } },
    { "NULL consumer", G_LOG_LEVEL_CRITICAL, "*assertion*failed*",
      [&] { return !event_consumer_unsubscribe (nullptr, 1, nullptr); } },
  };
  // The message is announced before the call and checked after it, so a case fails if the call
  // succeeds, if it refuses silently or if it logs a different text.
  for (const auto &c : cases) {
    g_test_message ("%s", c.what);
    g_test_expect_message (nullptr, c.level, c.message);
    g_assert_true (c.refused ());
    g_test_assert_expected_messages ();
  }
  event_consumer_free (consumer);
}

void
test_prepare_fails_switch ()
{
  TestProducer producer ("Switch");
  event_stand_in_set_prepare_fails (TRUE);
  g_assert_null (event_producer_prepare_event (producer.producer, producer.declaration));
  // The switch applies to the whole process, so it must be turned off again for the later tests;
  // the second prepare shows that it is.
  event_stand_in_set_prepare_fails (FALSE);
  Event *event = event_producer_prepare_event (producer.producer, producer.declaration);
  g_assert_nonnull (event);
  event_free (event);
}

void
test_describe_and_call_log ()
{
  // Starts from an empty log, so the order checked below can only come from the calls in this
  // test.
  event_stand_in_clear_call_log ();
  // Set up by hand because it needs two declarations with tags, nice names and a namespace, which
  // TestProducer does not offer.
  EventProducer *producer = event_producer_new ("described");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "Described", 4);
  event_declaration_add_key (d, "Id", 7);
  event_declaration_set_nice_names (d, "Id", "Identifier", nullptr);
  event_declaration_add_key_tag (d, "Id", "tag-one");
  event_declaration_add_key_tag (d, "Id", "tag-two");
  event_declaration_set_name_space (d, "Category", "ns1");
  event_producer_declare (producer, d);
  event_declaration_free (d);
  d = event_declaration_new (2);
  event_declaration_add_key (d, "Only", 4);
  event_producer_declare (producer, d);
  event_declaration_free (d);

  // One line per key in order of declaration, with unset properties left empty, and "--" closing
  // each declaration. The tags appear in the order they were added.
  gchar *described = event_stand_in_describe_declarations ("described");
  g_assert_cmpstr (described, ==,
                   "Category value=Described type=4 tags= key_nice= value_nice= ns=ns1\n"
                   "Id value= type=7 tags=tag-one,tag-two key_nice=Identifier value_nice= ns=\n"
                   "--\n"
                   "Only value= type=4 tags= key_nice= value_nice= ns=\n"
                   "--\n");
  g_free (described);

  EventConsumer *consumer = event_consumer_new ("logged");
  gint id = subscribe (consumer, { { "A", "1" }, { "B", "2" } }, collect, nullptr);
  event_consumer_unsubscribe (consumer, id, nullptr);
  event_consumer_free (consumer);
  event_producer_free (producer);

  gchar *subscribed = g_strdup_printf ("subscribe %d A=1,B=2", id);
  gchar *unsubscribed = g_strdup_printf ("unsubscribe %d", id);
  const gchar *expected[] = {
    "producer_new described", "consumer_new logged",    subscribed, unsubscribed,
    "consumer_free logged",   "producer_free described"
  };
  gchar **log = event_stand_in_call_log ();
  guint at = 0;
  // Looks for the expected entries as a subsequence: other entries may stand in between, but the
  // order must hold. The index moves on only at a match, so it reaches 6 only if all six were
  // found in turn.
  for (gchar **line = log; *line != nullptr && at < G_N_ELEMENTS (expected); line++)
    if (g_strcmp0 (*line, expected[at]) == 0)
      at++;
  g_assert_cmpuint (at, ==, G_N_ELEMENTS (expected));
  g_strfreev (log);
  g_free (subscribed);
  g_free (unsubscribed);

  // A freed producer's declarations are gone with it.
  described = event_stand_in_describe_declarations ("described");
  g_assert_cmpstr (described, ==, "");
  g_free (described);
}

void
test_recorder_wait_times_out ()
{
  EventRecorder *recorder = event_recorder_new ("Category", "Never", nullptr);
  gint64 start = g_get_monotonic_time ();
  g_assert_false (event_recorder_wait (recorder, 1, 50));
  // The clock counts in microseconds, so 50 ms are 50000. Only the lower limit is checked, since a
  // loaded machine may take longer.
  g_assert_cmpint (g_get_monotonic_time () - start, >=, 50 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpuint (event_recorder_count (recorder), ==, 0);
  // Index 0 is past the end of an empty recorder and gives null.
  g_assert_null (event_recorder_get_value (recorder, 0, "Category"));
  event_recorder_free (recorder);
}

}  // namespace

int
main (int argc, char **argv)
{
  // Must come before the tests are added. The tests then share this process, so switches such as
  // the sending hold and the failing prepare have to be off when a test ends.
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/eventlib/own-events-on-delivery-thread", test_own_events_on_delivery_thread);
  g_test_add_func ("/eventlib/event-from-other-process", test_event_from_other_process);
  g_test_add_func ("/eventlib/watch-tool-sees-this-process", test_watch_tool_sees_this_process);
  g_test_add_func ("/eventlib/burst-in-order-across-flush", test_burst_in_order_across_flush);
  g_test_add_func ("/eventlib/freed-producer-still-delivers", test_freed_producer_still_delivers);
  g_test_add_func ("/eventlib/send-waits-at-bound", test_send_waits_at_bound);
  g_test_add_func ("/eventlib/send-from-delivery-thread-at-bound",
                   test_send_from_delivery_thread_at_bound);
  g_test_add_func ("/eventlib/last-close-sends-full-queue", test_last_close_sends_full_queue);
  g_test_add_func ("/eventlib/batch-keeps-every-text", test_batch_keeps_every_text);
  g_test_add_func ("/eventlib/order-kept-per-sending-thread", test_order_kept_per_sending_thread);
  g_test_add_func ("/eventlib/malformed-batch-dropped", test_malformed_batch_dropped);
  g_test_add_func ("/eventlib/matching-every-pair", test_matching_every_pair);
  g_test_add_func ("/eventlib/end-inside-callback-does-not-wait", test_end_inside_callback);
  g_test_add_func ("/eventlib/last-user-freed-inside-callback",
                   test_last_user_freed_inside_callback);
  g_test_add_func ("/eventlib/end-waits-for-running-callback", test_end_waits_for_running_callback);
  g_test_add_func ("/eventlib/bad-input-refused", test_bad_input);
  g_test_add_func ("/eventlib/prepare-fails-switch", test_prepare_fails_switch);
  g_test_add_func ("/eventlib/describe-and-call-log", test_describe_and_call_log);
  g_test_add_func ("/eventlib/recorder-wait-times-out", test_recorder_wait_times_out);
  return g_test_run ();
}
