/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The groups and keys the configuration file may hold. Anything else is a
// typing mistake an operator wants to hear about: it is warned about with
// its file and line, and ignored.
#pragma once

#include <glib.h>

namespace indexer {

// Warns once for every unknown group and every unknown key of a known
// group in @contents, the text of the configuration file @path.
void config_file_warn_unknown (const gchar *path, const gchar *contents);

}  // namespace indexer
