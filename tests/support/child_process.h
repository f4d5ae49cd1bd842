/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program a test runs beside itself (a daemon, a role of its own): it is
 * killed when the test process ends, since a failed assertion ends the
 * test without its destructors and a child left running would hold the
 * test's output open. */
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

/* Starts @argv with @flags; @env_name, unless NULL, set to @env_value in
 * its environment. Fails the test when it cannot start.
 * Returns: (transfer full): the child; wait for it and unref it. */
inline GSubprocess *
test_spawn_child (const std::vector<std::string> &argv, GSubprocessFlags flags,
                  const char *env_name = nullptr, const char *env_value = nullptr)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (flags);
  g_subprocess_launcher_set_child_setup (
      launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  if (env_name != nullptr)
    g_subprocess_launcher_setenv (launcher, env_name, env_value, TRUE);
  std::vector<const gchar *> args;
  for (const std::string &arg : argv)
    args.push_back (arg.c_str ());
  args.push_back (nullptr);
  GError *error = nullptr;
  GSubprocess *child = g_subprocess_launcher_spawnv (launcher, args.data (), &error);
  g_assert_no_error (error);
  g_object_unref (launcher);
  return child;
}
