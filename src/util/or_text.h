/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A text that may be absent, read as a text of its own: for diagnostics
// ("(null)", "(none)"), keys and fields that take NULL as "".
#pragma once

#include <glib.h>

// @text, or @absent when @text is NULL.
inline const gchar *
or_text (const gchar *text, const gchar *absent)
{
  return text != nullptr ? text : absent;
}
