// SPDX-License-Identifier: LGPL-2.1-or-later
#include "event_text.h"

#include <glib.h>

namespace {

bool
needs_quotes (const char *value)
{
  if (*value == '\0')
    return true;
  for (const char *c = value; *c != '\0'; c++) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, compare below the
    // blank and force quotes.
    const auto byte = static_cast<unsigned char> (*c);
    if (byte <= ' ' || byte == 0x7f || byte == '"' || byte == '\\')
      return true;
  }
  return false;
}

// The bytes g_strescape() leaves alone: everything above ASCII, so UTF-8
// text prints as text.
const gchar *
non_ascii_bytes ()
{
  static const std::string bytes = [] {
    std::string all;
    // Starting at 0x80 keeps a zero byte out, so the list works as a C string; being static, it is
    // built once.
    for (int byte = 0x80; byte <= 0xff; byte++)
      all += static_cast<char> (byte);
    return all;
  }();
  return bytes.c_str ();
}

}  // namespace

std::string
tool_quote_value (const char *value)
{
  if (!needs_quotes (value))
    return value;
  gchar *escaped = g_strescape (value, non_ascii_bytes ());
  std::string quoted = std::string ("\"") + escaped + "\"";
  g_free (escaped);
  return quoted;
}
