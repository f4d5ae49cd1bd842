/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one way the library turns a time into text: ISO 8601 in UTC, for
// metafiles, events, the indexer's requests and the debug dumps.
#pragma once

#include <glib.h>

#include "util/glib_ptr.h"
#include "util/utc_text.h"  // LAST_SECOND_WITH_TEXT

// Whether @time is valid and has a text.
bool time_has_text (const GTimeVal &time);

// The text of @time as g_time_val_to_iso8601() writes it (six digits of
// fraction only when the microseconds are not 0), or nullptr for a time
// without one: invalid, or after LAST_SECOND_WITH_TEXT.
GCharPtr time_text (const GTimeVal &time);

// The same, or a copy of @fallback for a time without text.
GCharPtr time_text_or (const GTimeVal &time, const gchar *fallback);
