/* RecordingEntry: one recording, or one recording group, in memory.
 *
 * Every operation takes the entry's lock unless its name ends in _locked,
 * whose caller holds it. Strings returned are new copies for g_free()
 * unless documented as owned by the entry.
 */
#pragma once

#include <glib.h>
#include <glib-object.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

typedef struct _RecordingEntry RecordingEntry;
typedef struct _RecordingEntryClass RecordingEntryClass;
typedef struct _RecordingEntryBlockIter RecordingEntryBlockIter;

#define TYPE_RECORDING_ENTRY (recording_entry_get_type ())
#define RECORDING_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_ENTRY, RecordingEntry))
#define IS_RECORDING_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_ENTRY))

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
RECINDEX_API GType recording_entry_get_type (void);

/* Returns: (transfer full) (nullable): a new entry; @recording_id NULL
 * derives one from @start_time. NULL when @recording_id is not a single
 * path component. No metafile is written. */
RECINDEX_API RecordingEntry *recording_entry_new (const gchar *recording_id,
                                                  const gchar *storage_id,
                                                  const GTimeVal *start_time);

RECINDEX_API gboolean recording_entry_set_recording_start_time (RecordingEntry *entry,
                                                                const GTimeVal *start_time);
RECINDEX_API gboolean recording_entry_set_recording_stop_time (RecordingEntry *entry,
                                                               const GTimeVal *stop_time);
RECINDEX_API gboolean recording_entry_get_start_stop_times (RecordingEntry *self,
                                                            GTimeVal *start_time,
                                                            GTimeVal *stop_time);
/* Returns: (transfer none) (nullable): owned by @entry, valid until the
 * entry's storage changes, a group block lookup replaces it, or the entry
 * is finalized. */
RECINDEX_API const gchar *recording_entry_get_base_path (RecordingEntry *entry);
/* Returns: (transfer full) (nullable): "<base path>/recording.xml". */
RECINDEX_API gchar *recording_entry_get_metafile_filename (RecordingEntry *entry);

RECINDEX_API gboolean recording_entry_add_to_recording_group (RecordingEntry *entry,
                                                              const gchar *group_id);
RECINDEX_API gboolean recording_entry_add_source (RecordingEntry *entry, const gchar *source);
RECINDEX_API gboolean recording_entry_add_trigger_data (RecordingEntry *entry,
                                                        const gchar *trigger_name,
                                                        const gchar *trigger,
                                                        const gchar *trigger_type);
RECINDEX_API gboolean recording_entry_add_video_stream_properties (RecordingEntry *entry,
                                                                   const gchar *encoding,
                                                                   gint32 width,
                                                                   gint32 height,
                                                                   guint32 framerate_num,
                                                                   guint32 framerate_den);
RECINDEX_API gboolean recording_entry_add_audio_stream_properties (RecordingEntry *entry,
                                                                   const gchar *encoding,
                                                                   gint32 bitrate,
                                                                   gint32 samplerate);
RECINDEX_API gboolean recording_entry_add_storage (RecordingEntry *entry,
                                                   const gchar *storage_id);
RECINDEX_API void recording_entry_set_deleted (RecordingEntry *entry);
RECINDEX_API gboolean recording_entry_is_recording_group (RecordingEntry *entry);
RECINDEX_API void recording_entry_debug (RecordingEntry *entry, const gchar *caller);

/* The recording metafile; the caller holds the entry's lock. */
RECINDEX_API gboolean recording_entry_write_metafile_locked (RecordingEntry *entry);

/* Recording events (each takes the entry's lock). */
RECINDEX_API void recording_entry_send_event_create_recording (RecordingEntry *entry);
RECINDEX_API void recording_entry_send_event_started_recording (RecordingEntry *entry);
RECINDEX_API void recording_entry_send_event_add_recording_stream_video (RecordingEntry *entry);
RECINDEX_API void recording_entry_send_event_add_recording_stream_audio (RecordingEntry *entry);
RECINDEX_API void recording_entry_send_event_finished_recording (RecordingEntry *entry);

/* Block registry. */

/* Returns: (transfer full) (nullable): the new block id. */
RECINDEX_API gchar *recording_entry_get_new_block (RecordingEntry *entry,
                                                   const GTimeVal *start_time);
RECINDEX_API gboolean recording_entry_set_block_start_time (RecordingEntry *self,
                                                            const gchar *block_id,
                                                            const GTimeVal *start_time);
RECINDEX_API gboolean recording_entry_set_block_stop_time (RecordingEntry *self,
                                                           const gchar *block_id,
                                                           const GTimeVal *stop_time,
                                                           gboolean time_only);
RECINDEX_API gboolean recording_entry_get_recording_block_times (RecordingEntry *self,
                                                                 const gchar *block_id,
                                                                 GTimeVal *start_time,
                                                                 GTimeVal *stop_time);
/* Returns: (transfer full) (nullable): "<block dir>/<block id>", relative to
 * the recording directory; @storage_id receives a new copy of the block's
 * storage id (free with g_free()). */
RECINDEX_API gchar *recording_entry_get_block_filename (RecordingEntry *entry,
                                                        const gchar *block_id,
                                                        gchar **storage_id);
RECINDEX_API void recording_entry_new_block_full_locked (RecordingEntry *entry,
                                                         const gchar *recording_id,
                                                         const gchar *recording_path,
                                                         const gchar *block_id,
                                                         const gchar *storage_id,
                                                         const gchar *block_path,
                                                         const GTimeVal *start_time,
                                                         const GTimeVal *stop_time);
RECINDEX_API gboolean recording_entry_remove_block (RecordingEntry *entry,
                                                    const gchar *block_id);
RECINDEX_API gboolean recording_entry_remove_block_locked (RecordingEntry *entry,
                                                           const gchar *block_id,
                                                           gboolean signal);
RECINDEX_API void recording_entry_purge_cache (RecordingEntry *entry);

/* Block iterator: owned by the caller, freed with
 * recording_entry_block_iter_free() on the same, still alive, entry. */
RECINDEX_API RecordingEntryBlockIter *recording_entry_block_iter_new_absolute (RecordingEntry *entry,
                                                                               const GTimeVal *start_time);
RECINDEX_API RecordingEntryBlockIter *recording_entry_block_iter_new_relative (RecordingEntry *entry,
                                                                               gint64 offset);
/* Returns: (transfer full) (nullable): the id of the current block. */
RECINDEX_API gchar *recording_entry_block_iter_get_block_id (RecordingEntry *entry,
                                                             RecordingEntryBlockIter *iter,
                                                             gint *offset);
RECINDEX_API gboolean recording_entry_block_iter_next (RecordingEntry *entry,
                                                       RecordingEntryBlockIter *iter);
RECINDEX_API gboolean recording_entry_block_iter_is_last (RecordingEntry *entry,
                                                          RecordingEntryBlockIter *iter);
RECINDEX_API void recording_entry_block_iter_free (RecordingEntry *entry,
                                                   RecordingEntryBlockIter *iter);

/* Time-range conversion of recording groups. */
#define RECORDING_ENTRY_ERROR (recording_entry_error_quark ())
typedef enum {
  RECORDING_ENTRY_ERROR_INVALID_TIME = 1,
  RECORDING_ENTRY_ERROR_RANGE = 2,
  RECORDING_ENTRY_ERROR_REMOVED_DATA = 3,
  RECORDING_ENTRY_ERROR_INDEXER = 4,
  RECORDING_ENTRY_ERROR_NOT_GROUP = 5,
} RecordingEntryError;

/* The quark of "RecordingEntry error". */
RECINDEX_API GQuark recording_entry_error_quark (void);
RECINDEX_API gboolean recording_entry_convert_range_from_utc (RecordingEntry *entry,
                                                              GTimeVal from, GTimeVal to,
                                                              GTimeVal *relative_from,
                                                              GTimeVal *relative_to,
                                                              GError **error);
RECINDEX_API gboolean recording_entry_convert_range_to_utc (RecordingEntry *entry,
                                                            GTimeVal relative_from,
                                                            GTimeVal relative_to,
                                                            GTimeVal *from, GTimeVal *to,
                                                            GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingEntry, g_object_unref)

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
