/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RecordingBlockEntry: one block of a recording (a Matroska file and its
 * metafile). A block always belongs to one RecordingEntry and holds no
 * reference to it. */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/**
 * RecordingBlockEntry:
 *
 * One block of a recording: a Matroska media file written by the producer
 * and its metafile written by the library, both named by the block id in
 * the directory of the block's start hour. A block belongs to one
 * #RecordingEntry, whose block registry holds its references; the block
 * points back to it without a reference and must not outlive it.
 *
 * Every operation that reads or writes the block's fields takes the
 * block's lock, after its recording's lock. Its properties are read-only
 * in effect: setting any of them logs GLib's invalid-property warning and
 * changes nothing.
 */
typedef struct _RecordingBlockEntry RecordingBlockEntry;

/**
 * RecordingBlockEntryClass:
 *
 * The class of #RecordingBlockEntry. Opaque.
 */
typedef struct _RecordingBlockEntryClass RecordingBlockEntryClass;

/**
 * RecordingBlockEntry:block-id:
 *
 * The block id, also the name of its two files without extension.
 */

/**
 * RecordingBlockEntry:storage-id:
 *
 * The block's volume, or its recording's when it has none of its own.
 */

/**
 * RecordingBlockEntry:start-time:
 *
 * The start time as ISO 8601 text in UTC; %NULL while not set.
 */

/**
 * RecordingBlockEntry:stop-time:
 *
 * The stop time as ISO 8601 text in UTC; %NULL while the block records.
 */

/**
 * RecordingBlockEntry:base-path:
 *
 * The block directory name, `<YYYYMMDD>_<HH>` of the start time in local
 * time, made on first read; %NULL while the start time is not set.
 */

/**
 * RecordingBlockEntry:filename:
 *
 * The block's file name without extension: the block id.
 */

/**
 * RecordingBlockEntry:filesize:
 *
 * The space the media file and the metafile take on the volume, in bytes
 * (allocated 512-byte blocks where the file system reports them); measured
 * when the block completes, 0 until then or when a file is missing or
 * empty.
 */

/**
 * RecordingBlockEntry::delete-recording-block:
 * @block: the block
 *
 * Declared for compatibility and never emitted; follow
 * #RecordingEntry::delete_recording_block instead.
 *
 * Handler: `void handler (RecordingBlockEntry *block, gpointer user_data)`.
 */

/**
 * TYPE_RECORDING_BLOCK_ENTRY:
 *
 * The #GType of #RecordingBlockEntry.
 */
#define TYPE_RECORDING_BLOCK_ENTRY (recording_block_entry_get_type ())

/**
 * RECORDING_BLOCK_ENTRY:
 * @obj: an object
 *
 * Casts @obj to #RecordingBlockEntry, with a checked cast.
 */
#define RECORDING_BLOCK_ENTRY(obj)                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_BLOCK_ENTRY, RecordingBlockEntry))

/**
 * IS_RECORDING_BLOCK_ENTRY:
 * @obj: an object
 *
 * Whether @obj is a #RecordingBlockEntry.
 */
#define IS_RECORDING_BLOCK_ENTRY(obj)                                                              \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_BLOCK_ENTRY))

/**
 * recording_block_entry_get_type:
 *
 * Registers #RecordingBlockEntry once.
 *
 * Returns: the type
 */
RECINDEX_API GType recording_block_entry_get_type (void);

/**
 * recording_block_entry_new:
 * @recording: (nullable): the owning recording, whose lock the caller
 *   holds; %NULL logs a critical and gives %NULL
 * @start_time: (nullable): the time the block id is made from; %NULL logs a
 *   critical and gives %NULL
 *
 * Makes a block of @recording (volume, recording id and directory copied
 * from it) with a new block id: one made as utils_create_block_id() makes
 * it that is none of @recording's blocks in memory and names no block file
 * in the block's directory on the volume. The directory is looked into at
 * the first block @recording makes for it; after that the ids @recording
 * handed out there stand for its files, since only the recording's
 * producer makes them. Its own start time stays unset until
 * recording_block_entry_set_start_time().
 *
 * Returns: (transfer full) (nullable): the new block; %NULL (with a
 *   warning) in the unlikely case that no free id could be drawn
 */
RECINDEX_API RecordingBlockEntry *recording_block_entry_new (RecordingEntry *recording,
                                                             const GTimeVal *start_time);

/**
 * recording_block_entry_set_start_time:
 * @block: the block; must not be %NULL
 * @start_time: (nullable): a valid time; %NULL logs a critical and gives
 *   %FALSE
 *
 * Sets the start time once, fixes the block directory from it and writes
 * the block metafile (status Recording; a failed write is logged, not
 * returned). Takes the block's lock.
 *
 * Returns: %TRUE when set; %FALSE when the block has a start time already
 *   (even an equal one) or @start_time is not valid
 */
RECINDEX_API gboolean recording_block_entry_set_start_time (RecordingBlockEntry *block,
                                                            const GTimeVal *start_time);

/**
 * recording_block_entry_set_stop_time:
 * @block: the block; must not be %NULL
 * @stop_time: (nullable): a valid time, not before the start time; %NULL
 *   logs a critical and gives %FALSE
 * @time_only: %TRUE to store the time only
 *
 * Stores the stop time (a later call replaces it); unless @time_only,
 * rewrites the metafile (status Complete) and measures the block's files
 * (#RecordingBlockEntry:filesize). Takes the block's lock.
 *
 * Returns: %TRUE when stored (and written); %FALSE when the start time is
 *   not set, @stop_time is invalid or earlier, or the metafile write failed
 *   (the stop time stays stored)
 */
RECINDEX_API gboolean recording_block_entry_set_stop_time (RecordingBlockEntry *block,
                                                           const GTimeVal *stop_time,
                                                           gboolean time_only);

/**
 * recording_block_entry_get_filename:
 * @block: the block; must not be %NULL
 *
 * Takes no lock: the block id never changes.
 *
 * Returns: (transfer none): the block id, owned by @block
 */
RECINDEX_API const gchar *recording_block_entry_get_filename (RecordingBlockEntry *block);

/**
 * recording_block_entry_metafile_text_locked:
 * @block: the block, whose lock the caller holds
 * @length: (out): the text's length in bytes
 *
 * The block metafile: one line of XML naming the block, its recording, its
 * times and its status (Recording or Complete).
 *
 * Returns: (transfer full): the text for g_free()
 */
RECINDEX_API gchar *recording_block_entry_metafile_text_locked (RecordingBlockEntry *block,
                                                                gsize *length);

/**
 * recording_block_start_time_data_compare_func:
 * @a: a time
 * @b: another time
 * @data: (nullable): not used (the shape of #GCompareDataFunc)
 *
 * Compares two times, seconds first, then microseconds, both signed.
 *
 * Returns: -1 when @a is earlier, 1 when later, 0 when equal
 */
RECINDEX_API gint recording_block_start_time_data_compare_func (const GTimeVal *a,
                                                                const GTimeVal *b, gpointer data);

/**
 * recording_block_start_time_compare_func:
 * @a: a block
 * @b: another block
 *
 * The order of every block list: by start time. Takes no lock.
 *
 * Returns: -1, 0 or 1 as recording_block_start_time_data_compare_func()
 */
RECINDEX_API gint recording_block_start_time_compare_func (RecordingBlockEntry *a,
                                                           RecordingBlockEntry *b);

/**
 * recording_block_is_next_block:
 * @a: a block
 * @b: another block
 *
 * Takes no lock.
 *
 * Returns: %TRUE when @b starts exactly when @a stops (contiguous blocks)
 */
RECINDEX_API gboolean recording_block_is_next_block (RecordingBlockEntry *a,
                                                     RecordingBlockEntry *b);

/**
 * recording_block_debug:
 * @block: the block
 *
 * Prints the block with g_print(), without taking its lock: a debugging
 * aid.
 */
RECINDEX_API void recording_block_debug (RecordingBlockEntry *block);

/**
 * recording_block_entry_send_event_new_recording_block:
 * @block: the block
 *
 * Sends the NewRecordingBlock event (recording id, block id, volume, start
 * time, `<block directory>/<block id>`). Takes the block's lock.
 */
RECINDEX_API void recording_block_entry_send_event_new_recording_block (RecordingBlockEntry *block);

/**
 * recording_block_entry_send_event_finished_recording_block:
 * @block: the block
 *
 * Sends the FinishedRecordingBlock event (recording id, block id, stop
 * time, file size in bytes). Takes the block's lock.
 */
RECINDEX_API void
recording_block_entry_send_event_finished_recording_block (RecordingBlockEntry *block);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingBlockEntry, g_object_unref)

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
