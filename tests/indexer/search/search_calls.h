/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Calls of the service's search interface (com.velk.Indexer.Search1) for
// the tests, and the results as plain values that compare and print.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

// The reply, or nullptr with @error.
GVariant *search_call (const char *method, GVariant *args, GError **error);
// The D-Bus error name of a failed call ("" when @error is none).
std::string search_error_name (const GError *error);

// A scope "(asass)".
GVariant *search_scope (const std::vector<std::string> &sources,
                        const std::vector<std::string> &recordings, const char *filter);

// One event result as a line: "TIME RECORDING TRACK TOPIC NAME=VALUE[ start]",
// TRACK "-" when empty, TIME as the service wrote it.
using EventLine = std::string;
EventLine event_line (GVariant *event);

// A search's results paged through (pages of @max_results) until it is
// complete, then ended; fails the test on any error.
std::vector<std::string> search_recording_tokens (GVariant *scope);
std::vector<EventLine> search_events (const char *start, const char *end, GVariant *scope,
                                      const char *topics, bool start_state, int max_results);

// The recording information of @token as the reply's value (free with
// g_variant_unref), or nullptr with @error.
GVariant *search_information (const char *token, GError **error);
