/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Ordering and validity of GTimeVal values for the library's own code.
// Header only, C++ linkage: nothing here is exported.
#pragma once

#include <glib.h>

#include "rec_indexer_time.h"

// Whether @a lies strictly before @b, seconds first.
inline bool
earlier (const GTimeVal &a, const GTimeVal &b)
{
  if (a.tv_sec != b.tv_sec)
    return a.tv_sec < b.tv_sec;
  return a.tv_usec < b.tv_usec;
}

inline bool
valid (const GTimeVal &t)
{
  return rec_indexer_valid_time (t);
}

inline GTimeVal
invalid_time ()
{
  GTimeVal t;
  rec_indexer_set_invalid_time (&t);
  return t;
}
