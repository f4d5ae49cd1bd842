/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RecordingEntryCache: the live RecordingEntry objects of the process.
 *
 * Lookups that miss ask the indexer database service; entries that nobody
 * else holds are dropped by a removal thread after two passes; deletions
 * announced by the indexer and storage loss stop and drop recordings.
 */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS

/**
 * RecordingEntryCache:
 *
 * The live #RecordingEntry objects of the process, one per recording id
 * (and one per recording group id). Lookups that miss ask the indexer
 * database service, with the cache lock held, so misses are served one at
 * a time. The cache holds a toggle reference on each entry; an entry that
 * nobody else holds any more is dropped by the removal thread after two
 * passes. The passes are triggered by a 5-second timer in GLib's default
 * main context, which the host must run (see "Using the library"). The
 * cache also applies the indexer's deletion events and tells producers to
 * stop (#RecordingEntry::stop_recording) when their volume goes away.
 *
 * Lock order: the cache's lock, then an entry's lock, then the volume
 * manager's lock. Signals to producers are emitted after the cache lock
 * was released. rec_indexer_init() makes the one cache of the process; the
 * rec_indexer_ functions are the producer's way to it.
 */
typedef struct _RecordingEntryCache RecordingEntryCache;

/**
 * RecordingEntryCacheClass:
 *
 * The class of #RecordingEntryCache. Opaque.
 */
typedef struct _RecordingEntryCacheClass RecordingEntryCacheClass;

/**
 * TYPE_RECORDING_ENTRY_CACHE:
 *
 * The #GType of #RecordingEntryCache.
 */
#define TYPE_RECORDING_ENTRY_CACHE (recording_entry_cache_get_type ())

/**
 * RECORDING_ENTRY_CACHE:
 * @obj: an object
 *
 * Casts @obj to #RecordingEntryCache, with a checked cast.
 */
#define RECORDING_ENTRY_CACHE(obj)                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), TYPE_RECORDING_ENTRY_CACHE, RecordingEntryCache))

/**
 * IS_RECORDING_ENTRY_CACHE:
 * @obj: an object
 *
 * Whether @obj is a #RecordingEntryCache.
 */
#define IS_RECORDING_ENTRY_CACHE(obj)                                                              \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), TYPE_RECORDING_ENTRY_CACHE))

/**
 * RECORDING_ENTRY_CACHE_ERROR:
 *
 * The error domain of recording_entry_cache_recording_remove()
 * ("RecordingEntryCacheError"); its one code is 0.
 */
#define RECORDING_ENTRY_CACHE_ERROR (recording_entry_cache_error_quark ())

/**
 * recording_entry_cache_get_type:
 *
 * Registers #RecordingEntryCache once.
 *
 * Returns: the type
 */
RECINDEX_API GType recording_entry_cache_get_type (void);

/**
 * recording_entry_cache_error_quark:
 *
 * The error domain of recording removal, #RECORDING_ENTRY_CACHE_ERROR.
 *
 * Returns: the quark of "RecordingEntryCacheError"
 */
RECINDEX_API GQuark recording_entry_cache_error_quark (void);

/**
 * recording_entry_cache_insert:
 * @cache: the cache
 * @entry: the entry; kept under its recording id, or under its group id
 *   for a group entry
 *
 * Keeps @entry (a toggle reference). Takes the cache lock.
 */
RECINDEX_API void recording_entry_cache_insert (RecordingEntryCache *cache, RecordingEntry *entry);

/**
 * recording_entry_cache_remove:
 * @cache: the cache
 * @entry: the entry
 *
 * Drops the recording kept under @entry's recording id (group entries
 * stay). Takes the cache lock.
 */
RECINDEX_API void recording_entry_cache_remove (RecordingEntryCache *cache, RecordingEntry *entry);

/**
 * recording_entry_cache_get:
 * @cache: the cache
 * @recording_id: (nullable): the recording id; %NULL logs a critical and
 *   gives %NULL
 * @storage_id: (nullable): the volume to ask the indexer about, or %NULL
 *
 * Finds a recording in the cache, else asks the indexer database service
 * and keeps the entry built from its reply. Takes the cache lock (held
 * across the D-Bus request).
 *
 * Returns: (transfer full) (nullable): the entry, with a reference for the
 *   caller; %NULL when not found or the request failed (logged at INFO)
 */
RECINDEX_API RecordingEntry *recording_entry_cache_get (RecordingEntryCache *cache,
                                                        const gchar *recording_id,
                                                        const gchar *storage_id);

/**
 * recording_entry_cache_get_recording_group:
 * @cache: the cache
 * @group_id: (nullable): the group id; %NULL logs a critical and gives %NULL
 * @storage_id: (nullable): the volume to ask the indexer about, or %NULL
 * @fetch: %TRUE to ask the indexer database service on a miss
 *
 * Finds a recording group entry. Takes the cache lock.
 *
 * Returns: (transfer full) (nullable): the group entry, with a reference
 *   for the caller, or %NULL
 */
RECINDEX_API RecordingEntry *recording_entry_cache_get_recording_group (RecordingEntryCache *cache,
                                                                        const gchar *group_id,
                                                                        const gchar *storage_id,
                                                                        gboolean fetch);

/**
 * recording_entry_cache_get_locked:
 * @cache: the cache, whose lock the caller holds
 * @recording_id: (nullable): the recording id; %NULL logs a critical
 * @storage_id: (nullable): the volume to ask about, or %NULL
 * @fetch: %TRUE to ask the indexer database service on a miss
 *
 * recording_entry_cache_get() with the cache lock held by the caller.
 *
 * Returns: (transfer full) (nullable): the entry, or %NULL
 */
RECINDEX_API RecordingEntry *recording_entry_cache_get_locked (RecordingEntryCache *cache,
                                                               const gchar *recording_id,
                                                               const gchar *storage_id,
                                                               gboolean fetch);

/**
 * recording_entry_cache_get_recording_group_locked:
 * @cache: the cache, whose lock the caller holds
 * @group_id: (nullable): the group id; %NULL logs a critical
 * @storage_id: (nullable): the volume to ask about, or %NULL
 * @fetch: %TRUE to ask the indexer database service on a miss
 *
 * recording_entry_cache_get_recording_group() with the cache lock held by
 * the caller.
 *
 * Returns: (transfer full) (nullable): the group entry, or %NULL
 */
RECINDEX_API RecordingEntry *
recording_entry_cache_get_recording_group_locked (RecordingEntryCache *cache, const gchar *group_id,
                                                  const gchar *storage_id, gboolean fetch);

/**
 * recording_entry_cache_stop_all_recordings:
 * @cache: the cache
 *
 * Emits #RecordingEntry::stop_recording with "immediate" on every cached
 * recording, on the caller's thread, after the cache lock was released.
 */
RECINDEX_API void recording_entry_cache_stop_all_recordings (RecordingEntryCache *cache);

/**
 * recording_entry_cache_recording_remove:
 * @cache: the cache
 * @recording_id: (nullable): the recording
 * @error: return location for a #GError, or %NULL
 *
 * See rec_indexer_recording_remove().
 *
 * Returns: %TRUE when the indexer database service removed the recording
 */
RECINDEX_API gboolean recording_entry_cache_recording_remove (RecordingEntryCache *cache,
                                                              const gchar *recording_id,
                                                              GError **error);

/**
 * recording_entry_cache_trigger_remove:
 * @cache: the cache
 *
 * Wakes the removal thread for one pass now (the 5-second timer does this
 * otherwise). Any thread.
 */
RECINDEX_API void recording_entry_cache_trigger_remove (RecordingEntryCache *cache);

/**
 * recording_entry_cache_recording_entry_used:
 * @cache: the cache
 * @entry: an entry that got its first stop-recording handler
 *
 * Marks the entry's volume as used by a recording of this process.
 * Called by rec_indexer_add_recording_entry_stop_recording_callback().
 */
RECINDEX_API void recording_entry_cache_recording_entry_used (RecordingEntryCache *cache,
                                                              RecordingEntry *entry);

/**
 * recording_entry_cache_recording_entry_unused:
 * @cache: the cache
 * @entry: an entry whose last stop-recording handler was removed
 *
 * Marks the entry's volume unused once no cached entry of it has a
 * stop-recording handler; a volume that went away is then released and its
 * entries nobody holds are dropped. Called by
 * rec_indexer_remove_recording_entry_stop_recording_callback().
 */
RECINDEX_API void recording_entry_cache_recording_entry_unused (RecordingEntryCache *cache,
                                                                RecordingEntry *entry);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RecordingEntryCache, g_object_unref)

G_END_DECLS
