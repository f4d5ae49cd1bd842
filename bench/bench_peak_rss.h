// SPDX-License-Identifier: LGPL-2.1-or-later
// Peak resident sizes for the volume benches: a process's own high-water
// mark, and that of a fresh child of the bench that prints its own.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

namespace bench_peak_rss {

// This process's peak resident size in KiB (VmHWM: the high-water mark of
// its own address space, which starts afresh at exec); -1 when unknown.
inline long
own_peak_rss_kib ()
{
  gchar *status = nullptr;
  long kib = -1;
  if (g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr)) {
    const gchar *at = strstr (status, "VmHWM:");
    if (at != nullptr)
      kib = strtol (at + strlen ("VmHWM:"), nullptr, 10);
  }
  g_free (status);
  return kib;
}

// Runs @argv and reads the figure it prints. The child reports its own
// figure: the rusage of a forked child would count the parent's pages it
// had mapped until exec.
inline long
child_peak_rss_kib (const gchar *const *argv)
{
  gchar *out = nullptr;
  gint status = 0;
  g_assert (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                          &out, nullptr, &status, nullptr));
  g_assert (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  long kib = strtol (out, nullptr, 10);
  g_free (out);
  return kib;
}

}  // namespace bench_peak_rss
