/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The metafile write for the library's own blocks, which report the room
// their files take when they close.
#pragma once

#include <glib.h>

// What a file whose room could not be measured is given.
constexpr guint64 METAFILE_NOT_MEASURED = G_MAXUINT64;

// metafile_write_file() that also sets *@file_bytes to the room the
// written file takes on the volume (its allocated blocks, or its length on
// a file system that reports none), measured on the descriptor it was
// written through once synced, so the caller need not look it up by its
// path again. METAFILE_NOT_MEASURED when the write failed.
gboolean metafile_write_file_measured (const gchar *storage_id, const gchar *directory,
                                       const gchar *name, const gchar *content, gsize length,
                                       guint64 *file_bytes);
