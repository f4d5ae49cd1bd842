/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Texts the inspector prints: times, sizes, and values from metafiles made
// safe for a terminal.
#pragma once

#include <glib.h>

#include <string>

#include "metafile_records.h"

// "2016-01-01T01:00:00.500000Z", as the metafiles write times.
std::string time_text_us (gint64 us);
// A metafile time: its text, "(no text)" for a time the library could not
// write, "-" when absent.
std::string metafile_time_text (const indexer::MetafileTime &time);
// A value from a file, with control characters written as \xNN so a
// metafile cannot drive the terminal.
std::string terminal_safe (const std::string &text);
