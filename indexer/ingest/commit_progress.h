/* SPDX-License-Identifier: LGPL-2.1-or-later */
// How far the ingest has committed what was queued, for the method calls
// that must not be answered before the events that came ahead of them.
//
// Items are numbered in queue order from 1. The ingest thread publishes,
// after each commit, the number of the last item it has taken (every one
// up to it is committed) and which of those it holds back for later: a
// volume busy with a long pass keeps its events until the pass ends, and
// a storage status event, or one whose volume is not known yet, keeps
// everything behind it. A caller interested in one volume then waits
// only for what concerns that volume; one interested in all ("") waits
// for everything.
//
// Threads: publish() and take_wanted() on the ingest thread; reached()
// and wait() on any other.
#pragma once

#include <glib.h>

#include <atomic>
#include <map>
#include <string>

#include "util/thread_safety.h"

namespace indexer {

class CommitProgress {
public:
  // Held-back items by volume id: the number of the oldest one. The key
  // "" holds back every volume.
  using HeldBack = std::map<std::string, guint64>;

  CommitProgress ();
  ~CommitProgress ();
  CommitProgress (const CommitProgress &) = delete;
  CommitProgress &operator= (const CommitProgress &) = delete;

  void publish (guint64 taken, HeldBack held);
  // Whether every item up to @target that concerns @volume_id is committed.
  bool reached (const std::string &volume_id, guint64 target) const;
  // Waits until reached(); marks first that a caller is waiting, which the
  // ingest thread reads (and clears) with take_wanted().
  void wait (const std::string &volume_id, guint64 target);
  bool take_wanted ();

private:
  bool reached_locked (const std::string &volume_id, guint64 target) const REQUIRES (lock_);

  mutable GMutex lock_;
  GCond moved_;
  guint64 taken_ GUARDED_BY (lock_) = 0;
  HeldBack held_ GUARDED_BY (lock_);
  std::atomic<bool> wanted_{ false };
};

}  // namespace indexer
