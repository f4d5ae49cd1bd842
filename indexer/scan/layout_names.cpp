// SPDX-License-Identifier: LGPL-2.1-or-later
// The directory names of the volume layout. Dates are written with "%4d"
// for the year; every time a volume holds is after 1970, so all four are
// digits.
#include "volume_walk.h"

#include <cstring>

namespace indexer {

namespace {

bool
all_digits (const gchar *text, gsize count)
{
  for (gsize i = 0; i < count; i++)
    if (!g_ascii_isdigit (text[i]))
      return false;
  return true;
}

bool
is_hour (const gchar *text)
{
  return all_digits (text, 2) && (text[0] - '0') * 10 + (text[1] - '0') <= 23;
}

}  // namespace

bool
layout_is_date_dir (const gchar *name)
{
  return std::strlen (name) == 8 && all_digits (name, 8);
}

bool
layout_is_hour_dir (const gchar *name)
{
  return std::strlen (name) == 2 && is_hour (name);
}

bool
layout_is_block_dir (const gchar *name)
{
  return std::strlen (name) == 11 && all_digits (name, 8) && name[8] == '_' && is_hour (name + 9);
}

const gchar *
walk_problem_kind_text (WalkProblem::Kind kind)
{
  switch (kind) {
  case WalkProblem::Kind::SYMLINK:
    return "symbolic link, not followed";
  case WalkProblem::Kind::UNREADABLE:
    return "unreadable";
  case WalkProblem::Kind::OTHER_FILE_SYSTEM:
    return "a mount inside the volume (another file system or a bind mount), not entered";
  case WalkProblem::Kind::SPECIAL_FILE:
    return "not a regular file or directory";
  }
  return "unknown";
}

}  // namespace indexer
