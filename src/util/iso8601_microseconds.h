/* SPDX-License-Identifier: LGPL-2.1-or-later */
// An ISO 8601 time text from another process (an event's value, a method's
// argument) as microseconds since the Epoch, read by
// g_time_val_from_iso8601() so that every form GLib takes is taken. Header
// only, so the indexer shares it with the library without linking it.
#pragma once

#include <glib.h>

#include <optional>

// The time of @text, or nothing when @text is NULL, empty, not a time GLib
// reads, or before the Epoch.
inline std::optional<gint64>
iso8601_microseconds (const gchar *text)
{
  GTimeVal time;
  if (text == nullptr || text[0] == '\0' || !g_time_val_from_iso8601 (text, &time))
    return std::nullopt;
  // GLib keeps the microseconds within a second; the check guards the sum
  // below all the same.
  if (time.tv_sec < 0 || time.tv_usec < 0 || time.tv_usec >= G_USEC_PER_SEC)
    return std::nullopt;
  return static_cast<gint64> (time.tv_sec) * G_USEC_PER_SEC + time.tv_usec;
}
