// Strict reading of the metafiles' time text. GLib's own reader takes many
// forms the library never writes; a metafile holding one of them was not
// written by the library and is refused rather than guessed at.
#include "metafile_time.h"

#include <cstring>

namespace {

constexpr gsize WHOLE_SECONDS_LENGTH = 20;   // "2016-01-01T01:00:00Z"
constexpr gsize WITH_FRACTION_LENGTH = 27;   // "2016-01-01T01:00:00.500000Z"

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
  return text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':'
         && text[16] == ':';
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
gint64
days_from_civil (gint64 y, gint m, gint d)
{
  y -= m <= 2;
  const gint64 era = (y >= 0 ? y : y - 399) / 400;
  const gint64 yoe = y - era * 400;
  const gint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const gint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool
is_leap (gint y)
{
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

gint
days_in_month (gint y, gint m)
{
  static const gint DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap (y) ? 29 : DAYS[m - 1];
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
