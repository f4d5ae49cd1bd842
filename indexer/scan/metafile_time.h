/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one time text the metafiles hold: ISO 8601 in UTC as the library
// writes it, "YYYY-MM-DDTHH:MM:SS[.ffffff]Z", six digits of fraction only
// when the microseconds are not 0. The service sends every time in this
// form (replies and events alike), so a time keeps its microseconds
// wherever it goes.
#pragma once

#include <glib.h>

#include <optional>
#include <string_view>

namespace indexer {

// Microseconds since the epoch, or nothing for any other text (other
// forms GLib would read, offsets, ".000000", out-of-range fields).
std::optional<gint64> metafile_time_parse (const gchar *text);

// The text of @us in a buffer of its own, for callers that format many.
// Empty for no time (a running stop), a time before the epoch or one past
// year 9999.
struct TimeText {
  char text[32];
  gsize length = 0;
  std::string_view view () const { return std::string_view (text, length); }
};
TimeText metafile_time_text (const std::optional<gint64> &us);

}  // namespace indexer
