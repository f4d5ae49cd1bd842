// SPDX-License-Identifier: LGPL-2.1-or-later
// Printing the arguments costs a walk of the value: the caller traces only
// when debug output is on.
#include "dbus/request_trace.h"

#include "util/glib_ptr.h"

void
gdbus_trace_request (const gchar *method, GVariant *args, GVariant *reply, const GError *error,
                     guint n_parameters, gint64 started_us)
{
  const gint64 took_us = g_get_monotonic_time () - started_us;
  GCharPtr shown_args (g_variant_print (args, FALSE));
  if (reply == nullptr) {
    g_debug ("Indexer request %s %s failed after %" G_GINT64_FORMAT " us: %s", method,
             shown_args.get (), took_us, error != nullptr ? error->message : "no reply");
    return;
  }
  g_debug ("Indexer request %s %s answered in %" G_GINT64_FORMAT " us: %" G_GSIZE_FORMAT
           " bytes, %u values",
           method, shown_args.get (), took_us, g_variant_get_size (reply), n_parameters);
}
