/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The ids (recordings, groups) whose events reached an index but could
// not be committed to it (its file system full, a write that failed):
// until the volume is opened again and reconciled from its metafiles,
// the index is behind for them, and a query that does not find one must
// say so rather than answer that it does not exist.
//
// Threads: any; its own lock, taken alone.
#pragma once

#include <glib.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "util/thread_safety.h"

namespace indexer {

class UncommittedIds {
public:
  UncommittedIds ();
  ~UncommittedIds ();
  UncommittedIds (const UncommittedIds &) = delete;
  UncommittedIds &operator= (const UncommittedIds &) = delete;

  // The events of @ids could not be committed, because of @why.
  void note (const std::vector<std::string> &ids, const std::string &why);
  // Why @id may be missing from the index although its events came; ""
  // when nothing of it was lost.
  std::string why_missing (const std::string &id) const;

private:
  mutable GMutex lock_;
  std::unordered_set<std::string> ids_ GUARDED_BY (lock_);
  // Too many to keep: every id may be missing.
  bool overflowed_ GUARDED_BY (lock_) = false;
  std::string why_ GUARDED_BY (lock_);  // the latest failure
};

}  // namespace indexer
