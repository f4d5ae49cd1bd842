// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus the event-bus tools talk to: the system bus of the environment
// (DBUS_SYSTEM_BUS_ADDRESS) or the one given with --address, checked before
// the tool starts so that an unreachable bus is a clear failure, never a
// silent success or a hang.
#pragma once

#include <glib.h>

// Exit statuses shared by the tools, listed in their --help.
constexpr int TOOL_EXIT_OK = 0;
constexpr int TOOL_EXIT_FAILED = 1;
constexpr int TOOL_EXIT_USAGE = 2;
constexpr int TOOL_EXIT_NO_BUS = 3;

// The "Exit status" paragraph of --help, with @failed saying what status 1
// means for the tool.
gchar *tool_exit_status_help (const gchar *failed);

// Points the event library at @address (when not NULL), then connects to
// that bus once and disconnects. Returns: FALSE with @error set when the
// bus cannot be found or reached within @timeout_ms.
gboolean tool_check_bus (const gchar *address, guint timeout_ms, GError **error);

// tool_check_bus, with its error printed as "PROGRAM: MESSAGE". Returns:
// TOOL_EXIT_OK, or TOOL_EXIT_NO_BUS once the error is printed.
int tool_require_bus (const gchar *address, guint timeout_ms);
