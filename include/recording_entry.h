/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RecordingEntry: one recording, or one recording group, in memory.
 *
 * Every operation takes the entry's lock unless its name ends in _locked,
 * whose caller holds it. Strings returned are new copies for g_free()
 * unless documented as owned by the entry.
 *
 * The declarations come in groups, each implemented in one file of
 * src/recording/:
 *
 *   the class, its identity, times, streams, trigger and metafile
 *                                          recording_entry.cpp
 *   recording events                       recording_events.cpp
 *   block registry (blocks of the entry)   block_registry.cpp
 *   block iterator                         block_iterator.cpp
 *   time-range conversion of groups        range_conversion.cpp
 */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/**
 * RecordingEntry:
 *
 * One recording, or one recording group, in memory: its identity
 * (recording id, group id, storage id), its directory on the volume, its
 * start and stop times, its streams and trigger, and the blocks this
 * process knows of. An entry whose group id is set is a recording group
 * entry: it gathers the blocks of its member recordings.
 *
 * An entry is reference counted: the producer holds the reference the API
 * returned, the library's cache holds its own while the entry is cached.
 * Every operation takes the entry's lock unless its name ends in _locked
 * (whose caller holds it). Lock order: the cache's lock, then an entry's,
 * then a block's, then the volume's file lock of a metafile write.
 *
 * Properties (all strings, read and written under the entry's lock):
 * #RecordingEntry:recording_id, #RecordingEntry:storage_id,
 * #RecordingEntry:event_name and #RecordingEntry:trigger_name. Signals:
 * #RecordingEntry::stop_recording and #RecordingEntry::delete_recording_block.
 */
typedef struct _RecordingEntry RecordingEntry;

/**
 * RecordingEntryClass:
 *
 * The class of #RecordingEntry; it holds the ids of the entry's two
 * signals. Opaque.
 */
typedef struct _RecordingEntryClass RecordingEntryClass;

/**
 * RecordingEntryBlockIter: (foreign)
 *
 * A block iterator: walks the blocks of a recording or recording group by
 * time, loading blocks from the indexer database service as it goes, and
 * survives the deletion of the block it stands on. Opaque; owned by the
 * caller, who frees it with recording_entry_block_iter_free() (or
 * rec_indexer_recording_block_iter_free()) on the same, still alive,
 * entry. It has no type of its own for bindings.
 */
typedef struct _RecordingEntryBlockIter RecordingEntryBlockIter;

/**
 * RecordingEntry:recording-id:
 *
 * The recording id. Reading gives a copy; writing is ignored (an entry's
 * identity never changes). In a group entry, the id of the member
 * recording whose block was looked up last.
 */

/**
 * RecordingEntry:storage-id:
 *
 * The volume that holds the recording. Writing it moves the recording
 * there, as recording_entry_add_storage() does.
 */

/**
 * RecordingEntry:event-name:
 *
 * The first trigger text (metafile element TriggerName). Writing stores
 * the value only while none is stored.
 */

/**
 * RecordingEntry:trigger-name:
 *
 * The second trigger text (metafile element TriggerTrigger). Writing
 * stores the value only while none is stored.
 */

/**
 * RecordingEntry::stop-recording:
 * @entry: the recording to stop
 * @reason: "normal", "immediate" or "error" (see
 *   #RecIndexerStopRecordingCallback)
 *
 * Asks the recording's producer to stop. Emitted by
 * rec_indexer_stop_recording() ("normal") and by the library's cache when
 * the recording's volume goes away or fails, or the indexer deleted the
 * recording ("immediate" or "error"). Producers connect with
 * rec_indexer_add_recording_entry_stop_recording_callback().
 *
 * Handler: `void handler (RecordingEntry *entry, const gchar *reason,
 * gpointer user_data)`. It runs with no lock of the library held, on the
 * emitting thread, as #RecIndexerStopRecordingCallback says. Flags: run
 * last, no recursion, no hooks.
 */

/**
 * RecordingEntry::delete-recording-block:
 * @entry: the entry losing a block
 * @node: (type gpointer): the #GList node of the block being removed, still
 *   linked into the entry's block list while the signal runs
 *
 * A block is being removed from the entry (the indexer deleted it). The
 * entry's block iterators follow it to step off the block.
 *
 * Handler: `void handler (RecordingEntry *entry, gpointer node, gpointer
 * user_data)`. Emitted with the entry's lock held, on the thread that
 * removes the block (the event library's delivery thread for deletion
 * events): a handler must not call any operation that takes the entry's
 * lock. Flags: run last, no recursion, no hooks.
 */

/**
 * TYPE_RECORDING_ENTRY:
 *
 * The #GType of #RecordingEntry.
 */
#define TYPE_RECORDING_ENTRY (recording_entry_get_type ())
/**
 * RECORDING_ENTRY:
 * @obj: an object
 *
 * Casts @obj to #RecordingEntry, with a checked cast.
 */
#define RECORDING_ENTRY(obj)                                                                       \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_ENTRY, RecordingEntry))
/**
 * IS_RECORDING_ENTRY:
 * @obj: an object
 *
 * Whether @obj is a #RecordingEntry.
 */
#define IS_RECORDING_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_ENTRY))

/* The class, its identity, times, streams, trigger and metafile
 * (src/recording/recording_entry.cpp). */

/* Properties (strings). Two of them are named for something other than the
 * trigger text they hold:
 *
 *   property        recording_entry_add_trigger_data()  metafile element and event key
 *   "event_name"    @trigger_name                        TriggerName
 *   "trigger_name"  @trigger                             TriggerTrigger
 *   (none)          @trigger_type                        TriggerType
 *
 * "event_name" and "trigger_name" store a value only while none is stored;
 * "recording_id" ignores writes; writing "storage_id" moves the recording. */
/**
 * recording_entry_get_type:
 *
 * Registers #RecordingEntry once.
 *
 * Returns: the type
 */
RECINDEX_API GType recording_entry_get_type (void);

/**
 * recording_entry_new:
 * @recording_id: (nullable): the recording id, a single path component (not
 *   empty, no "/", not "." or ".."); %NULL makes one from @start_time
 * @storage_id: (nullable): the volume; %NULL logs a critical and gives %NULL
 * @start_time: (nullable): the start time, stored as it is; required when
 *   @recording_id is %NULL
 *
 * Makes an entry. No metafile is written and no event is sent: producers
 * use rec_indexer_new_recording(), which also checks the volume and writes
 * the first metafile.
 *
 * Returns: (transfer full) (nullable): the new entry; %NULL when
 *   @storage_id is %NULL or neither id nor start time is given (a critical),
 *   or @recording_id is not a single path component (a warning)
 */
RECINDEX_API RecordingEntry *recording_entry_new (const gchar *recording_id,
                                                  const gchar *storage_id,
                                                  const GTimeVal *start_time);

/**
 * recording_entry_set_recording_start_time:
 * @entry: the entry; must not be %NULL
 * @start_time: (nullable): the start time; %NULL logs a critical and gives
 *   %FALSE
 *
 * Sets the start time and rewrites the recording metafile. Takes the
 * entry's lock.
 *
 * Returns: the result of the metafile write; %FALSE without a change when
 *   the entry has a different valid start time already
 */
RECINDEX_API gboolean recording_entry_set_recording_start_time (RecordingEntry *entry,
                                                                const GTimeVal *start_time);

/**
 * recording_entry_set_recording_stop_time:
 * @entry: the entry; must not be %NULL
 * @stop_time: (nullable): the stop time; %NULL logs a critical and gives
 *   %FALSE
 *
 * Sets the stop time (a later call replaces it) and rewrites the recording
 * metafile. Sends no event (rec_indexer_set_recording_stop_time() does).
 * Takes the entry's lock.
 *
 * Returns: the result of the metafile write; %FALSE when the start time is
 *   not valid or @stop_time is earlier than it, and for a deleted entry
 *   (whose stop time is stored but never written)
 */
RECINDEX_API gboolean recording_entry_set_recording_stop_time (RecordingEntry *entry,
                                                               const GTimeVal *stop_time);

/**
 * recording_entry_get_start_stop_times:
 * @self: (nullable): the entry; %NULL logs a critical and gives %FALSE
 * @start_time: (out caller-allocates) (optional): the start time
 * @stop_time: (out caller-allocates) (optional): the stop time, possibly the
 *   invalid time
 *
 * Reads the entry's times. Takes the entry's lock.
 *
 * Returns: %TRUE when the start time is valid and the times were copied
 *   out; %FALSE, with nothing written, otherwise
 */
RECINDEX_API gboolean recording_entry_get_start_stop_times (RecordingEntry *self,
                                                            GTimeVal *start_time,
                                                            GTimeVal *stop_time);

/**
 * recording_entry_get_base_path:
 * @entry: the entry; must not be %NULL
 *
 * The recording directory relative to the volume's mount path,
 * `<YYYYMMDD>/<HH>/<recording id>` of the start time in local time, made
 * on first need and then kept. Takes the entry's lock.
 *
 * Returns: (transfer none) (nullable): owned by @entry, valid until the
 *   entry's storage changes, a group block lookup replaces it, or the entry
 *   is finalized; %NULL while the start time is not valid
 */
RECINDEX_API const gchar *recording_entry_get_base_path (RecordingEntry *entry);

/**
 * recording_entry_get_metafile_filename:
 * @entry: the entry; must not be %NULL
 *
 * The recording metafile's name relative to the mount path. Takes the
 * entry's lock.
 *
 * Returns: (transfer full) (nullable): `<base path>/recording.xml` for
 *   g_free(); %NULL for a deleted entry or one without a valid start time
 */
RECINDEX_API gchar *recording_entry_get_metafile_filename (RecordingEntry *entry);

/**
 * recording_entry_add_to_recording_group:
 * @entry: the entry; must not be %NULL
 * @group_id: (nullable): the group id; %NULL makes the entry a single
 *   recording again
 *
 * Stores a copy of the group id; the metafile is not rewritten. Takes the
 * entry's lock.
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean recording_entry_add_to_recording_group (RecordingEntry *entry,
                                                              const gchar *group_id);

/**
 * recording_entry_add_source:
 * @entry: the entry; must not be %NULL
 * @source: (nullable): the source text
 *
 * Stores a copy of the source; it is written at the next metafile rewrite.
 * Takes the entry's lock.
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean recording_entry_add_source (RecordingEntry *entry, const gchar *source);

/**
 * recording_entry_add_trigger_data:
 * @entry: the entry; must not be %NULL
 * @trigger_name: (nullable): the first trigger text (TriggerName)
 * @trigger: (nullable): the second trigger text (TriggerTrigger)
 * @trigger_type: (nullable): the third trigger text (TriggerType)
 *
 * Stores copies of the trigger texts, replacing earlier ones; they are
 * written at the next metafile rewrite. Sends no event. Takes the entry's
 * lock.
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean recording_entry_add_trigger_data (RecordingEntry *entry,
                                                        const gchar *trigger_name,
                                                        const gchar *trigger,
                                                        const gchar *trigger_type);

/**
 * recording_entry_add_video_stream_properties:
 * @entry: the entry; must not be %NULL
 * @encoding: the video encoding name
 * @width: the picture width in pixels
 * @height: the picture height in pixels
 * @framerate_num: the frame rate's numerator
 * @framerate_den: the frame rate's denominator
 *
 * Stores the video track once and rewrites the metafile. Sends no event.
 * Takes the entry's lock.
 *
 * Returns: the result of the metafile write; %FALSE when a video encoding
 *   is stored already (also after a failed write)
 */
RECINDEX_API gboolean recording_entry_add_video_stream_properties (RecordingEntry *entry,
                                                                   const gchar *encoding,
                                                                   gint32 width, gint32 height,
                                                                   guint32 framerate_num,
                                                                   guint32 framerate_den);

/**
 * recording_entry_add_audio_stream_properties:
 * @entry: the entry; must not be %NULL
 * @encoding: the audio encoding name
 * @bitrate: the bit rate in bits per second
 * @samplerate: the sample rate in hertz
 *
 * Stores the audio track once and rewrites the metafile. Sends no event.
 * Takes the entry's lock.
 *
 * Returns: the result of the metafile write; %FALSE when an audio encoding
 *   is stored already
 */
RECINDEX_API gboolean recording_entry_add_audio_stream_properties (RecordingEntry *entry,
                                                                   const gchar *encoding,
                                                                   gint32 bitrate,
                                                                   gint32 samplerate);

/**
 * recording_entry_add_storage:
 * @entry: the entry; must not be %NULL
 * @storage_id: the new volume
 *
 * Moves the entry to another volume: the directory name is made again from
 * the start time and the metafile is written on the new volume. Takes the
 * entry's lock; notifies #RecordingEntry:storage-id after releasing it, as
 * writing the property does.
 *
 * Returns: %TRUE, whatever the write gave
 */
RECINDEX_API gboolean recording_entry_add_storage (RecordingEntry *entry, const gchar *storage_id);

/**
 * recording_entry_set_deleted:
 * @entry: the entry; must not be %NULL
 *
 * Marks the entry deleted, for good: its metafiles are no longer written,
 * it gives out no metafile name, and the public API ignores its stop
 * times. Takes the entry's lock.
 */
RECINDEX_API void recording_entry_set_deleted (RecordingEntry *entry);

/**
 * recording_entry_is_recording_group:
 * @entry: the entry; must not be %NULL
 *
 * Takes no lock.
 *
 * Returns: %TRUE when the entry's group id is set
 */
RECINDEX_API gboolean recording_entry_is_recording_group (RecordingEntry *entry);

/**
 * recording_entry_debug:
 * @entry: (nullable): the entry
 * @caller: a text naming the caller, printed in the header
 *
 * Prints the entry with g_print(), without taking its lock: a debugging
 * aid for a quiet moment.
 */
RECINDEX_API void recording_entry_debug (RecordingEntry *entry, const gchar *caller);

/**
 * recording_entry_write_metafile_locked:
 * @entry: the entry, whose lock the caller holds
 *
 * Writes the recording metafile through the locked, atomic write
 * (metafile_write_file()).
 *
 * Returns: %TRUE when written; %FALSE for a deleted entry, one without a
 *   valid start time, or a failed write (logged and reported to the
 *   storage manager library)
 */
RECINDEX_API gboolean recording_entry_write_metafile_locked (RecordingEntry *entry);

/* Recording events, each taking the entry's lock
 * (src/recording/recording_events.cpp). */

/**
 * recording_entry_send_event_create_recording:
 * @entry: the entry; must not be %NULL
 *
 * Sends the CreateRecording event (ids, volume, source, trigger texts,
 * recording path, start time). Takes the entry's lock; the event is sent
 * asynchronously.
 */
RECINDEX_API void recording_entry_send_event_create_recording (RecordingEntry *entry);

/**
 * recording_entry_send_event_started_recording:
 * @entry: the entry; must not be %NULL
 *
 * Sends the StartedRecording event. Takes the entry's lock.
 */
RECINDEX_API void recording_entry_send_event_started_recording (RecordingEntry *entry);

/**
 * recording_entry_send_event_add_recording_stream_video:
 * @entry: the entry; must not be %NULL
 *
 * Sends the AddRecordingStream event of the video track. Takes the entry's
 * lock.
 */
RECINDEX_API void recording_entry_send_event_add_recording_stream_video (RecordingEntry *entry);

/**
 * recording_entry_send_event_add_recording_stream_audio:
 * @entry: the entry; must not be %NULL
 *
 * Sends the AddRecordingStream event of the audio track. Takes the entry's
 * lock.
 */
RECINDEX_API void recording_entry_send_event_add_recording_stream_audio (RecordingEntry *entry);

/**
 * recording_entry_send_event_finished_recording:
 * @entry: the entry; must not be %NULL
 *
 * Sends the FinishedRecording event with the stop time. Takes the entry's
 * lock.
 */
RECINDEX_API void recording_entry_send_event_finished_recording (RecordingEntry *entry);

/* Block registry: the blocks of the entry (src/recording/block_registry.cpp). */

/**
 * recording_entry_get_new_block:
 * @entry: the entry; must not be %NULL
 * @start_time: (nullable): the block's start time; %NULL logs a critical
 *
 * Makes a block, writes its metafile, places it in the entry's ordered
 * block list and sends NewRecordingBlock. Takes the entry's lock.
 *
 * Returns: (transfer full) (nullable): the new block id for g_free(); %NULL
 *   when the start time is not valid
 */
RECINDEX_API gchar *recording_entry_get_new_block (RecordingEntry *entry,
                                                   const GTimeVal *start_time);

/**
 * recording_entry_set_block_start_time:
 * @self: (nullable): the entry
 * @block_id: (nullable): the block
 * @start_time: the start time
 *
 * Gives a block that has none its start time, places it in the list and
 * sends NewRecordingBlock. Takes the entry's lock. A %NULL entry or block
 * id logs a critical and gives %FALSE.
 *
 * Returns: %TRUE when set; %FALSE for an unknown block, a block with a
 *   start time, or an invalid time
 */
RECINDEX_API gboolean recording_entry_set_block_start_time (RecordingEntry *self,
                                                            const gchar *block_id,
                                                            const GTimeVal *start_time);

/**
 * recording_entry_set_block_stop_time:
 * @self: (nullable): the entry
 * @block_id: (nullable): the block
 * @stop_time: the stop time
 * @time_only: %TRUE to store the time only: no metafile write, no size
 *   measurement, no event
 *
 * Sets a block's stop time; unless @time_only, rewrites its metafile,
 * measures its files and sends FinishedRecordingBlock. Takes the entry's
 * lock, then the block's. A %NULL entry or block id logs a critical and
 * gives %FALSE.
 *
 * Returns: %TRUE when stored (and written); %FALSE for an unknown block, a
 *   time before the block's start, or a failed write
 */
RECINDEX_API gboolean recording_entry_set_block_stop_time (RecordingEntry *self,
                                                           const gchar *block_id,
                                                           const GTimeVal *stop_time,
                                                           gboolean time_only);

/**
 * recording_entry_get_recording_block_times:
 * @self: (nullable): the entry
 * @block_id: (nullable): the block
 * @start_time: (out caller-allocates): the block's start time
 * @stop_time: (out caller-allocates): the block's stop time
 *
 * Reads a block's times (either may be the invalid time). Takes the
 * entry's lock. A %NULL argument logs a critical and gives %FALSE.
 *
 * Returns: %TRUE when the entry holds the block
 */
RECINDEX_API gboolean recording_entry_get_recording_block_times (RecordingEntry *self,
                                                                 const gchar *block_id,
                                                                 GTimeVal *start_time,
                                                                 GTimeVal *stop_time);

/**
 * recording_entry_get_block_filename:
 * @entry: (nullable): the entry
 * @block_id: (nullable): the block
 * @storage_id: (out) (transfer full) (nullable): the block's volume, a new
 *   copy for g_free(); set to %NULL first
 *
 * The block's files relative to the recording directory, without
 * extension. Takes the entry's lock. A %NULL argument, or a block the
 * entry does not hold, logs a critical and gives %NULL.
 *
 * Returns: (transfer full) (nullable): `<block directory>/<block id>` for
 *   g_free(); %NULL when the block has no start time
 */
RECINDEX_API gchar *recording_entry_get_block_filename (RecordingEntry *entry,
                                                        const gchar *block_id, gchar **storage_id);

/**
 * recording_entry_new_block_full_locked:
 * @entry: the entry, whose lock the caller holds
 * @recording_id: (nullable): the member recording of a group's block, or
 *   %NULL for the entry's own
 * @recording_path: (nullable): that member recording's directory
 * @block_id: the block id
 * @storage_id: (nullable): the block's volume, when it differs from the
 *   entry's
 * @block_path: (nullable): `<block directory>/<block id>`, or %NULL to make
 *   the directory name from @start_time
 * @start_time: the block's start time, possibly the invalid time
 * @stop_time: the block's stop time, possibly the invalid time
 *
 * Enters a block that the indexer database service knows: no new id, no
 * metafile, no event. A block the entry holds already is left as it is.
 */
RECINDEX_API void
recording_entry_new_block_full_locked (RecordingEntry *entry, const gchar *recording_id,
                                       const gchar *recording_path, const gchar *block_id,
                                       const gchar *storage_id, const gchar *block_path,
                                       const GTimeVal *start_time, const GTimeVal *stop_time);

/**
 * recording_entry_remove_block:
 * @entry: the entry; must not be %NULL
 * @block_id: the block
 *
 * Removes a block the indexer deleted, with
 * #RecordingEntry::delete_recording_block emitted first (so iterators step
 * off it). Takes the entry's lock.
 *
 * Returns: %TRUE when the block is gone or was never held
 */
RECINDEX_API gboolean recording_entry_remove_block (RecordingEntry *entry, const gchar *block_id);

/**
 * recording_entry_remove_block_locked:
 * @entry: the entry, whose lock the caller holds
 * @block_id: (nullable): the block; %NULL logs a critical and gives %FALSE
 * @signal: %TRUE to emit #RecordingEntry::delete_recording_block (and move
 *   the entry's start time when its first block goes)
 *
 * Removes a block; its duration is added to the entry's removed duration.
 *
 * Returns: %TRUE when the block is gone or was never held; %FALSE, with
 *   nothing changed, for a block held in the table but not in the list
 */
RECINDEX_API gboolean recording_entry_remove_block_locked (RecordingEntry *entry,
                                                           const gchar *block_id, gboolean signal);

/**
 * recording_entry_purge_cache:
 * @entry: the entry; must not be %NULL
 *
 * Drops the oldest blocks beyond 576 from memory (not from the volume),
 * except those iterators stand on. Run by the cache's removal thread.
 * Takes the entry's lock.
 */
RECINDEX_API void recording_entry_purge_cache (RecordingEntry *entry);

/* Block iterator: owned by the caller, freed with
 * recording_entry_block_iter_free() on the same, still alive, entry
 * (src/recording/block_iterator.cpp). */

/**
 * recording_entry_block_iter_new_absolute:
 * @entry: (nullable): the recording or group; %NULL logs a critical
 * @start_time: (nullable): the time to start at (UTC); %NULL logs a critical
 *
 * Opens an iterator on the block that holds @start_time, loading blocks of
 * a two-hour window from the indexer database service when the entry does
 * not hold it (synchronous D-Bus calls, entry's lock held). A time before
 * the entry's start counts as its start.
 *
 * Returns: (transfer full) (nullable): the iterator, standing on no block
 *   when none holds the time; %NULL only for a %NULL argument
 */
RECINDEX_API RecordingEntryBlockIter *
recording_entry_block_iter_new_absolute (RecordingEntry *entry, const GTimeVal *start_time);

/**
 * recording_entry_block_iter_new_relative:
 * @entry: (nullable): the recording or group; %NULL logs a critical
 * @offset: microseconds after the entry's start time
 *
 * recording_entry_block_iter_new_absolute() for the time @offset
 * microseconds after the entry's start. An entry without a valid start
 * time gives an iterator that stands on no block.
 *
 * Returns: (transfer full) (nullable): the iterator
 */
RECINDEX_API RecordingEntryBlockIter *
recording_entry_block_iter_new_relative (RecordingEntry *entry, gint64 offset);

/**
 * recording_entry_block_iter_get_block_id:
 * @entry: (nullable): the entry the iterator was made on
 * @iter: (nullable): the iterator; %NULL logs a critical
 * @offset: (out): microseconds from the block's start to the requested time
 *   (a signed 32-bit count, clamped; 0 after every step; negative in a
 *   group when the time fell into a gap before the block)
 *
 * Takes the entry's lock.
 *
 * Returns: (transfer full) (nullable): the current block's id for
 *   g_free(); %NULL, with @offset untouched, on no block
 */
RECINDEX_API gchar *recording_entry_block_iter_get_block_id (RecordingEntry *entry,
                                                             RecordingEntryBlockIter *iter,
                                                             gint *offset);

/**
 * recording_entry_block_iter_next:
 * @entry: (nullable): the entry the iterator was made on
 * @iter: (nullable): the iterator; %NULL logs a critical and gives %FALSE
 *
 * Steps to the block that follows (after a deletion, the block found at
 * the resume time), loading blocks from the indexer as needed. Takes the
 * entry's lock.
 *
 * Returns: %TRUE when the iterator now stands on no block or on the last
 *   block of the entry's list
 */
RECINDEX_API gboolean recording_entry_block_iter_next (RecordingEntry *entry,
                                                       RecordingEntryBlockIter *iter);

/**
 * recording_entry_block_iter_is_last:
 * @entry: (nullable): the entry the iterator was made on
 * @iter: (nullable): the iterator; %NULL logs a critical and gives %TRUE
 *
 * Whether a block follows the current one; may ask the indexer. Takes the
 * entry's lock.
 *
 * Returns: %TRUE when none follows, or the iterator stands on none
 */
RECINDEX_API gboolean recording_entry_block_iter_is_last (RecordingEntry *entry,
                                                          RecordingEntryBlockIter *iter);

/**
 * recording_entry_block_iter_free:
 * @entry: (nullable): the entry the iterator was made on, still alive
 * @iter: (nullable) (transfer full): the iterator; %NULL does nothing
 *
 * Frees the iterator and detaches it from the entry. Takes the entry's
 * lock.
 */
RECINDEX_API void recording_entry_block_iter_free (RecordingEntry *entry,
                                                   RecordingEntryBlockIter *iter);

/* Time-range conversion of recording groups (src/recording/range_conversion.cpp). */

/**
 * RECORDING_ENTRY_ERROR:
 *
 * The error domain of the time-range conversions ("RecordingEntry error");
 * its codes are #RecordingEntryError.
 */
#define RECORDING_ENTRY_ERROR (recording_entry_error_quark ())

/**
 * RecordingEntryError:
 * @RECORDING_ENTRY_ERROR_INVALID_TIME: neither end of the range is a valid
 *   time
 * @RECORDING_ENTRY_ERROR_RANGE: the range ends before it starts
 * @RECORDING_ENTRY_ERROR_REMOVED_DATA: the range lies in blocks that were
 *   deleted
 * @RECORDING_ENTRY_ERROR_INDEXER: the indexer database service's request
 *   failed or its reply had the wrong shape; the message is its error text
 * @RECORDING_ENTRY_ERROR_NOT_GROUP: the entry is not a recording group
 *   ("Recording entry is not a recording group")
 *
 * Error codes of #RECORDING_ENTRY_ERROR.
 */
typedef enum {
  RECORDING_ENTRY_ERROR_INVALID_TIME = 1,
  RECORDING_ENTRY_ERROR_RANGE = 2,
  RECORDING_ENTRY_ERROR_REMOVED_DATA = 3,
  RECORDING_ENTRY_ERROR_INDEXER = 4,
  RECORDING_ENTRY_ERROR_NOT_GROUP = 5,
} RecordingEntryError;

/**
 * recording_entry_error_quark:
 *
 * The error domain of the time-range conversions, #RECORDING_ENTRY_ERROR.
 *
 * Returns: the quark of "RecordingEntry error"
 */
RECINDEX_API GQuark recording_entry_error_quark (void);

/**
 * recording_entry_convert_range_from_utc:
 * @entry: (nullable): a recording group entry; %NULL logs a critical
 * @from: the start of the range (UTC); the invalid time leaves that end open
 * @to: the end of the range (UTC); the invalid time leaves that end open
 * @relative_from: (out caller-allocates): the start on the group's relative
 *   time line (a duration from the group's start; the durations of its
 *   blocks, gaps left out)
 * @relative_to: (out caller-allocates): the end on the relative time line
 * @error: return location for a #GError, or %NULL
 *
 * Asks the indexer database service to convert the range (a synchronous
 * D-Bus call with the entry's lock held).
 *
 * Returns: %TRUE with the relative range; %FALSE with @error set in the
 *   #RECORDING_ENTRY_ERROR domain
 */
RECINDEX_API gboolean recording_entry_convert_range_from_utc (RecordingEntry *entry, GTimeVal from,
                                                              GTimeVal to, GTimeVal *relative_from,
                                                              GTimeVal *relative_to,
                                                              GError **error);

/**
 * recording_entry_convert_range_to_utc:
 * @entry: (nullable): a recording group entry; %NULL logs a critical
 * @relative_from: the start on the group's relative time line
 * @relative_to: the end on the relative time line
 * @from: (out caller-allocates): the start in UTC
 * @to: (out caller-allocates): the end in UTC
 * @error: return location for a #GError, or %NULL
 *
 * The reverse of recording_entry_convert_range_from_utc(). A relative time
 * inside the duration of deleted blocks fails with
 * %RECORDING_ENTRY_ERROR_REMOVED_DATA.
 *
 * Returns: %TRUE with the UTC range; %FALSE with @error set
 */
RECINDEX_API gboolean recording_entry_convert_range_to_utc (RecordingEntry *entry,
                                                            GTimeVal relative_from,
                                                            GTimeVal relative_to, GTimeVal *from,
                                                            GTimeVal *to, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingEntry, g_object_unref)

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
