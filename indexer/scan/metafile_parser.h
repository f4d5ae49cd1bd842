/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Readers of the two metafile kinds. They take exactly what the library
// writes (every value escaped as g_markup_printf_escaped escapes it) and
// refuse anything else, saying where and why: a refused file yields no
// values at all, never made-up ones.
#pragma once

#include <glib.h>

#include "metafile_records.h"
#include "parse_failure.h"

namespace indexer {

bool recording_metafile_parse (const gchar *text, gsize length, RecordingMetafile *out,
                               ParseFailure *failure);
bool block_metafile_parse (const gchar *text, gsize length, BlockMetafile *out,
                           ParseFailure *failure);

}  // namespace indexer
