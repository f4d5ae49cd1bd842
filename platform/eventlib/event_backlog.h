/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The receiving side's bound. GDBus reads the socket on its own worker
// thread whatever the delivery thread is doing, so a process whose
// callbacks are slower than the bus would hold every batch of a flood in
// memory. (That worker is shared by every connection of the process and
// only reads a socket connection itself, so reading cannot be paused.)
// Batches that arrive while BOUND_BYTES of earlier ones wait for the
// delivery thread are therefore dropped as they arrive; each episode of
// drops is reported once at its start, then at most every few seconds
// with its count, and once when the delivery has caught up again.
//
// Threads: admit() on GDBus's worker thread (a connection filter),
// delivered() on the delivery thread; the WARNINGs are logged on the
// delivery thread (@context), never on the worker, whose progress a log
// handler that sends events would wait for.
#pragma once

#include <gio/gio.h>

#include "util/thread_safety.h"

namespace eventlib {

class Backlog {
public:
  // Over a million events: a burst the callbacks work off within seconds
  // passes whole (a benchmark's bursts of 640 000 leave up to 100 MB
  // waiting); only a flood that outruns them for long is cut.
  static constexpr gsize BOUND_BYTES = 128 << 20;
  // Dropping ends once the delivery has worked off half of the bound.
  static constexpr gsize RESUME_BYTES = BOUND_BYTES / 2;

  explicit Backlog (GMainContext *context);
  ~Backlog ();
  Backlog (const Backlog &) = delete;
  Backlog &operator= (const Backlog &) = delete;

  // A connection filter: counts an incoming event batch, or drops it
  // (returns nullptr) when the bound is reached.
  static GDBusMessage *filter (GDBusConnection *connection, GDBusMessage *message,
                               gboolean incoming, gpointer self);
  // A batch the filter let in has been handled (@parameters: its body).
  void delivered (GVariant *parameters);

private:
  bool admit (gsize bytes);
  void schedule_report_locked () REQUIRES (lock_);
  static gboolean on_report (gpointer self);

  GMainContext *context_;
  GMutex lock_;
  gsize waiting_bytes_ GUARDED_BY (lock_) = 0;
  bool dropping_ GUARDED_BY (lock_) = false;
  guint64 dropped_batches_ GUARDED_BY (lock_) = 0;  // in the current episode
  guint64 dropped_bytes_ GUARDED_BY (lock_) = 0;
  guint64 reported_batches_ GUARDED_BY (lock_) = 0;  // of those, already in a WARNING
  gint64 last_report_us_ GUARDED_BY (lock_) = 0;
  bool ended_ GUARDED_BY (lock_) = false;  // the episode ended, not reported yet
  GSource *report_ GUARDED_BY (lock_) = nullptr;
};

}  // namespace eventlib
