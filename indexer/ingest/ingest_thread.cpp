// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/ingest_thread.h"

#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Set by thread_main() so that run() recognises a call from the ingest thread itself, where
// queuing a job and waiting for it would block the only thread able to run it.
thread_local bool on_ingest_thread = false;

}  // namespace

// A job and the wait for it, on the caller's stack.
struct IngestThread::Job {
  const std::function<void ()> *work;
  GMutex lock;
  GCond ran;
  bool done = false;
};

IngestThread::IngestThread () : context_ (g_main_context_new ())
{
  thread_ = g_thread_new ("indexer-ingest", thread_main, this);
}

IngestThread::~IngestThread ()
{
  stop ();
  g_main_context_unref (context_);
}

gpointer
IngestThread::thread_main (gpointer data)
{
  auto *self = static_cast<IngestThread *> (data);
  on_ingest_thread = true;
  g_main_context_push_thread_default (self->context_);
  while (!g_atomic_int_get (&self->quit_))
    g_main_context_iteration (self->context_, TRUE);
  g_main_context_pop_thread_default (self->context_);
  return nullptr;
}

gboolean
IngestThread::on_job (gpointer data)
{
  auto *job = static_cast<Job *> (data);
  (*job->work) ();
  MutexLock lock (&job->lock);
  job->done = true;
  g_cond_signal (&job->ran);
  return G_SOURCE_REMOVE;
}

void
IngestThread::run (const std::function<void ()> &work)
{
  if (on_ingest_thread || thread_ == nullptr) {
    work ();
    return;
  }
  Job job;
  job.work = &work;
  g_mutex_init (&job.lock);
  g_cond_init (&job.ran);
  GSource *source = g_idle_source_new ();
  // Idle sources start at a lower priority than the default one; raised, the job cannot be starved
  // by default-priority sources that keep becoming ready.
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, on_job, &job, nullptr);
  g_source_attach (source, context_);
  g_source_unref (source);
  {
    MutexLock lock (&job.lock);
    // The source points at this stack frame, so run() must not return before on_job() has set
    // done. The loop also absorbs spurious wake-ups.
    while (!job.done)
      g_cond_wait (&job.ran, &job.lock);
  }
  g_cond_clear (&job.ran);
  g_mutex_clear (&job.lock);
}

void
IngestThread::post (std::function<void ()> job)
{
  auto *owned = new std::function<void ()> (std::move (job));
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (
      source,
      [] (gpointer data) -> gboolean {
        (*static_cast<std::function<void ()> *> (data)) ();
        return G_SOURCE_REMOVE;
      },
      owned, [] (gpointer data) { delete static_cast<std::function<void ()> *> (data); });
  g_source_attach (source, context_);
  g_source_unref (source);
}

bool
IngestThread::is_current ()
{
  return on_ingest_thread;
}

void
IngestThread::stop ()
{
  if (thread_ == nullptr)
    return;
  g_atomic_int_set (&quit_, 1);
  // The loop may be blocked waiting for a source; without this it might not look at quit_ again
  // and the join would hang.
  g_main_context_wakeup (context_);
  g_thread_join (thread_);
  thread_ = nullptr;
}

}  // namespace indexer
