// The one time text the metafiles hold: ISO 8601 in UTC as the library
// writes it, "YYYY-MM-DDTHH:MM:SS[.ffffff]Z", six digits of fraction only
// when the microseconds are not 0.
#pragma once

#include <glib.h>

#include <optional>

// Microseconds since the epoch, or nothing for any other text (other
// forms GLib would read, offsets, ".000000", out-of-range fields).
std::optional<gint64> metafile_time_parse (const gchar *text);
