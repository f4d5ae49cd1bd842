// Pieces the metafile texts are built from. Header only, C++ linkage:
// nothing here is exported.
#pragma once

#include <glib.h>
#include <stdarg.h>

#include "util/glib_ptr.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

inline void append_escaped (GString *out, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

// Appends @format with every inserted value markup-escaped.
inline void
append_escaped (GString *out, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  GCharPtr piece (g_markup_vprintf_escaped (format, args));
  va_end (args);
  g_string_append (out, piece.get ());
}

G_GNUC_END_IGNORE_DEPRECATIONS
