// SPDX-License-Identifier: LGPL-2.1-or-later
// What every recindex program does the same way on its command line: the
// user's locale, --version, and a usage error told in one line with the
// way to the help. Shared by the tools and the indexer service; not part
// of the library.
#pragma once

#include <glib.h>

// setlocale (LC_ALL, ""): GLib's messages and the option parser's help
// then use the user's character set, not '?' for every non-ASCII quote.
void program_use_locale (void);

// Adds "--version" to @context's main group; the flag is set when given.
void program_add_version_option (GOptionContext *context, gboolean *show_version);

// The programs' version, "MAJOR.MINOR.MICRO".
const gchar *program_version (void);

// Prints "PROGRAM VERSION" on stdout; returns 0, the exit status.
int program_print_version (void);

// Prints "PROGRAM: MESSAGE" and "Try 'PROGRAM --help' for more
// information." on stderr; returns @status, the exit status.
int program_usage_error (const gchar *message, int status);
