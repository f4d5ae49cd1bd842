// Reading one metafile from a directory of the walk.
#pragma once

#include <glib.h>

#include <string>

// Metafiles are a few hundred bytes; anything far larger is not one.
constexpr gsize METAFILE_MAX_BYTES = 1024 * 1024;

struct stat;

// Reads the regular file @name in @dir_fd into @content (reusing its
// buffer), never following a link, and leaves its status in @status. FALSE
// and @error_number set when it cannot be opened or read, is not a regular
// file (EINVAL) or is larger than METAFILE_MAX_BYTES (EFBIG).
bool metafile_read_at (int dir_fd, const gchar *name, std::string *content, struct stat *status,
                       int *error_number);
