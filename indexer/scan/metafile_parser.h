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
// The two readers block_metafile_parse tries in turn. The written form:
// a block metafile exactly as the library writes it for plain values (no
// character that needs escaping, no blank, times with text), read without
// a markup parser; FALSE for any other text, which is no failure. The
// markup reader takes every text the written form takes, with the same
// values, and says why it refuses one.
bool block_metafile_parse_written_form (const gchar *text, gsize length, BlockMetafile *out);
bool block_metafile_parse_markup (const gchar *text, gsize length, BlockMetafile *out,
                                  ParseFailure *failure);

}  // namespace indexer
