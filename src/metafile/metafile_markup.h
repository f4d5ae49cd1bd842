/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Pieces the metafile texts are built from. Header only, C++ linkage:
// nothing here is exported.
#pragma once

#include <glib.h>
#include <stdarg.h>
#include <string.h>

#include "util/glib_ptr.h"

inline void append_escaped (GString *out, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

// Appends already escaped markup, its tabs, line feeds and carriage
// returns as character references (see append_escaped()).
inline void
append_with_references (GString *out, const gchar *escaped)
{
  // Runs without those three characters (all of an ordinary value) go in
  // whole.
  for (const gchar *c = escaped; *c != '\0';) {
    const gsize run = strcspn (c, "\t\n\r");
    g_string_append_len (out, c, (gssize) run);
    c += run;
    switch (*c) {
    case '\t':
      g_string_append (out, "&#9;");
      break;
    case '\n':
      g_string_append (out, "&#10;");
      break;
    case '\r':
      g_string_append (out, "&#13;");
      break;
    default:
      continue;  // the end of the text
    }
    c++;
  }
}

// Appends @format with every inserted value markup-escaped. A reader
// turns a raw tab, line feed or carriage return inside an attribute into
// a blank and a carriage return inside text into a line feed, and GLib's
// escaping leaves them raw: they are written as character references, so
// every value reads back as it was. The pieces' own literal text holds
// none of them, so only inserted values change, and ordinary identifiers
// not at all.
inline void
append_escaped (GString *out, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  GCharPtr piece (g_markup_vprintf_escaped (format, args));
  va_end (args);
  append_with_references (out, piece.get ());
}

// append_escaped (out, "%s", @value) without the formatting: the value
// markup-escaped, its tabs, line feeds and carriage returns as references;
// NULL as the C library prints it.
inline void
append_escaped_value (GString *out, const gchar *value)
{
  GCharPtr escaped (g_markup_escape_text (value != nullptr ? value : "(null)", -1));
  append_with_references (out, escaped.get ());
}

// A value as UTF-8 text, which a markup document must be: the value itself
// when it is valid, else a copy with each invalid sequence replaced by
// U+FFFD (GLib's escaping walks its input as UTF-8 and would copy a cut
// sequence, or read past the end of one, into the document). NULL stays
// NULL.
class MarkupText {
public:
  explicit MarkupText (const gchar *text)
      : copy_ (text != nullptr && !g_utf8_validate (text, -1, nullptr)
                   ? g_utf8_make_valid (text, -1)
                   : nullptr),
        text_ (copy_ ? copy_.get () : text)
  {
  }
  MarkupText (const MarkupText &) = delete;
  MarkupText &operator= (const MarkupText &) = delete;
  const gchar *get () const { return text_; }

private:
  GCharPtr copy_;
  const gchar *text_;
};
