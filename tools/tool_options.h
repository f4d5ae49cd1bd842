// SPDX-License-Identifier: LGPL-2.1-or-later
// What the bus tools' command lines share: one option parse with the
// version option and the exit statuses in --help, and the key=value
// arguments of the event tools.
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

// Parses the options of @entries, and --version into @show_version, out of
// @argc and @argv. --help shows @parameter_string and the exit statuses,
// @failed saying what status 1 means for the tool. Returns: FALSE with
// @error set when the command line is not understood.
bool tool_parse_options (int *argc, char ***argv, const gchar *parameter_string,
                         const GOptionEntry *entries, const gchar *failed, gboolean *show_version,
                         GError **error);

// Key=value pairs, in the order given.
using ToolPairs = std::vector<std::pair<std::string, std::string>>;

// Appends argv[1] to argv[argc - 1] to @pairs. Returns: FALSE, with the
// usage error printed, at the first argument that is not key=value.
bool tool_parse_pairs (int argc, char **argv, ToolPairs &pairs);
