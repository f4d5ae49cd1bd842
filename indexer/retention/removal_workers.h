/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A small bounded set of threads for the file work of one retention pass:
// removing the files of different recording directories, and syncing
// those directories, waits on the disk far more than it computes, and
// the waits of different directories overlap. The calling thread waits
// until every job has run, serving its other work between completions.
//
// A job owns what it writes (its own slots of the pass's results): jobs
// share nothing but what they read, so no job waits for another.
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace indexer {

class RemovalWorkers {
public:
  // Jobs running at once, at most. A few: the card's queue takes that
  // many directory syncs together, and each job holds a recording
  // directory and a block directory open.
  static constexpr guint MOST_AT_ONCE = 4;

  // @most_at_once: the bound (tests choose it; 0 is taken as 1).
  explicit RemovalWorkers (guint most_at_once = MOST_AT_ONCE);

  // Runs every job once, on threads started for the run (on the calling
  // thread only when none can be started), and returns when all have run. @between (may
  // be empty) is called on the calling thread while it waits: after each
  // job that ends, and every few milliseconds while none does.
  void run (const std::vector<std::function<void ()>> &jobs, const std::function<void ()> &between);

private:
  guint most_at_once_;
};

}  // namespace indexer
