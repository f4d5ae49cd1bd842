// SPDX-License-Identifier: LGPL-2.1-or-later
// Strict reading of the metafiles' time text, and its writing for every
// time the service sends. GLib's own reader takes many forms the library
// never writes; a metafile holding one of them was not written by the
// library and is refused rather than guessed at.
#include "metafile_time.h"

#include <cstring>

#include "util/civil_date.h"
#include "util/utc_text.h"

namespace indexer {

namespace {

constexpr gsize WHOLE_SECONDS_LENGTH = 20;  // "2016-01-01T01:00:00Z"
constexpr gsize WITH_FRACTION_LENGTH = 27;  // "2016-01-01T01:00:00.500000Z"

// @count digits at @text, as a number; -1 when one is not a digit.
gint
digits (const gchar *text, gsize count)
{
  gint value = 0;
  for (gsize i = 0; i < count; i++) {
    if (!g_ascii_isdigit (text[i]))
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool
separators_in_place (const gchar *text)
{
  return text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' && text[16] == ':';
}

}  // namespace

std::optional<gint64>
metafile_time_parse (const gchar *text)
{
  if (text == nullptr)
    return std::nullopt;
  gsize length = std::strlen (text);
  if (length != WHOLE_SECONDS_LENGTH && length != WITH_FRACTION_LENGTH)
    return std::nullopt;
  if (!separators_in_place (text) || text[length - 1] != 'Z')
    return std::nullopt;

  gint year = digits (text, 4), month = digits (text + 5, 2), day = digits (text + 8, 2);
  gint hour = digits (text + 11, 2), minute = digits (text + 14, 2), second = digits (text + 17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month (year, month)
      || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;

  gint usec = 0;
  if (length == WITH_FRACTION_LENGTH) {
    usec = text[19] == '.' ? digits (text + 20, 6) : -1;
    // The library writes no fraction for whole seconds.
    if (usec <= 0)
      return std::nullopt;
  }

  gint64 seconds = days_from_civil (year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * G_USEC_PER_SEC + usec;
}

TimeText
metafile_time_text (const std::optional<gint64> &us)
{
  TimeText out;
  if (!us.has_value () || *us < 0)
    return out;
  gint64 seconds = *us / G_USEC_PER_SEC;
  if (seconds > LAST_SECOND_WITH_TEXT)
    return out;
  out.length = format_utc_text (seconds, *us % G_USEC_PER_SEC, out.text);
  return out;
}

}  // namespace indexer
