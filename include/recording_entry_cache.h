/* RecordingEntryCache: the live RecordingEntry objects of the process.
 *
 * Lookups that miss ask the indexer database service; entries that nobody
 * else holds are dropped by a removal thread after two passes; deletions
 * announced by the indexer and storage loss stop and drop recordings.
 */
#pragma once

#include <glib.h>
#include <glib-object.h>

#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS

typedef struct _RecordingEntryCache RecordingEntryCache;
typedef struct _RecordingEntryCacheClass RecordingEntryCacheClass;

#define TYPE_RECORDING_ENTRY_CACHE (recording_entry_cache_get_type ())
#define RECORDING_ENTRY_CACHE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_ENTRY_CACHE, RecordingEntryCache))
#define IS_RECORDING_ENTRY_CACHE(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_ENTRY_CACHE))

/* The quark of "RecordingEntryCacheError". */
#define RECORDING_ENTRY_CACHE_ERROR (recording_entry_cache_error_quark ())

RECINDEX_API GType recording_entry_cache_get_type (void);
RECINDEX_API GQuark recording_entry_cache_error_quark (void);

RECINDEX_API void recording_entry_cache_insert (RecordingEntryCache *cache,
                                                RecordingEntry *entry);
RECINDEX_API void recording_entry_cache_remove (RecordingEntryCache *cache,
                                                RecordingEntry *entry);
/* Returns: (transfer full) (nullable). */
RECINDEX_API RecordingEntry *recording_entry_cache_get (RecordingEntryCache *cache,
                                                        const gchar *recording_id,
                                                        const gchar *storage_id);
/* Returns: (transfer full) (nullable). */
RECINDEX_API RecordingEntry *recording_entry_cache_get_recording_group (RecordingEntryCache *cache,
                                                                        const gchar *group_id,
                                                                        const gchar *storage_id,
                                                                        gboolean fetch);
/* The same with the cache lock held by the caller. */
RECINDEX_API RecordingEntry *recording_entry_cache_get_locked (RecordingEntryCache *cache,
                                                               const gchar *recording_id,
                                                               const gchar *storage_id,
                                                               gboolean fetch);
RECINDEX_API RecordingEntry *recording_entry_cache_get_recording_group_locked (RecordingEntryCache *cache,
                                                                               const gchar *group_id,
                                                                               const gchar *storage_id,
                                                                               gboolean fetch);

RECINDEX_API void recording_entry_cache_stop_all_recordings (RecordingEntryCache *cache);
RECINDEX_API gboolean recording_entry_cache_recording_remove (RecordingEntryCache *cache,
                                                              const gchar *recording_id,
                                                              GError **error);
RECINDEX_API void recording_entry_cache_trigger_remove (RecordingEntryCache *cache);
RECINDEX_API void recording_entry_cache_recording_entry_used (RecordingEntryCache *cache,
                                                              RecordingEntry *entry);
RECINDEX_API void recording_entry_cache_recording_entry_unused (RecordingEntryCache *cache,
                                                                RecordingEntry *entry);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingEntryCache, g_object_unref)

G_END_DECLS
