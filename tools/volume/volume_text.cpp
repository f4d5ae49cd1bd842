// SPDX-License-Identifier: LGPL-2.1-or-later
#include "volume_text.h"

#include "util/glib_ptr.h"

using indexer::MetafileTime;

// Formats microsecond times as UTC text and escapes control characters in strings for the
// terminal.
std::string
time_text_us (gint64 us)
{
  gint64 seconds = us / G_USEC_PER_SEC;
  gint64 fraction = us % G_USEC_PER_SEC;
  GDateTime *dt = g_date_time_new_from_unix_utc (seconds);
  if (dt == nullptr)
    return "(out of range)";
  GCharPtr whole (g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S"));
  g_date_time_unref (dt);
  std::string text = whole.get ();
  // Whole seconds get no fraction; otherwise six digits keep the leading zeros, so 500 becomes
  // ".000500".
  if (fraction != 0) {
    gchar digits[16];
    g_snprintf (digits, sizeof digits, ".%06" G_GINT64_FORMAT, fraction);
    text += digits;
  }
  return text + "Z";
}

std::string
metafile_time_text (const MetafileTime &time)
{
  if (!time.present)
    return "-";
  return time.known () ? time_text_us (*time.us) : "(no text)";
}

std::string
terminal_safe (const std::string &text)
{
  std::string out;
  // Unsigned, because a signed char would make UTF-8 bytes negative and have them escaped; byte
  // 0x1b becomes "\x1b".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      gchar code[8];
      g_snprintf (code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += (char) c;
    }
  }
  return out;
}
