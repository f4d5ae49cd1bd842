// SPDX-License-Identifier: LGPL-2.1-or-later
// Turns at a volume, per mount directory: a ticket queue in which the
// writer that gives the turn up hands it directly to the writer that
// arrived next. Nobody can take the turn out of order, not even a writer
// arriving at the moment it is handed over, so a producer's wait is
// bounded by the writers ahead of it.
//
// Lock order: docs/lock-order.md. turns_lock guards the table and
// is held only inside this file, never while anything else is waited for.
#include "metafile/volume_turn.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "util/glib_ptr.h"

namespace {

// A writer waiting for its turn; lives on the waiting thread's stack.
struct Waiter {
  GCond cond;
  bool granted = false;
};

// The turns at one mount directory. In the table only while the turn is
// held: a writer that finds no entry takes the turn at once.
struct Turns {
  std::deque<Waiter *> waiting;
};

GMutex turns_lock;

// Never freed: a writer still running while the process exits must not
// find it destroyed.
std::unordered_map<std::string, Turns> &
turns_table_locked () REQUIRES (turns_lock)
{
  static auto *table = new std::unordered_map<std::string, Turns> ();
  return *table;
}

// Waits on @w until it is granted or @deadline passes. Returns whether it
// was granted; a writer that gives up leaves the queue.
bool
wait_granted_locked (Turns &turns, Waiter &w, gint64 deadline) REQUIRES (turns_lock)
{
  while (!w.granted) {
    if (!g_cond_wait_until (&w.cond, &turns_lock, deadline) && !w.granted) {
      auto it = std::find (turns.waiting.begin (), turns.waiting.end (), &w);
      turns.waiting.erase (it);
      return false;
    }
  }
  return true;
}

}  // namespace

VolumeTurn::VolumeTurn (const gchar *mount_path, gint64 deadline) : mount_path_ (mount_path)
{
  MutexLock lock (&turns_lock);
  auto inserted = turns_table_locked ().try_emplace (mount_path_);
  if (inserted.second) {
    held_ = true;
    return;
  }
  // References into an unordered_map stay valid while other entries come
  // and go, and this entry stays while its turn is held.
  Turns &turns = inserted.first->second;
  Waiter w;
  g_cond_init (&w.cond);
  turns.waiting.push_back (&w);
  held_ = wait_granted_locked (turns, w, deadline);
  g_cond_clear (&w.cond);
}

VolumeTurn::~VolumeTurn ()
{
  if (!held_)
    return;
  MutexLock lock (&turns_lock);
  auto &table = turns_table_locked ();
  auto it = table.find (mount_path_);
  // The entry stays in the table while its turn is held.
  g_assert (it != table.end ());
  Turns &turns = it->second;
  if (turns.waiting.empty ()) {
    table.erase (it);
    return;
  }
  Waiter *next = turns.waiting.front ();
  turns.waiting.pop_front ();
  next->granted = true;
  // Signalled under turns_lock: the waiter cannot leave (and take its
  // condition off its stack) before it has the lock again.
  g_cond_signal (&next->cond);
}

guint
volume_turn_waiting (const gchar *mount_path)
{
  MutexLock lock (&turns_lock);
  auto &table = turns_table_locked ();
  auto it = table.find (mount_path);
  return it == table.end () ? 0 : static_cast<guint> (it->second.waiting.size ());
}
