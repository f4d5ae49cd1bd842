/*
 * Joins the parts as given, with no escaping or trailing newline.
 */
#include "parse_failure.h"

std::string
parse_failure_describe (const std::string &path, const ParseFailure &failure)
{
  return path + ":" + std::to_string (failure.line) + ": " + failure.message;
}
