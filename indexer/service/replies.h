/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The service boundary: ISO 8601 texts and relative (seconds,
// microseconds) pairs in, microseconds inside, texts out; and the
// service's own D-Bus errors, whose message names the argument.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "scan/metafile_time.h"

namespace indexer {

constexpr const char *ERROR_INVALID_ARGS = "com.velk.Indexer.Db.Error.InvalidArgs";
constexpr const char *ERROR_NOT_FOUND = "com.velk.Indexer.Db.Error.NotFound";
constexpr const char *ERROR_FAILED = "com.velk.Indexer.Db.Error.Failed";
constexpr const char *ERROR_ACCESS_DENIED = "com.velk.Indexer.Db.Error.AccessDenied";

// How much of one argument an error message quotes: an id of megabytes
// must not come back whole in the reply (nor fill the log).
constexpr gsize QUOTED_ARGUMENT_BYTES = 256;
// And how long a whole error message may get, whatever it quotes.
constexpr gsize ERROR_MESSAGE_BYTES = 1024;

// As g_time_val_to_iso8601 writes it; "" for no time (a running stop).
std::string format_time (const std::optional<gint64> &us);
// The same text in a buffer of its own, for replies that format many.
TimeText format_time_text (const std::optional<gint64> &us);
// Text that a D-Bus string can carry (the index only stores UTF-8; this
// is the last guard against a reply that cannot be built).
std::string reply_text (const std::string &text);
// @text itself when it is UTF-8, else a valid copy kept in @scratch.
std::string_view reply_view (std::string_view text, std::string *scratch);

// @text as an error message quotes it: whole up to QUOTED_ARGUMENT_BYTES,
// else its head (cut on a character boundary) and "...[cut, N bytes in
// all]".
std::string quoted_argument (const char *text);
// @text as an error reply carries it: valid UTF-8, at most
// ERROR_MESSAGE_BYTES and the mark of the cut.
std::string reply_message (const std::string &text);

// A relative time of the group time line: (-1, -1) is none; otherwise
// seconds >= 0 and 0 <= microseconds < 1000000.
bool parse_relative (gint64 seconds, gint32 microseconds, std::optional<gint64> *us);
void split_relative (const std::optional<gint64> &us, gint64 *seconds, gint32 *microseconds);

// Each answers @call with the error and returns TRUE (handled).
gboolean reply_invalid_args (GDBusMethodInvocation *call, const char *format, ...)
    G_GNUC_PRINTF (2, 3);
gboolean reply_not_found (GDBusMethodInvocation *call, const char *format, ...)
    G_GNUC_PRINTF (2, 3);
gboolean reply_access_denied (GDBusMethodInvocation *call, const char *format, ...)
    G_GNUC_PRINTF (2, 3);
// A store error: NOT_FOUND and INVALID as such, anything else Failed.
gboolean reply_store_error (GDBusMethodInvocation *call, const GError *error);

}  // namespace indexer
