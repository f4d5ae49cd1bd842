/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Reading ISO 8601 time texts as g_time_val_from_iso8601() reads them,
// quickly for the UTC form that the indexer sends.
// C++ linkage: nothing here is exported.
#pragma once

#include <glib.h>

// The time of @text, with g_time_val_from_iso8601()'s result and values.
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" is read here by arithmetic; any other
// text is handed to GLib.
gboolean iso8601_utc_to_time_val (const gchar *text, GTimeVal *time);
