// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/removal_workers.h"

#include <algorithm>

#include "util/glib_ptr.h"
#include "util/thread_safety.h"

namespace indexer {

namespace {

// How often the waiting thread serves its other work, at least: a single
// long job (one recording's thousands of blocks) must not hold it.
constexpr gint64 SERVE_EVERY_US = 10 * 1000;

// What the threads and the waiting thread share during one run.
struct Run {
  explicit Run (const std::vector<std::function<void ()>> &j) : jobs (j)
  {
    g_mutex_init (&lock);
    g_cond_init (&ended);
  }
  ~Run ()
  {
    g_cond_clear (&ended);
    g_mutex_clear (&lock);
  }
  Run (const Run &) = delete;
  Run &operator= (const Run &) = delete;

  // Runs jobs until none is left to take.
  void work ()
  {
    for (;;) {
      gsize job;
      {
        MutexLock held (&lock);
        if (taken == jobs.size ())
          return;
        job = taken++;
      }
      jobs[job]();
      MutexLock held (&lock);
      done++;
      g_cond_signal (&ended);
    }
  }

  const std::vector<std::function<void ()>> &jobs;
  GMutex lock;
  GCond ended;
  gsize taken GUARDED_BY (lock) = 0;
  gsize done GUARDED_BY (lock) = 0;
};

gpointer
work_on (gpointer run)
{
  static_cast<Run *> (run)->work ();
  return nullptr;
}

}  // namespace

RemovalWorkers::RemovalWorkers (guint most_at_once) : most_at_once_ (std::max (most_at_once, 1u)) {}

// The threads are the caller's own, started for the run: they see the
// files as it does (its mounts, its root and working directory).
void
RemovalWorkers::run (const std::vector<std::function<void ()>> &jobs,
                     const std::function<void ()> &between)
{
  if (jobs.empty ())
    return;
  Run run (jobs);
  std::vector<GThread *> threads;
  const gsize wanted = std::min<gsize> (most_at_once_, jobs.size ());
  while (threads.size () < wanted) {
    GError *error = nullptr;
    GThread *thread = g_thread_try_new ("retention-files", work_on, &run, &error);
    if (thread == nullptr) {
      GErrorPtr not_started (error);
      g_warning ("Retention could not start thread %zu of %zu for a pass's file removals (%s); "
                 "the pass removes them %zu at a time",
                 threads.size () + 1, wanted, not_started->message,
                 std::max<gsize> (threads.size (), 1));
      break;
    }
    threads.push_back (thread);
  }
  // The pass never depends on getting threads: without any, the jobs run
  // here, one after the other.
  if (threads.empty ())
    run.work ();
  for (bool all = false; !all;) {
    {
      MutexLock held (&run.lock);
      if (run.done < jobs.size ())
        g_cond_wait_until (&run.ended, &run.lock, g_get_monotonic_time () + SERVE_EVERY_US);
      all = run.done == jobs.size ();
    }
    if (between != nullptr)
      between ();
  }
  for (GThread *thread : threads)
    g_thread_join (thread);
}

}  // namespace indexer
