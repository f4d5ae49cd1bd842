/* RecordingBlockEntry: one block of a recording (a Matroska file and its
 * metafile). A block always belongs to one RecordingEntry and holds no
 * reference to it. */
#pragma once

#include <glib.h>
#include <glib-object.h>

#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

typedef struct _RecordingBlockEntry RecordingBlockEntry;
typedef struct _RecordingBlockEntryClass RecordingBlockEntryClass;

#define TYPE_RECORDING_BLOCK_ENTRY (recording_block_entry_get_type ())
#define RECORDING_BLOCK_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_BLOCK_ENTRY, RecordingBlockEntry))
#define IS_RECORDING_BLOCK_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_BLOCK_ENTRY))

RECINDEX_API GType recording_block_entry_get_type (void);

/* Returns: (transfer full) (nullable): a new block of @recording with an id
 * made from @start_time; its own start time stays invalid until set. */
RECINDEX_API RecordingBlockEntry *recording_block_entry_new (RecordingEntry *recording,
                                                             const GTimeVal *start_time);
RECINDEX_API gboolean recording_block_entry_set_start_time (RecordingBlockEntry *block,
                                                            const GTimeVal *start_time);
RECINDEX_API gboolean recording_block_entry_set_stop_time (RecordingBlockEntry *block,
                                                           const GTimeVal *stop_time,
                                                           gboolean time_only);
/* Returns: (transfer none): the block id, owned by @block. */
RECINDEX_API const gchar *recording_block_entry_get_filename (RecordingBlockEntry *block);
/* Returns: (transfer full): the block metafile text; the caller holds the
 * block's lock. */
RECINDEX_API gchar *recording_block_entry_metafile_text_locked (RecordingBlockEntry *block,
                                                                gsize *length);

RECINDEX_API gint recording_block_start_time_data_compare_func (const GTimeVal *a,
                                                                const GTimeVal *b,
                                                                gpointer data);
RECINDEX_API gint recording_block_start_time_compare_func (RecordingBlockEntry *a,
                                                           RecordingBlockEntry *b);
RECINDEX_API gboolean recording_block_is_next_block (RecordingBlockEntry *a,
                                                     RecordingBlockEntry *b);
RECINDEX_API void recording_block_debug (RecordingBlockEntry *block);

RECINDEX_API void recording_block_entry_send_event_new_recording_block (RecordingBlockEntry *block);
RECINDEX_API void recording_block_entry_send_event_finished_recording_block (RecordingBlockEntry *block);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingBlockEntry, g_object_unref)

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
