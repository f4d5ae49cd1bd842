// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/replies.h"

#include "scan/metafile_time.h"
#include "store/store_error.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

// The longest head of @text, at most @limit bytes, that ends on a
// character boundary (the text is valid UTF-8).
gsize
head_length (const std::string &text, gsize limit)
{
  if (text.size () <= limit)
    return text.size ();
  const gchar *start = text.c_str ();
  // The search starts one byte past the limit, which is still inside the text or at its NUL
  // because the text is longer than limit. With limit 4, "abcdef" keeps 4 bytes, while "abc"
  // followed by a two-byte character and "d" keeps 3, as byte 4 is the middle of that character.
  const gchar *end = g_utf8_find_prev_char (start, start + limit + 1);
  return end != nullptr ? static_cast<gsize> (end - start) : 0;
}

// The mark is added on top of @limit, so a cut text can be longer than it: 300 ASCII bytes with
// limit 256 give 256 bytes and "...[cut, 300 bytes in all]". Callers pass the text through
// reply_text first, as head_length needs valid UTF-8.
std::string
cut_text (const std::string &text, gsize limit)
{
  if (text.size () <= limit)
    return text;
  return text.substr (0, head_length (text, limit)) + "...[cut, " + std::to_string (text.size ())
         + " bytes in all]";
}

// Consumes @args, so the caller must only va_end it afterwards.
gboolean
reply_error_va (GDBusMethodInvocation *call, const char *name, const char *format, va_list args)
{
  GCharPtr message (g_strdup_vprintf (format, args));
  g_dbus_method_invocation_return_dbus_error (call, name, reply_message (message.get ()).c_str ());
  return TRUE;
}

}  // namespace

std::string
format_time (const std::optional<gint64> &us)
{
  // The view points into a temporary, so the text is copied before that is gone.
  return std::string (format_time_text (us).view ());
}

TimeText
format_time_text (const std::optional<gint64> &us)
{
  return metafile_time_text (us);
}

std::string
reply_text (const std::string &text)
{
  // The explicit length makes an embedded NUL count as invalid too; it is then replaced below, so
  // c_str() on the result does not end early.
  if (g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr))
    return text;
  GCharPtr valid (g_utf8_make_valid (text.data (), static_cast<gssize> (text.size ())));
  return valid.get ();
}

// The view borrows from @text or from @scratch, so both must outlive it. Reusing @scratch for
// another invalid text invalidates the earlier view.
std::string_view
reply_view (std::string_view text, std::string *scratch)
{
  if (g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr))
    return text;
  *scratch = reply_text (std::string (text));
  return *scratch;
}

std::string
quoted_argument (const char *text)
{
  return cut_text (reply_text (text), QUOTED_ARGUMENT_BYTES);
}

std::string
reply_message (const std::string &text)
{
  return cut_text (reply_text (text), ERROR_MESSAGE_BYTES);
}

// On false *us is left untouched. The limit subtracts the microseconds before dividing, so the
// check cannot overflow: 9223372036854 s with 775807 us gives exactly G_MAXINT64, and one
// microsecond more saturates.
bool
parse_relative (gint64 seconds, gint32 microseconds, std::optional<gint64> *us)
{
  // Only the exact pair means none; (-1, 0) falls through and is refused.
  if (seconds == -1 && microseconds == -1) {
    *us = std::nullopt;
    return true;
  }
  if (seconds < 0 || microseconds < 0 || microseconds >= G_USEC_PER_SEC)
    return false;
  // Every count of seconds is a place on the time line: one beyond what
  // microseconds can hold (about 292 000 years) lies past its end, where
  // every answer is the same, so it saturates rather than being refused.
  if (seconds > (G_MAXINT64 - microseconds) / G_USEC_PER_SEC) {
    *us = G_MAXINT64;
    return true;
  }
  *us = seconds * G_USEC_PER_SEC + microseconds;
  return true;
}

void
split_relative (const std::optional<gint64> &us, gint64 *seconds, gint32 *microseconds)
{
  // A negative time is also sent as none, so a reply never holds a pair that parse_relative would
  // refuse. 2500000 gives (2, 500000).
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
reply_access_denied (GDBusMethodInvocation *call, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  reply_error_va (call, ERROR_ACCESS_DENIED, format, args);
  va_end (args);
  return TRUE;
}

gboolean
reply_store_error (GDBusMethodInvocation *call, const GError *error)
{
  const char *name = ERROR_FAILED;
  // Codes have meaning only within their domain, so an equal number from another domain must stay
  // Failed. A null error is answered as Failed too.
  if (error != nullptr && error->domain == INDEXER_STORE_ERROR) {
    if (error->code == STORE_ERROR_NOT_FOUND)
      name = ERROR_NOT_FOUND;
    else if (error->code == STORE_ERROR_INVALID)
      name = ERROR_INVALID_ARGS;
  }
  g_dbus_method_invocation_return_dbus_error (
      call, name, reply_message (error != nullptr ? error->message : "unknown failure").c_str ());
  return TRUE;
}

}  // namespace indexer
