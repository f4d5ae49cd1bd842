/* recindex: the recording producer's interface.
 *
 * Call rec_indexer_init() once before anything else and
 * rec_indexer_cleanup() once after the last call. Strings returned are new
 * copies for g_free(); RecordingEntry objects returned carry one reference
 * for g_object_unref().
 */
#pragma once

#include <glib.h>
#include <glib-object.h>

#include "recindex_export.h"
#include "rec_indexer_identifiers.h"
#include "rec_indexer_storage.h"
#include "rec_indexer_time.h"
#include "recording_entry.h"
#include "volume_manager.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Lifecycle. A device build whose storage manager library takes
 * initialisation arguments passes them through this declaration. */
RECINDEX_API gboolean rec_indexer_init (void);
RECINDEX_API gboolean rec_indexer_cleanup (void);

/* Recordings. */
/* Returns: (transfer full): a recording id for the current time. */
RECINDEX_API gchar *rec_indexer_get_new_recording_id (void);
/* Returns: (transfer full) (nullable): the new recording, its first
 * metafile written. */
RECINDEX_API RecordingEntry *rec_indexer_new_recording_with_group (const gchar *group_id,
                                                                   const gchar *recording_id,
                                                                   const gchar *storage_id,
                                                                   const GTimeVal *start_time);
RECINDEX_API RecordingEntry *rec_indexer_new_recording (const gchar *recording_id,
                                                        const gchar *storage_id,
                                                        const GTimeVal *start_time);
RECINDEX_API gboolean rec_indexer_add_source (RecordingEntry *entry, const gchar *source);
RECINDEX_API gboolean rec_indexer_add_trigger_data (RecordingEntry *entry,
                                                    const gchar *trigger_name,
                                                    const gchar *trigger,
                                                    const gchar *trigger_type);
RECINDEX_API gboolean rec_indexer_add_video_stream_properties (RecordingEntry *entry,
                                                               const gchar *encoding,
                                                               gint width, gint height,
                                                               guint framerate_num,
                                                               guint framerate_den);
RECINDEX_API gboolean rec_indexer_add_audio_stream_properties (RecordingEntry *entry,
                                                               const gchar *encoding,
                                                               gint bitrate, gint samplerate);
RECINDEX_API gboolean rec_indexer_add_storage (RecordingEntry *entry, const gchar *storage_id);
RECINDEX_API gboolean rec_indexer_set_recording_stop_time (RecordingEntry *entry,
                                                           const GTimeVal *stop_time);
RECINDEX_API gboolean rec_indexer_get_start_stop_times (RecordingEntry *entry,
                                                        GTimeVal *start_time,
                                                        GTimeVal *stop_time);
/* Returns: (transfer full) (nullable): full path of the recording metafile. */
RECINDEX_API gchar *rec_indexer_get_recording_metafile_filename (RecordingEntry *entry);
/* Emits "stop_recording" with "normal". */
RECINDEX_API void rec_indexer_stop_recording (RecordingEntry *entry);

/* Blocks. */
/* Returns: (transfer full) (nullable): the new block id. */
RECINDEX_API gchar *rec_indexer_get_new_recording_block (RecordingEntry *entry,
                                                         const GTimeVal *start_time);
RECINDEX_API gboolean rec_indexer_set_recording_block_stop_time (RecordingEntry *entry,
                                                                 const gchar *block_id,
                                                                 const GTimeVal *stop_time);
RECINDEX_API gboolean rec_indexer_get_recording_block_times (RecordingEntry *entry,
                                                             const gchar *block_id,
                                                             GTimeVal *start_time,
                                                             GTimeVal *stop_time);
/* Returns: (transfer full) (nullable): full path of the block's files
 * without extension; the caller adds ".mkv". */
RECINDEX_API gchar *rec_indexer_get_recording_block_filename (RecordingEntry *entry,
                                                              const gchar *block_id);

/* Notifications. */
typedef void (*RecIndexerStorageCallback) (VolumeManager *volume_manager,
                                           const gchar *storage_id,
                                           gboolean value,
                                           gpointer user_data);
typedef void (*RecIndexerStopRecordingCallback) (RecordingEntry *entry,
                                                 const gchar *reason,
                                                 gpointer user_data);

RECINDEX_API gulong rec_indexer_add_storage_change_callback (RecIndexerStorageCallback handler,
                                                             gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_exiting_callback (RecIndexerStorageCallback handler,
                                                              gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_readonly_callback (RecIndexerStorageCallback handler,
                                                               gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_remove_callback (RecIndexerStorageCallback handler,
                                                             gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_lock_callback (RecIndexerStorageCallback handler,
                                                           gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_full_callback (RecIndexerStorageCallback handler,
                                                           gpointer user_data);
RECINDEX_API gulong rec_indexer_add_storage_writable_callback (RecIndexerStorageCallback handler,
                                                               gpointer user_data);
RECINDEX_API gulong rec_indexer_database_availability_change_callback (RecIndexerStorageCallback handler,
                                                                       gpointer user_data);
RECINDEX_API void rec_indexer_remove_storage_callback (gulong handler_id);
RECINDEX_API void rec_indexer_remove_database_callback (gulong handler_id);
RECINDEX_API gulong rec_indexer_add_recording_entry_stop_recording_callback (RecordingEntry *entry,
                                                                             RecIndexerStopRecordingCallback handler,
                                                                             gpointer user_data,
                                                                             GClosureNotify destroy_notify);
RECINDEX_API void rec_indexer_remove_recording_entry_stop_recording_callback (RecordingEntry *entry,
                                                                              gulong handler_id);

/* Lookup, iteration and queries. */
/* Returns: (transfer full) (nullable). */
RECINDEX_API RecordingEntry *rec_indexer_get_recording (const gchar *recording_id,
                                                        const gchar *storage_id);
/* Returns: (transfer full) (nullable). */
RECINDEX_API RecordingEntry *rec_indexer_get_recording_group (const gchar *group_id,
                                                              const gchar *storage_id);
RECINDEX_API void rec_indexer_stop_all_recordings (void);
RECINDEX_API gboolean rec_indexer_recording_remove (const gchar *recording_id, GError **error);
RECINDEX_API gboolean rec_indexer_get_recording_estimated_size_by_range (const gchar *storage_id,
                                                                        const gchar *recording_id,
                                                                        const GTimeVal *start_time,
                                                                        const GTimeVal *stop_time,
                                                                        gint64 *size);
RECINDEX_API gboolean rec_indexer_recording_entry_convert_range_from_utc (RecordingEntry *entry,
                                                                         GTimeVal from,
                                                                         GTimeVal to,
                                                                         GTimeVal *relative_from,
                                                                         GTimeVal *relative_to,
                                                                         GError **error);
RECINDEX_API gboolean rec_indexer_recording_entry_convert_range_to_utc (RecordingEntry *entry,
                                                                       GTimeVal relative_from,
                                                                       GTimeVal relative_to,
                                                                       GTimeVal *from,
                                                                       GTimeVal *to,
                                                                       GError **error);
RECINDEX_API RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_absolute_time (RecordingEntry *entry,
                                                                                             const GTimeVal *start_time);
RECINDEX_API RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_relative_time (RecordingEntry *entry,
                                                                                             gint64 offset);
RECINDEX_API void rec_indexer_recording_block_iter_free (RecordingEntry *entry,
                                                         RecordingEntryBlockIter *iter);
RECINDEX_API gchar *rec_indexer_recording_block_iter_block_id (RecordingEntry *entry,
                                                               RecordingEntryBlockIter *iter,
                                                               gint *offset);
RECINDEX_API gboolean rec_indexer_recording_block_iter_next (RecordingEntry *entry,
                                                             RecordingEntryBlockIter *iter);
RECINDEX_API gboolean rec_indexer_recording_block_iter_is_last (RecordingEntry *entry,
                                                                RecordingEntryBlockIter *iter);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
