// SPDX-License-Identifier: LGPL-2.1-or-later
// How recindex-event-watch prints a value, so that one event stays one
// line and a value reads back unambiguously.
#pragma once

#include <string>

// @value as it stands when it holds no blank, control character, quote or
// backslash and is not empty; otherwise in double quotes with C escapes
// ("a b", "line 1\nline 2", "say \"hi\"", ""). Bytes of UTF-8 text above
// ASCII are kept as they are.
std::string tool_quote_value (const char *value);
