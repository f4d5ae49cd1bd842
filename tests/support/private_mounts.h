/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Real mounts in a test or bench: made in a mount namespace of the
// program's own (the children it starts share it), so none outlives the
// program, even when it is killed half-way, and none is seen by the
// machine's other processes.
//
// The kernel refuses a new mount namespace to a process with threads, and
// GLib starts threads early (a bus connection, a child watch), so a
// program that mounts calls test_private_mount_namespace () first thing in
// main (), and each test that mounts asks test_private_mounts () whether
// it may.
#pragma once

#include <glib.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace private_mounts_detail {

// Set for the children of a program that made its namespace: they are in
// it already (a test's re-executed subprocess, a helper program).
constexpr const char *INHERITED = "RECINDEX_PRIVATE_MOUNTS";

// "" once the program is in a mount namespace of its own, else why not.
inline std::string &
refusal ()
{
  static std::string why = "test_private_mount_namespace () was not called from main ()";
  return why;
}

// The mount points listed in /proc/@pid/mountinfo ("self" for this
// process), escapes as the kernel writes them.
inline bool
lists_mount_point (const std::string &pid, const std::string &path)
{
  gchar *table = nullptr;
  if (!g_file_get_contents (("/proc/" + pid + "/mountinfo").c_str (), &table, nullptr, nullptr))
    g_error ("cannot read /proc/%s/mountinfo", pid.c_str ());
  bool found = false;
  gchar **lines = g_strsplit (table, "\n", -1);
  for (gchar **line = lines; *line != nullptr && !found; line++) {
    gchar **fields = g_strsplit (*line, " ", 6);
    found = g_strv_length (fields) >= 5 && path == fields[4];
    g_strfreev (fields);
  }
  g_strfreev (lines);
  g_free (table);
  return found;
}

}  // namespace private_mounts_detail

// Moves the process into a mount namespace of its own in which no mount
// propagates back (as root; otherwise nothing is mounted anyway). Call
// before anything starts a thread. A failure is not fatal: the tests that
// mount are skipped, saying why.
inline void
test_private_mount_namespace ()
{
  using private_mounts_detail::INHERITED;
  std::string &why = private_mounts_detail::refusal ();
  if (geteuid () != 0) {
    why = "not root";
    return;
  }
  if (g_getenv (INHERITED) != nullptr) {
    why = "";
    return;
  }
  if (unshare (CLONE_NEWNS) != 0) {
    why = std::string ("no mount namespace of its own: unshare: ") + g_strerror (errno);
    return;
  }
  if (mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string ("no mount namespace of its own: making / private: ") + g_strerror (errno);
    return;
  }
  g_setenv (INHERITED, "1", TRUE);
  why = "";
}

// TRUE when the process is in a mount namespace of its own, as root.
inline bool
test_can_mount ()
{
  return private_mounts_detail::refusal ().empty ();
}

// Why the process may not mount ("" when it may).
inline const std::string &
test_mount_refusal ()
{
  return private_mounts_detail::refusal ();
}

// TRUE when the process may mount; otherwise the test is skipped, saying
// why (@what: what the test mounts).
inline bool
test_private_mounts (const char *what)
{
  const std::string &why = private_mounts_detail::refusal ();
  if (why.empty ())
    return true;
  g_test_skip (
      (std::string (what) + " needs root in a mount namespace of its own: " + why).c_str ());
  return false;
}

// Fails unless @path is a mount point here and not in the namespace of
// the process that started this one (the test runner's).
inline void
test_assert_mount_private (const std::string &path)
{
  using private_mounts_detail::lists_mount_point;
  if (!lists_mount_point ("self", path))
    g_error ("'%s' is not a mount point of this process", path.c_str ());
  if (lists_mount_point (std::to_string (getppid ()), path))
    g_error ("the mount at '%s' is seen outside the program's mount namespace", path.c_str ());
}
