// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/program_conventions.h"

#include <locale.h>

#ifndef RECINDEX_PROGRAM_VERSION
#error "the build defines RECINDEX_PROGRAM_VERSION"
#endif

void
program_use_locale (void)
{
  // Changes the locale of the whole process, so it belongs before any other thread starts.
  setlocale (LC_ALL, "");
}

void
program_add_version_option (GOptionContext *context, gboolean *show_version)
{
  // GLib copies the entries, so this array may be local; @show_version is written only during
  // parsing and must live until then.
  const GOptionEntry entries[] = {
    { "version", 0, 0, G_OPTION_ARG_NONE, show_version, "Print the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_option_context_add_main_entries (context, entries, nullptr);
}

const gchar *
program_version (void)
{
  return RECINDEX_PROGRAM_VERSION;
}

int
program_print_version (void)
{
  // The name is the one GLib holds, which g_option_context_parse() takes from argv[0] when none
  // was set.
  g_print ("%s %s\n", g_get_prgname (), program_version ());
  return 0;
}

int
program_usage_error (const gchar *message, int status)
{
  g_printerr ("%s: %s\n", g_get_prgname (), message);
  g_printerr ("Try '%s --help' for more information.\n", g_get_prgname ());
  return status;
}
