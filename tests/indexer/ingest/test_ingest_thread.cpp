// SPDX-License-Identifier: LGPL-2.1-or-later
// The ingest thread that owns the database writes, seen from the service's
// main thread: a flush (run a drain there and wait) covers every event
// queued before it, in order, even while the ingest thread is busy, and
// returns only once that drain has run; a job the ingest thread gives
// itself runs at once; after stop() the caller runs the ingest itself.
#include <glib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ingest/ingest_queue.h"
#include "ingest/ingest_thread.h"
#include "util/glib_ptr.h"

using indexer::IngestItem;
using indexer::IngestQueue;
using indexer::IngestThread;
using indexer::RecordingEvent;

namespace {

constexpr guint NEVER_MS = 600000;  // a batch delay no test waits for
constexpr gint64 TIMEOUT_US = 5 * G_USEC_PER_SEC;

RecordingEvent
event (int n)
{
  RecordingEvent e;
  e.recording_id = "REC" + std::to_string (n);
  return e;
}

// A job that keeps the ingest thread busy until released.
struct Gate {
  GMutex lock;
  GCond changed;
  bool entered = false;
  bool released = false;

  Gate ()
  {
    g_mutex_init (&lock);
    g_cond_init (&changed);
  }
  ~Gate ()
  {
    g_cond_clear (&changed);
    g_mutex_clear (&lock);
  }
  void hold ()
  {
    MutexLock l (&lock);
    entered = true;
    g_cond_broadcast (&changed);
    gint64 deadline = g_get_monotonic_time () + TIMEOUT_US;
    while (!released && g_cond_wait_until (&changed, &lock, deadline))
      ;
    g_assert_true (released);
  }
  void wait_entered ()
  {
    MutexLock l (&lock);
    gint64 deadline = g_get_monotonic_time () + TIMEOUT_US;
    while (!entered && g_cond_wait_until (&changed, &lock, deadline))
      ;
    g_assert_true (entered);
  }
  void release ()
  {
    MutexLock l (&lock);
    released = true;
    g_cond_broadcast (&changed);
  }
};

void
test_flush_while_busy_covers_everything_queued_before_it ()
{
  IngestThread thread;
  std::vector<std::string> drained;  // written on the ingest thread only
  GThread *drained_on = nullptr;
  IngestQueue *queue_ptr = nullptr;
  auto drain = [&] () {
    drained_on = g_thread_self ();
    for (IngestItem &item : queue_ptr->take ())
      drained.push_back (std::get<RecordingEvent> (item).recording_id);
  };
  IngestQueue queue (thread.context (), NEVER_MS, 1000000, 1000000, drain);
  queue_ptr = &queue;

  Gate gate;
  std::thread busy ([&] () { thread.run ([&] () { gate.hold (); }); });
  gate.wait_entered ();
  std::vector<std::string> sent;
  for (int i = 0; i < 100; i++) {
    queue.push (event (i));
    sent.push_back ("REC" + std::to_string (i));
  }

  std::atomic<bool> flushed{ false };
  std::vector<std::string> seen_by_flush;
  GThread *flusher_thread = nullptr;
  std::thread flusher ([&] () {
    flusher_thread = g_thread_self ();
    thread.run (drain);  // what the service's flush_pending does
    seen_by_flush = drained;
    flushed = true;
  });
  // While the ingest thread is busy, the flush has not been done.
  g_assert_false (flushed.load ());
  gate.release ();
  busy.join ();
  flusher.join ();
  g_assert_true (flushed.load ());
  g_assert_cmpuint (seen_by_flush.size (), ==, sent.size ());
  for (gsize i = 0; i < sent.size (); i++)
    g_assert_cmpstr (seen_by_flush[i].c_str (), ==, sent[i].c_str ());
  g_assert_true (drained_on != g_thread_self ());
  g_assert_true (drained_on != flusher_thread);
  thread.stop ();
}

void
test_job_from_the_ingest_thread_runs_at_once ()
{
  IngestThread thread;
  bool inner = false;
  GThread *outer_on = nullptr, *inner_on = nullptr;
  thread.run ([&] () {
    outer_on = g_thread_self ();
    thread.run ([&] () {
      inner = true;
      inner_on = g_thread_self ();
    });
    g_assert_true (inner);  // not merely queued behind this job
  });
  g_assert_true (inner);
  g_assert_true (outer_on == inner_on);
  g_assert_true (outer_on != g_thread_self ());
}

void
test_after_stop_the_caller_runs_the_job ()
{
  IngestThread thread;
  thread.stop ();
  GThread *ran_on = nullptr;
  thread.run ([&] () { ran_on = g_thread_self (); });
  g_assert_true (ran_on == g_thread_self ());
  thread.stop ();  // a second stop does nothing
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-thread/flush-while-busy-covers-everything-queued-before-it",
                   test_flush_while_busy_covers_everything_queued_before_it);
  g_test_add_func ("/indexer-thread/job-from-the-ingest-thread-runs-at-once",
                   test_job_from_the_ingest_thread_runs_at_once);
  g_test_add_func ("/indexer-thread/after-stop-the-caller-runs-the-job",
                   test_after_stop_the_caller_runs_the_job);
  return g_test_run ();
}
