// SPDX-License-Identifier: LGPL-2.1-or-later
#include "parse_failure.h"

namespace indexer {

std::string
parse_failure_describe (const std::string &path, const ParseFailure &failure)
{
  return path + ":" + std::to_string (failure.line) + ": " + failure.message;
}

}  // namespace indexer
