// The volume's file lock as the metafile write takes it: within what is
// left of a write's 30 seconds, and by a clock that tests can replace to
// count the waits between attempts.
#pragma once

#include <glib.h>

// How long a metafile write, or lock_file(), waits for the volume at most.
constexpr gint64 LOCK_WAIT_LIMIT_USEC = 30 * G_USEC_PER_SEC;

// What the retries of the file lock wait by: a monotonic time in
// microseconds and a sleep.
struct LockWaitClock {
  gint64 (*now) ();
  void (*sleep) (gulong microseconds);
};

// Replaces the clock of every later wait for the file lock; nullptr puts
// the real one back. For tests: not to be changed while a lock is waited
// for.
void lock_file_set_clock (const LockWaitClock *clock);

// lock_file() with @max_wait_usec in place of its 30 seconds: at least one
// attempt is made, then the lock is retried until that much time has
// passed ("Failed to lock '%s': time out", errno EWOULDBLOCK).
int lock_file_within (const gchar *file, gint64 max_wait_usec);
