/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the fuzz targets share: GLib's log made quiet but strict (a
// critical ends the run as a crash the fuzzer keeps, warnings about bad
// input are expected and dropped), and texts drawn from the fuzzer's bytes.
#pragma once

#include <glib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace fuzz {

inline GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) == 0)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_standard_streams (level, fields, n_fields, nullptr);
}

inline void
quiet_but_strict_log ()
{
  g_log_set_writer_func (write_log, nullptr, nullptr);
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
}

// A property of the code under test did not hold: a crash with the
// reason, so the fuzzer keeps the input.
[[noreturn]] inline void
fail (const char *what, const std::string &detail)
{
  fprintf (stderr, "property failed: %s: %s\n", what, detail.c_str ());
  abort ();
}

// Any bytes, or one of @known: inputs that reach past the first checks
// are found sooner when the texts the code compares with are at hand.
inline std::string
text_or_known (FuzzedDataProvider &in, std::initializer_list<const char *> known,
               size_t max_length = 64)
{
  size_t pick = in.ConsumeIntegralInRange<size_t> (0, known.size ());
  if (pick < known.size ())
    return known.begin ()[pick];
  return in.ConsumeRandomLengthString (max_length);
}

// Texts that reach the library from the bus or a caller are UTF-8 (the
// bus refuses anything else); invalid sequences become U+FFFD.
inline std::string
utf8 (const std::string &bytes)
{
  gchar *valid = g_utf8_make_valid (bytes.c_str (), -1);
  std::string text (valid);
  g_free (valid);
  return text;
}

// A path that could lead outside a volume: absolute, or with an empty,
// "." or ".." component. Written out here rather than taken from the
// library, so the check does not share a fault with what it checks.
inline bool
path_escapes (const char *path)
{
  if (path == nullptr || path[0] == '\0' || path[0] == '/')
    return true;
  std::string p (path);
  size_t start = 0;
  while (true) {
    size_t slash = p.find ('/', start);
    std::string part =
        p.substr (start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty () || part == "." || part == "..")
      return true;
    if (slash == std::string::npos)
      return false;
    start = slash + 1;
  }
}

}  // namespace fuzz
