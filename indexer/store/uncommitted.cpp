// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/uncommitted.h"

#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Beyond this, the ids themselves would cost what the lost batches did.
constexpr gsize MAX_IDS = 100000;

}  // namespace

UncommittedIds::UncommittedIds ()
{
  g_mutex_init (&lock_);
}

UncommittedIds::~UncommittedIds ()
{
  g_mutex_clear (&lock_);
}

void
UncommittedIds::note (const std::vector<std::string> &ids, const std::string &why)
{
  mutex_lock (&lock_);
  // Replaced even after an overflow, so why_missing() gives the latest reason for older ids too.
  why_ = why;
  for (const std::string &id : ids) {
    if (overflowed_)
      break;
    // The limit is tested before the insert: with 100000 ids held, the next one, even a repeat,
    // sets the flag and empties the set, which then stays empty because the flag answers for every
    // id.
    if (ids_.size () >= MAX_IDS) {
      overflowed_ = true;
      ids_.clear ();
      break;
    }
    ids_.insert (id);
  }
  mutex_unlock (&lock_);
}

std::string
UncommittedIds::why_missing (const std::string &id) const
{
  mutex_lock (&lock_);
  std::string why = overflowed_ || ids_.count (id) != 0 ? why_ : std::string ();
  mutex_unlock (&lock_);
  return why;
}

}  // namespace indexer
