// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/replies.h"


#include "store/store_error.h"
#include "util/glib_ptr.h"

// Translates between D-Bus arguments and the microsecond values used inside, and sends the error
// replies. Times go in through parse_time and parse_relative and come out through format_time_text
// and split_relative, with nullopt for a time that is absent. Outgoing text passes through
// reply_text or reply_view, and error messages do too. Deprecation warnings are off for the whole
// file because parse_time uses GTimeVal.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace indexer {

namespace {

// Takes a va_list so that the variadic functions below can share it; they keep the va_start and
// va_end pair.
gboolean
reply_error_va (GDBusMethodInvocation *call, const char *name, const char *format, va_list args)
{
  GCharPtr message (g_strdup_vprintf (format, args));
  g_dbus_method_invocation_return_dbus_error (call, name, reply_text (message.get ()).c_str ());
  return TRUE;
}

}  // namespace

std::optional<gint64>
parse_time (const char *text)
{
  GTimeVal tv;
  if (text == nullptr || text[0] == '\0' || !g_time_val_from_iso8601 (text, &tv))
    return std::nullopt;
  if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= G_USEC_PER_SEC)
    return std::nullopt;
  // Widened before the multiplication, since tv_sec is a glong and has 32 bits on some platforms.
  return static_cast<gint64> (tv.tv_sec) * G_USEC_PER_SEC + tv.tv_usec;
}

std::string
format_time (const std::optional<gint64> &us)
{
  return std::string (format_time_text (us).view ());
}

TimeText
format_time_text (const std::optional<gint64> &us)
{
  // Starts with length 0, so the early returns below yield "".
  TimeText out;
  if (!us.has_value () || *us < 0)
    return out;
  // The text g_time_val_to_iso8601 writes, computed directly: a block
  // reply formats two times per block, and GDateTime (or gmtime_r with
  // its time-zone lock, and printf) cost as much as the database query.
  gint64 seconds = *us / G_USEC_PER_SEC;
  gint64 microseconds = *us % G_USEC_PER_SEC;
  gint64 days = seconds / 86400;
  gint64 of_day = seconds % 86400;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian), by eras
  // of 400 years.
  gint64 z = days + 719468;
  // The shift makes day 0 fall on 1 March of year 0, which puts a leap day last in its year.
  // Example: day 11016 gives z 730484, era 4, day_of_era 146096, year_of_era 399, day_of_year 365
  // and mp 11, hence 2000-02-29.
  gint64 era = z / 146097;
  gint64 day_of_era = z - era * 146097;
  gint64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
                        day_of_era / 146096) / 365;
  gint64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  gint64 mp = (5 * day_of_year + 2) / 153;
  gint64 day = day_of_year - (153 * mp + 2) / 5 + 1;
  gint64 month = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next calendar year.
  gint64 year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year > 9999)
    return out;

  char *p = out.text;
  // Fills from the right with leading zeros, then moves p on: 7 in width 2 gives "07".
  auto digits = [&p] (gint64 value, int width) {
    for (int i = width - 1; i >= 0; i--) {
      p[i] = static_cast<char> ('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  digits (year, 4);
  *p++ = '-';
  digits (month, 2);
  *p++ = '-';
  digits (day, 2);
  *p++ = 'T';
  digits (of_day / 3600, 2);
  *p++ = ':';
  digits (of_day / 60 % 60, 2);
  *p++ = ':';
  digits (of_day % 60, 2);
  // Whole seconds carry no fraction; 500 microseconds give ".000500". The longest text is 27
  // characters, within the 32 of the buffer, and it has no closing NUL, so readers must use
  // length.
  if (microseconds != 0) {
    *p++ = '.';
    digits (microseconds, 6);
  }
  *p++ = 'Z';
  out.length = static_cast<gsize> (p - out.text);
  return out;
}

std::string
reply_text (const std::string &text)
{
  if (g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr))
    return text;
  GCharPtr valid (g_utf8_make_valid (text.data (), static_cast<gssize> (text.size ())));
  return valid.get ();
}

std::string_view
reply_view (const std::string &text, std::string *scratch)
{
  // The view points into text or scratch, so both must outlive it, and views in use together each
  // need their own scratch.
  if (g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr))
    return text;
  *scratch = reply_text (text);
  return *scratch;
}

bool
parse_relative (gint64 seconds, gint32 microseconds, std::optional<gint64> *us)
{
  // Must come before the range check, which would refuse -1.
  if (seconds == -1 && microseconds == -1) {
    *us = std::nullopt;
    return true;
  }
  // The limit on seconds keeps the multiplication and the added microseconds within 64 bits.
  if (seconds < 0 || microseconds < 0 || microseconds >= G_USEC_PER_SEC ||
      seconds > G_MAXINT64 / G_USEC_PER_SEC - 1)
    return false;
  *us = seconds * G_USEC_PER_SEC + microseconds;
  return true;
}

void
split_relative (const std::optional<gint64> &us, gint64 *seconds, gint32 *microseconds)
{
  if (!us.has_value () || *us < 0) {
    *seconds = -1;
    *microseconds = -1;
    return;
  }
  *seconds = *us / G_USEC_PER_SEC;
  *microseconds = static_cast<gint32> (*us % G_USEC_PER_SEC);
}

gboolean
reply_invalid_args (GDBusMethodInvocation *call, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  reply_error_va (call, ERROR_INVALID_ARGS, format, args);
  va_end (args);
  return TRUE;
}

gboolean
reply_not_found (GDBusMethodInvocation *call, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  reply_error_va (call, ERROR_NOT_FOUND, format, args);
  va_end (args);
  return TRUE;
}

gboolean
reply_store_error (GDBusMethodInvocation *call, const GError *error)
{
  const char *name = ERROR_FAILED;
  // Codes have a meaning only within their domain, so the domain is compared first; errors from
  // elsewhere, or none at all, stay Failed.
  if (error != nullptr && error->domain == INDEXER_STORE_ERROR) {
    if (error->code == STORE_ERROR_NOT_FOUND)
      name = ERROR_NOT_FOUND;
    else if (error->code == STORE_ERROR_INVALID)
      name = ERROR_INVALID_ARGS;
  }
  g_dbus_method_invocation_return_dbus_error (
      call, name, reply_text (error != nullptr ? error->message : "unknown failure").c_str ());
  return TRUE;
}

}  // namespace indexer

G_GNUC_END_IGNORE_DEPRECATIONS
