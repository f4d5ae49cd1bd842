/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers shared by the metafile write tests: a lock held by another
// process, and reading back what a write left on a volume.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A child process that holds a lock on @path: exclusive by default, or
// shared (@operation LOCK_SH, as a reader takes it). It uses raw system
// calls only: it is forked from a process that runs threads, and a test
// may interpose flock() itself.
class LockHolder {
public:
  // @hold_ms < 0: hold until the holder is destroyed.
  LockHolder (const gchar *path, int hold_ms, int operation = LOCK_EX)
  {
    int ready[2];
    int release[2];
    g_assert_cmpint (pipe (ready), ==, 0);
    g_assert_cmpint (pipe (release), ==, 0);
    pid_ = fork ();
    g_assert_cmpint (pid_, >=, 0);
    if (pid_ == 0)
      run_child (path, hold_ms, operation, ready, release);
    close (ready[1]);
    close (release[0]);
    release_fd_ = release[1];
    char c = 0;
    g_assert_cmpint (read (ready[0], &c, 1), ==, 1);
    g_assert_cmpint (c, ==, 'L');
    close (ready[0]);
  }

  ~LockHolder ()
  {
    close (release_fd_);
    int status = 0;
    waitpid (pid_, &status, 0);
  }

  LockHolder (const LockHolder &) = delete;
  LockHolder &operator= (const LockHolder &) = delete;

private:
  [[noreturn]] static void run_child (const gchar *path, int hold_ms, int operation, int ready[2],
                                      int release[2])
  {
    close (ready[0]);
    close (release[1]);
    int fd = open (path, O_RDONLY | O_CLOEXEC);
    char c = (fd >= 0 && syscall (SYS_flock, fd, operation) == 0) ? 'L' : 'F';
    syscall (SYS_write, ready[1], &c, 1);
    // Ends when the parent closes its end, or after @hold_ms.
    struct pollfd pfd = { release[0], POLLIN, 0 };
    poll (&pfd, 1, hold_ms);
    _exit (0);
  }

  pid_t pid_ = -1;
  int release_fd_ = -1;
};

inline std::string
file_contents (const gchar *path)
{
  gchar *text = NULL;
  gsize length = 0;
  if (!g_file_get_contents (path, &text, &length, NULL))
    return "<missing>";
  std::string result (text, length);
  g_free (text);
  return result;
}

// Waits at most 10 s for @done.
template <typename Condition>
bool
wait_for (Condition done)
{
  const gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
  while (!done ()) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (1000);
  }
  return true;
}
