/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the campaigns' programs share around their main(): their options
// read with GOption, a failure said as "<program>: <why>"; and, for those
// that run until told, the end on SIGTERM or SIGINT.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <atomic>

// Reads @entries from the command line; false, having printed why, when
// they cannot be read.
inline bool
program_options_parse (int *argc, char ***argv, const char *program, const char *summary,
                       const GOptionEntry *entries)
{
  GOptionContext *context = g_option_context_new (summary);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  bool ok = g_option_context_parse (context, argc, argv, &error);
  g_option_context_free (context);
  if (!ok) {
    g_printerr ("%s: %s\n", program, error->message);
    g_error_free (error);
  }
  return ok;
}

// Set once SIGTERM or SIGINT came; the program's threads end on it.
inline std::atomic<bool> program_quitting{ false };

inline gboolean
program_on_quit_signal (gpointer loop)
{
  program_quitting = true;
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

// SIGTERM and SIGINT set program_quitting and end @loop.
inline void
program_quit_on_signals (GMainLoop *loop)
{
  g_unix_signal_add (SIGTERM, program_on_quit_signal, loop);
  g_unix_signal_add (SIGINT, program_on_quit_signal, loop);
}
