/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The thread that owns the databases' writes: the ingest queue drains on
// its own main context there, so SQLite work neither waits behind the
// service's method calls on the main thread nor holds them up, and each
// side runs on a core of its own.
//
// Threads: run() and stop() from any thread but this one's; run() from
// the ingest thread itself runs the job at once.
#pragma once

#include <glib.h>

#include <functional>

namespace indexer {

class IngestThread {
public:
  IngestThread ();
  // Stops the thread unless stop() did.
  ~IngestThread ();
  IngestThread (const IngestThread &) = delete;
  IngestThread &operator= (const IngestThread &) = delete;

  GMainContext *context () const { return context_; }

  // Runs @job on the ingest thread after what is already due there, and
  // returns once it has run. Once the thread has stopped, runs it on the
  // caller's thread (nothing else runs the ingest then).
  void run (const std::function<void ()> &job);
  // Queues @job to run on the ingest thread after what is already due
  // there, without waiting for it; dropped unrun if the thread stops first.
  void post (std::function<void ()> job);
  // Whether the caller is the ingest thread.
  static bool is_current ();
  // Returns when the thread has finished; sources still attached to the
  // context are not dispatched any more.
  void stop ();

private:
  struct Job;
  static gpointer thread_main (gpointer self);
  static gboolean on_job (gpointer job);

  GMainContext *context_;
  GThread *thread_ = nullptr;
  gint quit_ = 0;  // atomic
};

}  // namespace indexer
