// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/path_safety.h"

#include <cstring>

// Judges names and paths by their text alone, without touching the file system; null and empty
// input is refused by both functions.
bool
path_is_single_component (const gchar *name)
{
  if (name == nullptr || name[0] == '\0')
    return false;
  if (std::strchr (name, '/') != nullptr)
    return false;
  return std::strcmp (name, ".") != 0 && std::strcmp (name, "..") != 0;
}

bool
path_is_safe_relative (const gchar *path)
{
  if (path == nullptr || path[0] == '\0' || path[0] == '/')
    return false;
  const gchar *start = path;
  while (true) {
    const gchar *slash = std::strchr (start, '/');
    gsize len = slash ? (gsize) (slash - start) : std::strlen (start);
    // A doubled or trailing slash gives an empty piece: "a/" leaves start at the terminator, so
    // len is 0.
    if (len == 0)
      return false;
    if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.'))
      return false;
    if (slash == nullptr)
      return true;
    start = slash + 1;
  }
}
