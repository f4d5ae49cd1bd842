/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* recindex: the recording producer's interface.
 *
 * Call rec_indexer_init() once before anything else and
 * rec_indexer_cleanup() once after the last call. Strings returned are new
 * copies for g_free(); RecordingEntry objects returned carry one reference
 * for g_object_unref(). The page "Using the library" of the API reference
 * says what the host process must do (run GLib's default main context) and
 * on which thread each callback runs.
 */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "rec_indexer_identifiers.h"
#include "rec_indexer_storage.h"
#include "rec_indexer_time.h"
#include "recindex_export.h"
#include "recording_entry.h"
#include "volume_manager.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Lifecycle. A device build whose storage manager library takes
 * initialisation arguments passes them through this declaration. */

/**
 * rec_indexer_init:
 *
 * Starts the library: initialises the storage manager library and the
 * shared D-Bus messages, declares the six recording events, creates the
 * process's #VolumeManager (which subscribes to the storage and indexer
 * status events) and the recording entry cache (which starts its removal
 * thread and a 5-second removal timer in GLib's default main context).
 *
 * Call it once per process, from one thread, before any other function of
 * the library, and run GLib's default main context afterwards (see "Using
 * the library"). A process with a system bus that cannot be reached ends
 * here: the library logs a fatal error.
 *
 * Returns: %TRUE when the library is ready; %FALSE when the event server,
 *   the volume manager or the cache could not be made (what was started
 *   before stays started).
 */
RECINDEX_API gboolean rec_indexer_init (void);

/**
 * rec_indexer_cleanup:
 *
 * Stops the library in the reverse order of rec_indexer_init(): the event
 * producer, the cache (its removal timer is removed and its removal thread
 * joined; every cached entry is dropped), the volume manager, the shared
 * D-Bus messages and the storage manager library.
 *
 * Call it once, after a successful rec_indexer_init() and after the last
 * other call, when no other thread is inside the library any more.
 * #RecordingEntry objects the caller still holds stay valid objects, but no
 * library function may be called on them afterwards.
 *
 * Returns: %TRUE, always.
 */
RECINDEX_API gboolean rec_indexer_cleanup (void);

/* Recordings. */
/**
 * rec_indexer_get_new_recording_id:
 *
 * Makes a recording identifier for the current time (see
 * utils_create_recording_id()). Any thread.
 *
 * Returns: (transfer full): a new recording id; free it with g_free().
 */
RECINDEX_API gchar *rec_indexer_get_new_recording_id (void);

/**
 * rec_indexer_new_recording_with_group:
 * @group_id: (nullable): the id of the recording group the recording
 *   belongs to, or %NULL for a recording of its own
 * @recording_id: (nullable): the recording id, a single path component (not
 *   empty, no "/", not "." or ".."); %NULL makes one from @start_time
 * @storage_id: the volume to record on, as the storage status events name
 *   it ("DiskID")
 * @start_time: the recording's start time (UTC); it names the recording's
 *   date and hour directories in local time
 *
 * Opens a recording on a volume that is usable and writable and writes its
 * first metafile, `<date>/<hour>/<recording id>/recording.xml` under the
 * volume's mount path. A recording without group is kept in the library's
 * cache, so that rec_indexer_get_recording() finds it and storage loss and
 * deletions reach it through #RecordingEntry::stop_recording.
 *
 * Any producer thread, between rec_indexer_init() and rec_indexer_cleanup().
 *
 * A refusal is never silent: the first one of a cause on a volume (not
 * usable, not writable, a start time that is not valid, the metafile that
 * could not be written, named with its path and the system's error text)
 * is logged as a WARNING; repeats of that cause are debug messages until
 * a recording is made on the volume or it is announced available or
 * writable again.
 *
 * Returns: (transfer full) (nullable): the new recording, to be released
 *   with g_object_unref(); %NULL when the volume is not usable or not
 *   writable, the recording id is not a single path component (logged as a
 *   warning), or the metafile could not be written (logged, and reported to
 *   the storage manager library).
 */
RECINDEX_API RecordingEntry *rec_indexer_new_recording_with_group (const gchar *group_id,
                                                                   const gchar *recording_id,
                                                                   const gchar *storage_id,
                                                                   const GTimeVal *start_time);

/**
 * rec_indexer_new_recording:
 * @recording_id: (nullable): the recording id, a single path component;
 *   %NULL makes one from @start_time
 * @storage_id: the volume to record on
 * @start_time: the recording's start time (UTC)
 *
 * rec_indexer_new_recording_with_group() without a group.
 *
 * Returns: (transfer full) (nullable): the new recording, or %NULL (see
 *   rec_indexer_new_recording_with_group())
 */
RECINDEX_API RecordingEntry *rec_indexer_new_recording (const gchar *recording_id,
                                                        const gchar *storage_id,
                                                        const GTimeVal *start_time);

/**
 * rec_indexer_add_source:
 * @entry: the recording; must not be %NULL
 * @source: (nullable): the producer's source text (for example a camera
 *   channel name); copied
 *
 * Stores the source; it reaches the metafile at the next rewrite and the
 * CreateRecording event sent by rec_indexer_add_trigger_data(), so call it
 * before that. Takes the entry's lock.
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean rec_indexer_add_source (RecordingEntry *entry, const gchar *source);

/**
 * rec_indexer_add_trigger_data:
 * @entry: the recording; must not be %NULL
 * @trigger_name: (nullable): the name of the event that started the
 *   recording (metafile element TriggerName); copied
 * @trigger: (nullable): the trigger (metafile element TriggerTrigger); copied
 * @trigger_type: (nullable): the trigger's type (metafile element
 *   TriggerType); copied
 *
 * Stores the trigger texts and announces the recording: sends the
 * CreateRecording and then the StartedRecording event. The texts reach
 * the metafile at its next rewrite. Takes the entry's lock; the events are
 * sent asynchronously from the caller's thread.
 *
 * Returns: %TRUE when the texts were stored and the events sent
 */
RECINDEX_API gboolean rec_indexer_add_trigger_data (RecordingEntry *entry,
                                                    const gchar *trigger_name, const gchar *trigger,
                                                    const gchar *trigger_type);

/**
 * rec_indexer_add_video_stream_properties:
 * @entry: the recording; must not be %NULL
 * @encoding: the video encoding name (for example "h264"); copied
 * @width: the picture width in pixels
 * @height: the picture height in pixels
 * @framerate_num: the frame rate's numerator (frames)
 * @framerate_den: the frame rate's denominator (seconds); 0 writes a frame
 *   rate of 0.00000
 *
 * Describes the recording's video track, rewrites the recording metafile
 * with it and sends the AddRecordingStream event for "video". Accepted once
 * per recording. Takes the entry's lock.
 *
 * Returns: %TRUE when accepted and written; %FALSE for a second call (even
 *   when the first call's write failed) or a failed metafile write, and then
 *   no event is sent
 */
RECINDEX_API gboolean rec_indexer_add_video_stream_properties (RecordingEntry *entry,
                                                               const gchar *encoding, gint width,
                                                               gint height, guint framerate_num,
                                                               guint framerate_den);

/**
 * rec_indexer_add_audio_stream_properties:
 * @entry: the recording; must not be %NULL
 * @encoding: the audio encoding name (for example "aac"); copied
 * @bitrate: the bit rate in bits per second
 * @samplerate: the sample rate in hertz
 *
 * Describes the recording's audio track, rewrites the recording metafile
 * with it and sends the AddRecordingStream event for "audio". Accepted once
 * per recording. Takes the entry's lock.
 *
 * Returns: %TRUE when accepted and written; %FALSE for a second call or a
 *   failed metafile write, and then no event is sent
 */
RECINDEX_API gboolean rec_indexer_add_audio_stream_properties (RecordingEntry *entry,
                                                               const gchar *encoding, gint bitrate,
                                                               gint samplerate);

/**
 * rec_indexer_add_storage:
 * @entry: the recording; must not be %NULL
 * @storage_id: the volume the recording moves to
 *
 * Moves the recording to another volume: its directory name is made again
 * from the start time and the recording metafile is written there. The old
 * volume keeps its copy; blocks keep the volume they were made on. Takes
 * the entry's lock.
 *
 * Returns: %TRUE, whatever the write on the new volume gave
 */
RECINDEX_API gboolean rec_indexer_add_storage (RecordingEntry *entry, const gchar *storage_id);

/**
 * rec_indexer_set_recording_stop_time:
 * @entry: the recording; must not be %NULL
 * @stop_time: the stop time, not earlier than the start time; must not be
 *   %NULL
 *
 * Stamps the recording's stop time (a later call replaces it), rewrites the
 * recording metafile and sends the FinishedRecording event. For a recording
 * the indexer deleted the call changes nothing and succeeds. Takes the
 * entry's lock.
 *
 * Returns: %TRUE when stored and written, or when the recording was
 *   deleted; %FALSE when the entry has no valid start time, @stop_time is
 *   earlier than it, or the metafile could not be written
 */
RECINDEX_API gboolean rec_indexer_set_recording_stop_time (RecordingEntry *entry,
                                                           const GTimeVal *stop_time);

/**
 * rec_indexer_get_start_stop_times:
 * @entry: the recording
 * @start_time: (out caller-allocates) (optional): the start time
 * @stop_time: (out caller-allocates) (optional): the stop time, the invalid
 *   time (both fields -1) while the recording runs
 *
 * Reads the recording's times. Takes the entry's lock.
 *
 * Returns: %TRUE when the recording has a valid start time and the times
 *   were copied out; %FALSE, with nothing written, otherwise. A %NULL
 *   @entry, or both pointers %NULL, logs a critical and gives %FALSE.
 */
RECINDEX_API gboolean rec_indexer_get_start_stop_times (RecordingEntry *entry, GTimeVal *start_time,
                                                        GTimeVal *stop_time);

/**
 * rec_indexer_get_recording_metafile_filename:
 * @entry: the recording; must not be %NULL
 *
 * The full path of the recording metafile: the volume's mount path, the
 * recording directory and "recording.xml".
 *
 * Returns: (transfer full) (nullable): a new path for g_free(); %NULL for a
 *   deleted recording, one without a valid start time, or a volume the
 *   volume manager does not list
 */
RECINDEX_API gchar *rec_indexer_get_recording_metafile_filename (RecordingEntry *entry);

/**
 * rec_indexer_stop_recording:
 * @entry: the recording; must not be %NULL
 *
 * Asks the recording's producer to stop: emits #RecordingEntry::stop_recording
 * with the reason "normal", on the caller's thread, with no lock of the
 * library held.
 */
RECINDEX_API void rec_indexer_stop_recording (RecordingEntry *entry);

/* Blocks. */
/**
 * rec_indexer_get_new_recording_block:
 * @entry: the recording; must not be %NULL
 * @start_time: (nullable): the block's start time, a valid time; %NULL logs
 *   a critical and gives %NULL
 *
 * Starts a new block (one media file) of the recording: makes its id from
 * @start_time, writes its block metafile (status Recording) in the block
 * directory of its start hour and sends the NewRecordingBlock event. The
 * producer then writes the media file at
 * rec_indexer_get_recording_block_filename() plus ".mkv". Takes the
 * entry's lock.
 *
 * Returns: (transfer full) (nullable): the new block id for g_free(); %NULL
 *   when @start_time is not a valid time
 */
RECINDEX_API gchar *rec_indexer_get_new_recording_block (RecordingEntry *entry,
                                                         const GTimeVal *start_time);

/**
 * rec_indexer_set_recording_block_stop_time:
 * @entry: the recording; must not be %NULL
 * @block_id: (nullable): a block of @entry; %NULL logs a critical and gives
 *   %FALSE
 * @stop_time: (nullable): the block's stop time, not earlier than its start
 *   time; %NULL logs a critical and gives %FALSE
 *
 * Completes a block: stores its stop time, rewrites its metafile (status
 * Complete), measures the space its media file and metafile take and sends
 * the FinishedRecordingBlock event. For a member of a recording group the
 * cached group entry learns the stop time too. For a recording the indexer
 * deleted the call changes nothing and succeeds. Takes the entry's lock,
 * then the block's.
 *
 * Returns: %TRUE when stored, or when the recording was deleted; %FALSE
 *   for an unknown block, a stop time before the block's start, or a failed
 *   metafile write (the stop time stays stored)
 */
RECINDEX_API gboolean rec_indexer_set_recording_block_stop_time (RecordingEntry *entry,
                                                                 const gchar *block_id,
                                                                 const GTimeVal *stop_time);

/**
 * rec_indexer_get_recording_block_times:
 * @entry: the recording; must not be %NULL
 * @block_id: (nullable): a block of @entry; %NULL logs a critical
 * @start_time: (out caller-allocates): the block's start time, or the
 *   invalid time; must not be %NULL
 * @stop_time: (out caller-allocates): the block's stop time, or the invalid
 *   time while it is recorded; must not be %NULL
 *
 * Reads a block's times. Takes the entry's lock.
 *
 * Returns: %TRUE when @entry holds the block and the times were copied out;
 *   %FALSE, with nothing written, otherwise
 */
RECINDEX_API gboolean rec_indexer_get_recording_block_times (RecordingEntry *entry,
                                                             const gchar *block_id,
                                                             GTimeVal *start_time,
                                                             GTimeVal *stop_time);

/**
 * rec_indexer_get_recording_block_filename:
 * @entry: the recording; must not be %NULL
 * @block_id: (nullable): a block of @entry; %NULL logs a critical
 *
 * The full path of the block's files without extension: mount path,
 * recording directory, block directory (`<date>_<hour>`) and block id. The
 * producer adds ".mkv" for the media file; the metafile is the same with
 * ".xml".
 *
 * Returns: (transfer full) (nullable): a new path for g_free(); %NULL when
 *   @entry does not hold the block (logged as a critical), the block has no
 *   start time, or its volume is not listed
 */
RECINDEX_API gchar *rec_indexer_get_recording_block_filename (RecordingEntry *entry,
                                                              const gchar *block_id);

/* Notifications. */

/**
 * RecIndexerStorageCallback:
 * @volume_manager: the process's volume manager
 * @storage_id: the volume the change is about; owned by the emission
 * @value: the new state: for the storage callbacks whether the volume now
 *   is available, exiting, read-only, removed, locked, full or writable;
 *   for the database callback whether the indexer's database on it is
 *   ready
 * @user_data: the data given when the callback was added
 *
 * A handler of one of the volume manager's storage or database signals.
 *
 * It runs on the event library's delivery thread (a status event) or on
 * the storage manager library's thread (changes held back while the
 * volume's set-up was pending), never in the default main context and
 * never with a lock of the library held: it may call back into the
 * library, and must be safe on those threads.
 */
typedef void (*RecIndexerStorageCallback) (VolumeManager *volume_manager, const gchar *storage_id,
                                           gboolean value, gpointer user_data);

/**
 * RecIndexerStopRecordingCallback:
 * @entry: the recording to stop
 * @reason: "normal" (rec_indexer_stop_recording()), "immediate" (the
 *   volume is going away, is full, locked or read-only, the indexer deleted
 *   the recording, or rec_indexer_stop_all_recordings()) or "error" (the
 *   volume failed); owned by the emission
 * @user_data: the data given when the callback was added
 *
 * A handler of #RecordingEntry::stop_recording: the producer stops
 * recording on @entry, sets its stop times and removes this handler, which
 * tells the library the volume is no longer used.
 *
 * It runs with no lock of the library held (it may remove itself or look
 * recordings up), on the thread that caused the stop: the caller's for
 * rec_indexer_stop_recording(), rec_indexer_stop_all_recordings() and
 * rec_indexer_recording_remove(); the event library's delivery thread for
 * storage loss and deletions (the storage manager library's thread for a
 * storage change held back while the volume's set-up was pending). Never
 * the default main context.
 */
typedef void (*RecIndexerStopRecordingCallback) (RecordingEntry *entry, const gchar *reason,
                                                 gpointer user_data);

/**
 * rec_indexer_add_storage_change_callback:
 * @handler: (scope forever): called when a volume became available (or usable
 *   again at a new mount path) or stopped being available; @value is whether it
 *   is available and not exiting
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's
 * #VolumeManager::availability_changed signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_change_callback (RecIndexerStorageCallback handler,
                                                             gpointer user_data);
/**
 * rec_indexer_add_storage_exiting_callback:
 * @handler: (scope forever): called when a volume is going away ("Exiting");
 *   @value is %TRUE
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::exiting_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_exiting_callback (RecIndexerStorageCallback handler,
                                                              gpointer user_data);
/**
 * rec_indexer_add_storage_readonly_callback:
 * @handler: (scope forever): called when a volume turned read-only or writable
 *   again; @value is whether it is read-only
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::readonly_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_readonly_callback (RecIndexerStorageCallback handler,
                                                               gpointer user_data);
/**
 * rec_indexer_add_storage_remove_callback:
 * @handler: (scope forever): called when a status event says a volume is
 *   removed; @value is whether it is removed
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::remove_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_remove_callback (RecIndexerStorageCallback handler,
                                                             gpointer user_data);
/**
 * rec_indexer_add_storage_lock_callback:
 * @handler: (scope forever): called when a volume was locked or unlocked;
 *   @value is whether it is locked
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::lock_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_lock_callback (RecIndexerStorageCallback handler,
                                                           gpointer user_data);
/**
 * rec_indexer_add_storage_full_callback:
 * @handler: (scope forever): called when a volume became full or has room
 *   again; @value is whether it is full
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::full_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_full_callback (RecIndexerStorageCallback handler,
                                                           gpointer user_data);
/**
 * rec_indexer_add_storage_writable_callback:
 * @handler: (scope forever): called when a volume may or may no longer be
 *   recorded on; @value is whether it is neither locked, full nor read-only
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::writable_changed
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_storage_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_add_storage_writable_callback (RecIndexerStorageCallback handler,
                                                               gpointer user_data);
/**
 * rec_indexer_database_availability_change_callback:
 * @handler: (scope forever): called when the indexer's database on a volume
 *   became ready or not; @value is whether it is ready
 * @user_data: (closure handler): passed to @handler
 *
 * Connects @handler to the volume manager's #VolumeManager::database_change
 * signal.
 * See #RecIndexerStorageCallback for the thread it runs on. Connecting is
 * safe from any thread.
 *
 * Returns: the handler id, for rec_indexer_remove_database_callback(); 0 before
 * rec_indexer_init()
 *   (logged as a critical)
 */
RECINDEX_API gulong rec_indexer_database_availability_change_callback (
    RecIndexerStorageCallback handler, gpointer user_data);
/**
 * rec_indexer_remove_storage_callback:
 * @handler_id: an id from one of the rec_indexer_add_storage_*_callback()
 *   functions
 *
 * Disconnects a storage handler from the volume manager. Once it returns,
 * the handler is not called again (an emission running on another thread
 * may still be inside it).
 */
RECINDEX_API void rec_indexer_remove_storage_callback (gulong handler_id);

/**
 * rec_indexer_remove_database_callback:
 * @handler_id: an id from rec_indexer_database_availability_change_callback()
 *
 * Disconnects a database handler from the volume manager (the same as
 * rec_indexer_remove_storage_callback(): either disconnects either id).
 */
RECINDEX_API void rec_indexer_remove_database_callback (gulong handler_id);

/**
 * rec_indexer_add_recording_entry_stop_recording_callback:
 * @entry: the recording; must not be %NULL
 * @handler: (scope notified) (closure user_data) (destroy destroy_notify):
 *   called when the recording must stop
 * @user_data: passed to @handler
 * @destroy_notify: (nullable): frees @user_data once the handler is
 *   disconnected or @entry finalized
 *
 * Connects @handler to @entry's #RecordingEntry::stop_recording signal.
 * The first handler of an entry marks its volume as used by a recording,
 * so that the volume is released only once the last handler is removed
 * (the producer stopped). Adding and removing handlers of one entry must
 * not run on two threads at once.
 *
 * Returns: the handler id, for
 *   rec_indexer_remove_recording_entry_stop_recording_callback()
 */
RECINDEX_API gulong rec_indexer_add_recording_entry_stop_recording_callback (
    RecordingEntry *entry, RecIndexerStopRecordingCallback handler, gpointer user_data,
    GClosureNotify destroy_notify);

/**
 * rec_indexer_remove_recording_entry_stop_recording_callback:
 * @entry: the recording the handler was added to; must not be %NULL
 * @handler_id: the id rec_indexer_add_recording_entry_stop_recording_callback()
 *   returned
 *
 * Disconnects the handler. Removing the entry's last handler tells the
 * library that the volume is no longer used by it: a volume that went away
 * meanwhile is released now, and entries of it nobody holds are dropped.
 * May be called from inside the handler itself.
 */
RECINDEX_API void rec_indexer_remove_recording_entry_stop_recording_callback (RecordingEntry *entry,
                                                                              gulong handler_id);

/* Lookup, iteration and queries. */

/**
 * rec_indexer_get_recording:
 * @recording_id: the recording id
 * @storage_id: (nullable): the volume to look on, or %NULL for any
 *
 * Finds a recording: in the library's cache, else by asking the indexer
 * database service (a synchronous D-Bus call on the caller's thread, with
 * the cache lock held). An entry built from the indexer's reply is cached.
 *
 * Returns: (transfer full) (nullable): the recording, to be released with
 *   g_object_unref(); %NULL when it is not found, the indexer request
 *   failed (logged at INFO), or its volume (@storage_id, or the recording's
 *   own when @storage_id is %NULL) is not usable
 */
RECINDEX_API RecordingEntry *rec_indexer_get_recording (const gchar *recording_id,
                                                        const gchar *storage_id);

/**
 * rec_indexer_get_recording_group:
 * @group_id: the recording group's id
 * @storage_id: (nullable): the volume to look on, or %NULL for any
 *
 * Finds a recording group, as rec_indexer_get_recording() finds a
 * recording. The group entry gathers the blocks of its member recordings
 * for block iteration and time-range conversion.
 *
 * Returns: (transfer full) (nullable): the group entry, to be released with
 *   g_object_unref(); %NULL when not found or not on a usable volume
 */
RECINDEX_API RecordingEntry *rec_indexer_get_recording_group (const gchar *group_id,
                                                              const gchar *storage_id);

/**
 * rec_indexer_stop_all_recordings:
 *
 * Emits #RecordingEntry::stop_recording with "immediate" on every cached
 * recording, on the caller's thread, after the cache lock was released.
 */
RECINDEX_API void rec_indexer_stop_all_recordings (void);

/**
 * rec_indexer_recording_remove:
 * @recording_id: the recording to remove
 * @error: return location for a #GError, or %NULL
 *
 * Removes a recording: a cached entry is marked deleted, stopped
 * (#RecordingEntry::stop_recording with "immediate", after the cache lock
 * was released) and dropped, then the indexer database service is asked to
 * remove it (a synchronous D-Bus call on the caller's thread). The local
 * drop stays even when the service fails.
 *
 * Returns: %TRUE when the service removed the recording; %FALSE with
 *   @error set otherwise: #RECORDING_ENTRY_CACHE_ERROR for a %NULL
 *   @recording_id, the D-Bus error of a failed request
 */
RECINDEX_API gboolean rec_indexer_recording_remove (const gchar *recording_id, GError **error);

/**
 * rec_indexer_get_recording_estimated_size_by_range:
 * @storage_id: the volume
 * @recording_id: the recording
 * @start_time: the start of the range (UTC), a valid time
 * @stop_time: the end of the range (UTC), a valid time
 * @size: (out): the estimated size in bytes, -1 on failure
 *
 * Asks the indexer database service how many bytes the recording's blocks
 * in the range take (a synchronous D-Bus call on the caller's thread).
 *
 * Returns: %TRUE with @size set; %FALSE with @size -1 when the request
 *   failed (logged at INFO with the recording and storage ids), the reply
 *   held no size or a time is invalid (logged as a warning), or an argument
 *   is %NULL (logged as a critical)
 */
RECINDEX_API gboolean rec_indexer_get_recording_estimated_size_by_range (const gchar *storage_id,
                                                                         const gchar *recording_id,
                                                                         const GTimeVal *start_time,
                                                                         const GTimeVal *stop_time,
                                                                         gint64 *size);

/* The two facade forms of the group range conversions are left out of the
 * introspection data: without their family prefix they would take the
 * names of the methods they wrap, which bindings call instead
 * (RecordingEntry.convert_range_from_utc, .convert_range_to_utc). */
#ifndef __GI_SCANNER__
/**
 * rec_indexer_recording_entry_convert_range_from_utc: (skip)
 * @entry: a recording group entry (rec_indexer_get_recording_group())
 * @from: the start of the range (UTC)
 * @to: the end of the range (UTC)
 * @relative_from: (out caller-allocates): the start on the group's relative
 *   time line (a duration from the group's start)
 * @relative_to: (out caller-allocates): the end on the relative time line
 * @error: return location for a #GError, or %NULL
 *
 * Converts a UTC range to the group's relative time line, as
 * recording_entry_convert_range_from_utc() does.
 *
 * Returns: %TRUE with the relative range; %FALSE with @error set
 */
RECINDEX_API gboolean rec_indexer_recording_entry_convert_range_from_utc (
    RecordingEntry *entry, GTimeVal from, GTimeVal to, GTimeVal *relative_from,
    GTimeVal *relative_to, GError **error);

/**
 * rec_indexer_recording_entry_convert_range_to_utc: (skip)
 * @entry: a recording group entry
 * @relative_from: the start on the group's relative time line
 * @relative_to: the end on the relative time line
 * @from: (out caller-allocates): the start in UTC
 * @to: (out caller-allocates): the end in UTC
 * @error: return location for a #GError, or %NULL
 *
 * Converts a range of the group's relative time line to UTC, as
 * recording_entry_convert_range_to_utc() does.
 *
 * Returns: %TRUE with the UTC range; %FALSE with @error set
 */
RECINDEX_API gboolean rec_indexer_recording_entry_convert_range_to_utc (
    RecordingEntry *entry, GTimeVal relative_from, GTimeVal relative_to, GTimeVal *from,
    GTimeVal *to, GError **error);
#endif /* __GI_SCANNER__ */

/* The iterator is an opaque structure of the entry, not a registered
 * type: the introspection data passes it as a plain pointer (type gpointer)
 * so that bindings can walk a recording through these functions. */

/**
 * rec_indexer_recording_block_iter_new_by_absolute_time:
 * @entry: the recording or recording group
 * @start_time: (nullable): the time to start at (UTC); %NULL logs a
 *   critical and gives %NULL
 *
 * Opens a block iterator at the block that holds @start_time (a time before
 * the recording's start counts as its start), as
 * recording_entry_block_iter_new_absolute() does.
 *
 * Returns: (transfer full) (nullable) (type gpointer): the iterator, to be freed with
 *   rec_indexer_recording_block_iter_free() on the same entry; it stands on
 *   no block when none holds the time
 */
RECINDEX_API RecordingEntryBlockIter *
rec_indexer_recording_block_iter_new_by_absolute_time (RecordingEntry *entry,
                                                       const GTimeVal *start_time);

/**
 * rec_indexer_recording_block_iter_new_by_relative_time:
 * @entry: the recording or recording group
 * @offset: the time to start at, in microseconds after the recording's
 *   start time
 *
 * Opens a block iterator @offset microseconds into the recording, as
 * recording_entry_block_iter_new_relative() does.
 *
 * Returns: (transfer full) (nullable) (type gpointer): the iterator, to be freed with
 *   rec_indexer_recording_block_iter_free() on the same entry
 */
RECINDEX_API RecordingEntryBlockIter *
rec_indexer_recording_block_iter_new_by_relative_time (RecordingEntry *entry, gint64 offset);

/**
 * rec_indexer_recording_block_iter_free:
 * @entry: the entry the iterator was made on, still alive
 * @iter: (nullable) (type gpointer): the iterator, freed here; %NULL does nothing
 *
 * Frees a block iterator.
 */
RECINDEX_API void rec_indexer_recording_block_iter_free (RecordingEntry *entry,
                                                         RecordingEntryBlockIter *iter);

/**
 * rec_indexer_recording_block_iter_block_id:
 * @entry: the entry the iterator was made on
 * @iter: (type gpointer): the iterator
 * @offset: (out): in microseconds, where the requested time lies in the
 *   block (0 after every step); for a recording group it may be negative
 *   when the time fell into a gap before the block
 *
 * The block the iterator stands on.
 *
 * Returns: (transfer full) (nullable): its block id for g_free(); %NULL,
 *   with @offset untouched, when the iterator stands on no block
 */
RECINDEX_API gchar *rec_indexer_recording_block_iter_block_id (RecordingEntry *entry,
                                                               RecordingEntryBlockIter *iter,
                                                               gint *offset);

/**
 * rec_indexer_recording_block_iter_next:
 * @entry: the entry the iterator was made on
 * @iter: (type gpointer): the iterator
 *
 * Steps to the following block, loading blocks from the indexer database
 * service as needed (synchronous D-Bus calls with the entry's lock held).
 *
 * Returns: %TRUE when the iterator now stands on no block or on the last
 *   block known so far; %FALSE otherwise
 */
RECINDEX_API gboolean rec_indexer_recording_block_iter_next (RecordingEntry *entry,
                                                             RecordingEntryBlockIter *iter);

/**
 * rec_indexer_recording_block_iter_is_last:
 * @entry: the entry the iterator was made on
 * @iter: (type gpointer): the iterator
 *
 * Whether any block follows the current one; may ask the indexer database
 * service.
 *
 * Returns: %TRUE when no block follows (or the iterator stands on none)
 */
RECINDEX_API gboolean rec_indexer_recording_block_iter_is_last (RecordingEntry *entry,
                                                                RecordingEntryBlockIter *iter);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
