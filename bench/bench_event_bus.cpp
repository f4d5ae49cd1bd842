// SPDX-License-Identifier: LGPL-2.1-or-later
// What the event library carries from a producer process to a subscriber
// in another process: block events like NewRecordingBlock, sent by 1, 4
// and 16 threads at once, each counted and checked for order by a
// subscriber process (this program run with --subscriber). The rate is
// taken from the first send to the subscriber's last callback; the
// producer's last close (which returns once everything it accepted was
// routed) falls inside that span, so nothing is left waiting in a flush.
// Then the memory the send queue holds when it is full: the sender is
// held, a producer thread fills the queue until it waits at the bound.
//
// Run on a private bus:
//   tests/with-private-bus.sh build/bench/bench-event-bus
#include <glib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>

namespace {

constexpr const gchar *CATEGORY = "BenchEvents";
// Shared out between the threads by whole division: 16 threads send 62,500 events each. At the
// goal rate one run takes about ten seconds.
constexpr guint TOTAL_EVENTS = 1000000;
constexpr double GOAL_EVENTS_PER_S = 100000;
// A subscriber that sees nothing new for this long reports what it has.
constexpr gint64 SUBSCRIBER_STALL_US = 10 * G_USEC_PER_SEC;

// ---------------------------------------------------------------------
// The subscriber process

struct Tally {
  // Guards the counts below, which the event callback writes while run_subscriber waits on the
  // condition and reads them.
  GMutex lock;
  GCond cond;
  // Indexed by the event's Thread value; each slot holds the Seq expected next from that thread,
  // starting at 0.
  std::vector<guint> next_seq;  // per sending thread
  guint64 received = 0;
  guint64 out_of_order = 0;
  gint64 last_us = 0;
};

void
count_event (Event *event, gpointer data)
{
  Tally *t = static_cast<Tally *> (data);
  const gchar *thread = event_get_value (event, "Thread");
  const gchar *seq = event_get_value (event, "Seq");
  // A missing key becomes G_MAXUINT64, which can never be a valid index or the expected number, so
  // such an event is counted as out of order below.
  guint64 th = thread != nullptr ? g_ascii_strtoull (thread, nullptr, 10) : G_MAXUINT64;
  guint64 sq = seq != nullptr ? g_ascii_strtoull (seq, nullptr, 10) : G_MAXUINT64;
  g_mutex_lock (&t->lock);
  // The expected number moves only on a match. If 0, 1, 3, 4 arrive, next_seq stays at 2 and both
  // 3 and 4 count as out of order, so one lost event marks all the later ones of that thread as
  // well.
  if (th < t->next_seq.size () && sq == t->next_seq[th])
    t->next_seq[th]++;
  else
    t->out_of_order++;
  // Events out of order count as received too, so the wait in run_subscriber can still reach its
  // expected total.
  t->received++;
  t->last_us = g_get_monotonic_time ();
  g_cond_broadcast (&t->cond);
  g_mutex_unlock (&t->lock);
  event_free (event);
}

// Prints "ready" once subscribed, then "done <received> <last us>
// <out of order>" when all arrived or nothing more came for a while.
int
run_subscriber (const gchar *run, guint threads, guint64 expected)
{
  Tally t;
  g_mutex_init (&t.lock);
  g_cond_init (&t.cond);
  t.next_seq.assign (threads, 0);
  EventConsumer *consumer = event_consumer_new ("bench-subscriber");
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, "Category", CATEGORY);
  subscribe_expression_add_key_value (e, "Run", run);
  event_consumer_subscribe (consumer, e, count_event, &t);
  subscribe_expression_free (e);
  // Must come after the subscription: Subscriber::start blocks on this line and the producer sends
  // nothing before it. The flush is needed because stdout is a pipe here and would otherwise hold
  // the line back.
  printf ("ready\n");
  fflush (stdout);

  g_mutex_lock (&t.lock);
  guint64 seen = 0;
  // The wait returns TRUE when woken and FALSE when its time is up, and only a timeout compares
  // the count with the one noted at the timeout before. If 500 events come and then none, the
  // first timeout notes 500 and the second gives up, so the stall lasts up to twice the limit; if
  // nothing ever came, the first timeout is enough.
  while (t.received < expected) {
    if (g_cond_wait_until (&t.cond, &t.lock, g_get_monotonic_time () + SUBSCRIBER_STALL_US))
      continue;
    if (t.received == seen)
      break;
    seen = t.received;
  }
  // The order and types of these fields must match the sscanf in Subscriber::finish. The lock is
  // still held, as late events may be changing the counts.
  printf ("done %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GUINT64_FORMAT "\n", t.received,
          t.last_us, t.out_of_order);
  fflush (stdout);
  g_mutex_unlock (&t.lock);
  // Freed before t goes out of scope, since the callback was given its address.
  event_consumer_free (consumer);
  return 0;
}

// ---------------------------------------------------------------------
// The producer side

struct Subscriber {
  GPid pid = 0;
  FILE *out = nullptr;

  bool start (const std::string &run, guint threads, guint64 expected)
  {
    std::string threads_text = std::to_string (threads);
    std::string expected_text = std::to_string (expected);
    // The program starts itself again; the five arguments are in the order main expects them for
    // the subscriber mode.
    const gchar *argv[] = { "/proc/self/exe",      "--subscriber",         run.c_str (),
                            threads_text.c_str (), expected_text.c_str (), nullptr };
    gint out_fd = -1;
    GError *error = nullptr;
    // The child is left unreaped so that finish can wait for it by pid. Only its stdout is piped
    // back.
    if (!g_spawn_async_with_pipes (nullptr, (gchar **) argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                   nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
      fprintf (stderr, "could not start the subscriber: %s\n", error->message);
      g_error_free (error);
      return false;
    }
    // The stream takes over the descriptor, so the fclose in finish closes both.
    out = fdopen (out_fd, "r");
    char line[128];
    // Blocks until the subscriber reports itself ready; a child that exits early gives end of file
    // and so false.
    return fgets (line, sizeof line, out) != nullptr && strcmp (line, "ready\n") == 0;
  }

  // Call only after start returned true. It blocks until the subscriber prints its result, then
  // reaps the process. On false the outputs may be untouched, so the caller sets them to zero
  // beforehand.
  bool finish (guint64 *received, gint64 *last_us, guint64 *out_of_order)
  {
    char line[128];
    bool done =
        fgets (line, sizeof line, out) != nullptr
        && sscanf (line, "done %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GUINT64_FORMAT,
                   received, last_us, out_of_order)
               == 3;
    fclose (out);
    waitpid (pid, nullptr, 0);
    g_spawn_close_pid (pid);
    return done;
  }
};

// A producer with one declaration shaped like NewRecordingBlock.
EventProducer *
bench_producer (gint *declaration)
{
  // The caller frees the producer. Keys declared here without a value are the ones send_events
  // fills in for each event.
  EventProducer *producer = event_producer_new ("bench-producer");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", CATEGORY, 4);
  event_declaration_add_key_value (d, "EventName", "NewRecordingBlock", 4);
  event_declaration_add_key (d, "RecordingId", 4);
  event_declaration_add_key_value (d, "topic0", "Recording", 4);
  event_declaration_add_key_value (d, "topic1", "NewRecordingBlock", 4);
  for (const gchar *key :
       { "RecordingBlockId", "StartTime", "DiskID", "RecordingBlockPath", "Run", "Thread", "Seq" })
    event_declaration_add_key (d, key, 4);
  *declaration = event_producer_declare (producer, d);
  event_declaration_free (d);
  return producer;
}

// The work of one sending thread. It borrows the producer and the counter, so both must outlive
// the thread; thread must be below the thread count given to the subscriber, which uses it as an
// index.
struct Sender {
  EventProducer *producer;
  gint declaration;
  std::string run;
  guint thread;
  guint64 count;
  std::atomic<guint64> *sent;
};

// Each event is prepared, filled and sent as the library's block senders
// do it.
gpointer
send_events (gpointer data)
{
  // Seq starts at 0 and rises by one within each thread, which is exactly what count_event checks.
  Sender *s = static_cast<Sender *> (data);
  std::string thread = std::to_string (s->thread);
  std::string recording = "20260101_120000_" + thread + "_0A1B2C3D4E5F";
  for (guint64 i = 0; i < s->count; i++) {
    Event *event = event_producer_prepare_event (s->producer, s->declaration);
    std::string seq = std::to_string (i);
    std::string block = "20260101_1200" + seq;
    std::string path = "20260101_12/" + block;
    event_set_value (event, "RecordingId", recording.c_str ());
    event_set_value (event, "RecordingBlockId", block.c_str ());
    event_set_value (event, "StartTime", "2026-01-01T12:00:00.000000Z");
    event_set_value (event, "DiskID", "SD_DISK");
    event_set_value (event, "RecordingBlockPath", path.c_str ());
    event_set_value (event, "Run", s->run.c_str ());
    event_set_value (event, "Thread", thread.c_str ());
    event_set_value (event, "Seq", seq.c_str ());
    event_producer_send_event_async (s->producer, event);
    event_free (event);
    // Counted only after the send call returns, so an event whose sender is waiting for room in
    // the queue is not yet included. Relaxed order is enough because nothing but the number is
    // read through it.
    s->sent->fetch_add (1, std::memory_order_relaxed);
  }
  return nullptr;
}

// Resident memory of this process, from the second field of statm, which counts pages: with
// 4096-byte pages, 1000 pages give 4000 KiB. Returns 0 if the file cannot be read.
gsize
resident_kib ()
{
  long pages = 0;
  FILE *statm = fopen ("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (fscanf (statm, "%*s %ld", &pages) != 1)
      pages = 0;
    fclose (statm);
  }
  return static_cast<gsize> (pages) * (sysconf (_SC_PAGESIZE) / 1024);
}

// One run's figures. It starts out all zero, so a run whose subscriber did not start shows as
// incomplete with nothing received; complete itself means only that the subscriber's result line
// was read, not that every event arrived.
struct RunResult {
  guint threads;
  guint64 sent;
  guint64 received;
  guint64 out_of_order;
  double delivered_per_s;
  double accepted_per_s;
  double close_ms;
  guint64 peak_queue_bytes;
  guint64 bound_bytes;
  guint64 messages;
  gsize rss_growth_kib;
  bool complete;
};

RunResult
run_threads (guint threads)
{
  RunResult r = {};
  r.threads = threads;
  guint64 per_thread = TOTAL_EVENTS / threads;
  r.sent = per_thread * threads;
  // The process id keeps apart the events of two benchmark processes on the same bus.
  std::string run = "run-" + std::to_string (threads) + "-" + std::to_string (getpid ());
  Subscriber subscriber;
  if (!subscriber.start (run, threads, r.sent)) {
    fprintf (stderr, "the subscriber of %u threads did not start\n", threads);
    return r;
  }

  gint declaration = -1;
  EventProducer *producer = bench_producer (&declaration);
  gsize rss_before = resident_kib ();
  std::atomic<guint64> sent (0);
  std::vector<Sender> senders (threads);
  std::vector<GThread *> running;
  gint64 start = g_get_monotonic_time ();
  for (guint i = 0; i < threads; i++) {
    // The vector got its full size up front, so the addresses handed to the threads stay valid
    // until the joins.
    senders[i] = { producer, declaration, run, i, per_thread, &sent };
    running.push_back (g_thread_new ("bench-sender", send_events, &senders[i]));
  }
  // Sampled while the senders run; the sampling ends with them.
  gsize rss_peak = rss_before;
  while (sent.load (std::memory_order_relaxed) < r.sent) {
    rss_peak = MAX (rss_peak, resident_kib ());
    g_usleep (2000);
  }
  for (GThread *t : running)
    g_thread_join (t);
  // The sampling loop sleeps 2 ms at a time, so the accepted span can come out slightly longer
  // than the sending itself took.
  gint64 accepted = g_get_monotonic_time ();
  EventQueueStats stats = {};
  event_stand_in_get_queue_stats (&stats);
  event_producer_free (producer);
  gint64 closed = g_get_monotonic_time ();

  gint64 last_us = 0;
  r.complete = subscriber.finish (&r.received, &last_us, &r.out_of_order);
  // Both times come from the system-wide monotonic clock, so the subscriber's last_us can be set
  // against this process's start: 1,000,000 events in 8,000,000 us make 125,000 per second. With
  // no event received last_us is 0 and the rate stays 0.
  r.delivered_per_s = r.complete && last_us > start ? r.received / ((last_us - start) / 1e6) : 0;
  r.accepted_per_s = r.sent / ((accepted - start) / 1e6);
  r.close_ms = (closed - accepted) / 1e3;
  r.peak_queue_bytes = stats.peak_bytes;
  r.bound_bytes = stats.bound_bytes;
  r.messages = stats.sent_messages;
  // The peak began at rss_before and only rose, so this unsigned difference cannot wrap.
  r.rss_growth_kib = rss_peak - rss_before;
  return r;
}

// The state of the queue at the last poll; blocked tells whether a sender was seen waiting before
// the deadline.
struct BoundResult {
  guint64 queued_bytes;
  guint64 queued_events;
  guint64 bound_bytes;
  gsize rss_growth_kib;
  bool blocked;
};

// The sender is held, so one thread fills the queue and then waits.
BoundResult
fill_to_bound ()
{
  BoundResult r = {};
  gint declaration = -1;
  EventProducer *producer = bench_producer (&declaration);
  std::atomic<guint64> sent (0);
  // Warm the allocator and the connection before measuring.
  Sender warm = { producer, declaration, "bound-warm", 0, 1000, &sent };
  send_events (&warm);
  gsize rss_before = resident_kib ();

  // The hold has to be in place before the filler starts, or the queue would drain while it is
  // being filled.
  event_stand_in_hold_sending (TRUE);
  // The count must exceed what the queue can hold. Otherwise the filler finishes without waiting,
  // and the loop below runs to its ten-second deadline and reports not blocked.
  Sender filler = { producer, declaration, "bound", 0, 100000, &sent };
  GThread *thread = g_thread_new ("bench-filler", send_events, &filler);
  EventQueueStats stats = {};
  gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
  while (event_stand_in_get_queue_stats (&stats) && stats.waiting_senders == 0
         && g_get_monotonic_time () < deadline)
    g_usleep (1000);
  r.blocked = stats.waiting_senders > 0;
  r.queued_bytes = stats.queued_bytes;
  r.queued_events = stats.queued_events;
  r.bound_bytes = stats.bound_bytes;
  r.rss_growth_kib = resident_kib () - rss_before;
  // Released before the join: the filler is waiting for room in the queue and could not end while
  // sending is held.
  event_stand_in_hold_sending (FALSE);
  g_thread_join (thread);
  event_producer_free (producer);
  return r;
}

const char *
verdict (bool met)
{
  return met ? "ok" : "short";
}

// Runs the three thread counts one after the other, each with its own subscriber process, then the
// queue measurement, and prints the goals last. A missed goal shows only as "short" in the output;
// the exit status is 0 either way.
int
run_producer ()
{
  std::vector<RunResult> runs;
  for (guint threads : { 1u, 4u, 16u }) {
    RunResult r = run_threads (threads);
    runs.push_back (r);
    printf ("%2u threads: %" G_GUINT64_FORMAT " sent, %" G_GUINT64_FORMAT " delivered in order "
            "(%" G_GUINT64_FORMAT " out of order), %.0f events/s delivered, %.0f events/s "
            "accepted, last close %.1f ms, %" G_GUINT64_FORMAT
            " messages, queue peak %" G_GUINT64_FORMAT " KiB of %" G_GUINT64_FORMAT
            " KiB, RSS +%zu KiB\n",
            r.threads, r.sent, r.received, r.out_of_order, r.delivered_per_s, r.accepted_per_s,
            r.close_ms, r.messages, r.peak_queue_bytes / 1024, r.bound_bytes / 1024,
            r.rss_growth_kib);
  }
  BoundResult b = fill_to_bound ();
  printf ("queue at the bound: %" G_GUINT64_FORMAT " events, %" G_GUINT64_FORMAT " KiB queued "
          "(bound %" G_GUINT64_FORMAT " KiB), RSS +%zu KiB, sender %s\n",
          b.queued_events, b.queued_bytes / 1024, b.bound_bytes / 1024, b.rss_growth_kib,
          b.blocked ? "waiting" : "NOT waiting");

  for (const RunResult &r : runs) {
    // The totals alone are not enough: one event lost and another delivered twice would still
    // leave received equal to sent, but the order count would show it.
    bool none_lost = r.complete && r.received == r.sent && r.out_of_order == 0;
    printf ("goal %2u threads: delivered %8.0f events/s (goal >= %.0f) %s; lost %" G_GUINT64_FORMAT
            ", out of order %" G_GUINT64_FORMAT " (goal 0) %s\n",
            r.threads, r.delivered_per_s, GOAL_EVENTS_PER_S,
            verdict (none_lost && r.delivered_per_s >= GOAL_EVENTS_PER_S), r.sent - r.received,
            r.out_of_order, verdict (none_lost));
  }
  // The queue's own memory is its bound; the process may hold the bound
  // again in batches the connection is still writing.
  bool bounded =
      b.blocked && b.queued_bytes <= b.bound_bytes && b.rss_growth_kib <= 2 * b.bound_bytes / 1024;
  // The bound is in bytes and the growth in KiB, hence the division: a bound of 1 MiB would allow
  // 2048 KiB of growth.
  printf ("goal queue memory at the bound: %" G_GUINT64_FORMAT " KiB queued, RSS +%zu KiB "
          "(goal <= bound %" G_GUINT64_FORMAT " KiB queued, RSS <= 2x bound) %s\n",
          b.queued_bytes / 1024, b.rss_growth_kib, b.bound_bytes / 1024, verdict (bounded));
  return 0;
}

}  // namespace

int
main (int argc, char **argv)
{
  // The mode Subscriber::start launches. Any other arguments end in the usage message and status
  // 2.
  if (argc == 5 && strcmp (argv[1], "--subscriber") == 0)
    return run_subscriber (argv[2], (guint) atoi (argv[3]),
                           g_ascii_strtoull (argv[4], nullptr, 10));
  if (argc != 1) {
    fprintf (stderr, "usage: %s (on a private bus: tests/with-private-bus.sh)\n", argv[0]);
    return 2;
  }
  return run_producer ();
}
