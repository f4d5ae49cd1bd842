/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Whether the library's g_debug traces are shown, known before anything is
// formatted or measured for them: tracing costs a flag test when it is off.
#pragma once

// True when G_MESSAGES_DEBUG asks GLib's default log writer to show debug
// messages without a log domain (the word "all"), the library's own. Read
// from the environment once, at the first call; any thread.
bool debug_trace_enabled ();
