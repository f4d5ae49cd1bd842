/* Storage layout on a volume and the locked, atomic metafile write. */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Returns: (transfer full) (nullable): "%4d%02d%02d/%02d/%s" of the local
 * date and hour of @start_time and @recording_id; NULL when the id is not a
 * single path component. Free with g_free(). */
RECINDEX_API gchar *create_recording_base_path (const gchar *recording_id,
                                                GTimeVal start_time);
/* Returns: (transfer full): "%4d%02d%02d_%02d" of the local date and hour. */
RECINDEX_API gchar *create_block_base_path (GTimeVal start_time);

/* Writes @length bytes of @content to "<mount>/<directory>/<name>.xml" of
 * the volume @storage_id, through "<name>.temp" and a rename, under the
 * volume's file lock. Failures are logged and reported to the storage
 * manager library.
 * Returns: TRUE when the file was written and renamed into place. */
RECINDEX_API gboolean metafile_write_file (const gchar *storage_id,
                                           const gchar *directory,
                                           const gchar *name,
                                           const gchar *content, gsize length);

/* Returns: a descriptor holding an exclusive flock() on @file, or -1 after
 * about 30 s of contention or on error. */
RECINDEX_API int lock_file (const gchar *file);
/* Closes @fd (releasing its lock) when it is 0 or more. */
RECINDEX_API void unlock_file (int fd);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
