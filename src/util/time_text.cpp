// SPDX-License-Identifier: LGPL-2.1-or-later
// ISO 8601 texts of times. Everything that formats a time goes through
// here, so no GLib call and no document ever gets a NULL or a nonsense
// text for a time that has none.
#include "util/time_text.h"

#include <utility>

#include "rec_indexer_time.h"

bool
time_has_text (const GTimeVal &time)
{
  return rec_indexer_valid_time (time)
         && static_cast<gint64> (time.tv_sec) <= LAST_SECOND_WITH_TEXT;
}

GCharPtr
time_text (const GTimeVal &time)
{
  if (!time_has_text (time))
    return nullptr;
  char text[UTC_TEXT_SIZE];
  const gsize length = format_utc_text (time.tv_sec, time.tv_usec, text);
  return GCharPtr (g_strndup (text, length));
}

GCharPtr
time_text_or (const GTimeVal &time, const gchar *fallback)
{
  GCharPtr text = time_text (time);
  return text ? std::move (text) : GCharPtr (g_strdup (fallback));
}
