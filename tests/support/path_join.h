/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A path under a directory, as the std::string the multi-process tests
// pass around (the shared directory, the volume in it, the files beside it).
#pragma once

#include <glib.h>

#include <string>

inline std::string
path_join (const std::string &dir, const std::string &name)
{
  gchar *p = g_build_filename (dir.c_str (), name.c_str (), nullptr);
  std::string s (p);
  g_free (p);
  return s;
}
