/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Reading one metafile from a directory of the walk.
#pragma once

#include <glib.h>

#include <string>

struct stat;

namespace indexer {

// Metafiles are a few hundred bytes; anything far larger is not one.
constexpr gsize METAFILE_MAX_BYTES = 1024 * 1024;

// Reads the regular file @name in @dir_fd into @content (reusing its
// buffer), never following a link, and leaves its status in @status. FALSE
// and @error_number set when it cannot be opened or read, is not a regular
// file (EINVAL) or is larger than METAFILE_MAX_BYTES (EFBIG).
bool metafile_read_at (int dir_fd, const gchar *name, std::string *content, struct stat *status,
                       int *error_number);

}  // namespace indexer
