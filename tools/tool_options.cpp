// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tool_options.h"

#include <string.h>

#include "bus_address.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

// Wraps GLib's option parser with the shared version option and exit status help, and splits plain
// arguments into pairs. Parsing takes the options it knows out of argv, so tool_parse_pairs is
// meant for what is left afterwards.
bool
tool_parse_options (int *argc, char ***argv, const gchar *parameter_string,
                    const GOptionEntry *entries, const gchar *failed, gboolean *show_version,
                    GError **error)
{
  GOptionContext *context = g_option_context_new (parameter_string);
  g_option_context_add_main_entries (context, entries, nullptr);
  program_add_version_option (context, show_version);
  gchar *description = tool_exit_status_help (failed);
  g_option_context_set_description (context, description);
  g_free (description);
  bool parsed = g_option_context_parse (context, argc, argv, error);
  g_option_context_free (context);
  return parsed;
}

bool
tool_parse_pairs (int argc, char **argv, ToolPairs &pairs)
{
  for (int i = 1; i < argc; i++) {
    const gchar *equals = strchr (argv[i], '=');
    // The first equals sign splits: "a=b=c" gives key "a" and value "b=c", "a=" an empty value,
    // while "=b" is refused. Pairs appended before a refusal stay in the vector.
    if (equals == nullptr || equals == argv[i]) {
      GCharPtr why (g_strdup_printf ("'%s' is not key=value", argv[i]));
      program_usage_error (why.get (), TOOL_EXIT_USAGE);
      return false;
    }
    pairs.emplace_back (std::string (argv[i], equals - argv[i]), equals + 1);
  }
  return true;
}
