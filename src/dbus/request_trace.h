/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The trace of one request to the indexer: the method and its arguments,
// then the reply's size or the error, and the time the call took.
#pragma once

#include <gio/gio.h>

// @reply and @error as the call returned them (either may be NULL);
// @n_parameters the flattened reply's count; @started_us the monotonic
// time before the call.
void gdbus_trace_request (const gchar *method, GVariant *args, GVariant *reply, const GError *error,
                          guint n_parameters, gint64 started_us);
