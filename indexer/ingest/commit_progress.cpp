// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/commit_progress.h"

#include "util/glib_ptr.h"

namespace indexer {

// Lets other threads wait until the ingest thread has committed what concerns them. publish
// replaces taken_ and held_ together under the lock and wakes all waiters, and each rechecks its
// own volume and target.
CommitProgress::CommitProgress ()
{
  g_mutex_init (&lock_);
  g_cond_init (&moved_);
}

CommitProgress::~CommitProgress ()
{
  g_cond_clear (&moved_);
  g_mutex_clear (&lock_);
}

void
CommitProgress::publish (guint64 taken, HeldBack held)
{
  MutexLock lock (&lock_);
  taken_ = taken;
  held_ = std::move (held);
  g_cond_broadcast (&moved_);
}

bool
CommitProgress::reached_locked (const std::string &volume_id, guint64 target) const
{
  if (taken_ < target)
    return false;
  for (const auto &[held_volume, oldest] : held_) {
    bool concerns = volume_id.empty () || held_volume.empty () || held_volume == volume_id;
    // With 10 items taken and "v1" held back from 7, target 8 is not reached for "v1" or "", but
    // is for "v2"; target 6 is reached for all.
    if (concerns && oldest <= target)
      return false;
  }
  return true;
}

bool
CommitProgress::reached (const std::string &volume_id, guint64 target) const
{
  MutexLock lock (&lock_);
  return reached_locked (volume_id, target);
}

void
CommitProgress::wait (const std::string &volume_id, guint64 target)
{
  wanted_.store (true);
  MutexLock lock (&lock_);
  while (!reached_locked (volume_id, target))
    g_cond_wait (&moved_, &lock_);
}

bool
CommitProgress::take_wanted ()
{
  return wanted_.exchange (false);
}

}  // namespace indexer
