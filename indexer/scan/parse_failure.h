/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Why a metafile was refused: the line it was refused at (1-based; the
// library writes one line) and what was wrong there.
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

struct ParseFailure {
  gint line = 0;
  std::string message;
};

// "PATH:LINE: MESSAGE", the form every report of a refused file takes.
std::string parse_failure_describe (const std::string &path, const ParseFailure &failure);

}  // namespace indexer
