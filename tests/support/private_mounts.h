/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Real mounts in a test: made in a mount namespace of the test process's
// own (children it starts afterwards share it), so none outlives the
// test, even when it fails half-way.
#pragma once

#include <glib.h>

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

// TRUE when the process may mount; otherwise the test is skipped, saying
// why (@what: what the test mounts).
inline bool
test_private_mounts (const char *what)
{
  if (geteuid () != 0) {
    g_test_skip ((std::string ("not root: ") + what + " needs root").c_str ());
    return false;
  }
  static bool unshared = false;
  if (!unshared
      && (unshare (CLONE_NEWNS) != 0
          || mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    g_test_skip ((std::string ("no mount namespace of its own: ") + g_strerror (errno)).c_str ());
    return false;
  }
  unshared = true;
  return true;
}
