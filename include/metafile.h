/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Storage layout on a volume and the locked, atomic metafile write. */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/**
 * create_recording_base_path:
 * @recording_id: (nullable): the recording id; %NULL logs a critical and
 *   gives %NULL
 * @start_time: the recording's start time
 *
 * The recording directory relative to the mount path: the local date and
 * hour of @start_time and the id, `YYYYMMDD/HH/<recording id>`.
 *
 * Returns: (transfer full) (nullable): the path for g_free(); %NULL when
 *   the id is not a single path component (logged as a warning)
 */
RECINDEX_API gchar *create_recording_base_path (const gchar *recording_id, GTimeVal start_time);

/**
 * create_block_base_path:
 * @start_time: the block's start time
 *
 * The block directory name: the local date and hour, "YYYYMMDD_HH".
 *
 * Returns: (transfer full): the name for g_free()
 */
RECINDEX_API gchar *create_block_base_path (GTimeVal start_time);

/**
 * metafile_write_file:
 * @storage_id: the volume
 * @directory: the directory relative to the mount path (made when
 *   missing); a relative path with no empty, "." or ".." component
 * @name: the file name without extension; one path component
 * @content: (array length=length) (element-type guint8): the bytes
 * @length: the number of bytes of @content
 *
 * Writes `<mount>/<directory>/<name>.xml` atomically: into `<name>.temp`
 * (opened without following links), synced, then renamed into place,
 * under an exclusive flock() on the mount directory, so that a power cut
 * leaves the old or the new file. A volume whose file system changed since
 * its set-up (a lazy unmount) is not written. Runs on the caller's thread;
 * it may wait about 30 s for the file lock.
 *
 * Returns: %TRUE when the file was written and renamed into place; %FALSE
 *   otherwise, logged with the path and reported to the storage manager
 *   library, the old file left as it was
 */
RECINDEX_API gboolean metafile_write_file (const gchar *storage_id, const gchar *directory,
                                           const gchar *name, const gchar *content, gsize length);

/**
 * lock_file:
 * @file: (nullable): the path to lock; %NULL logs a critical and gives -1
 *
 * Takes an exclusive flock() on @file, retrying for about 30 s while
 * another process holds it.
 *
 * Returns: a descriptor holding the lock, for unlock_file(); -1 after the
 *   time-out or on error
 */
RECINDEX_API int lock_file (const gchar *file);

/**
 * unlock_file:
 * @fd: a descriptor from lock_file(); a negative one is ignored
 *
 * Closes the descriptor, releasing its lock.
 */
RECINDEX_API void unlock_file (int fd);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
