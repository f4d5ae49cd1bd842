/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the recording folder (and the converters, cache and iterator that
// work on entries) share inside the library: the instance layouts.
//
// Lock order: docs/lock-order.md. An entry's lock is not recursive;
// functions ending in _locked expect it held (Clang checks it).
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "recording_block_entry.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"

class BlockDirectoryNames;

// The fields are guarded by the entry's lock, but for group_id and the
// atomic stop_callback_count.
struct _RecordingEntry {
  GObject parent_instance;

  gchar *recording_id
      GUARDED_BY (lock);  // in a group entry: the member whose block was looked up last
  // Set exactly for group entries, under the lock, before the entry is
  // shared (a group lookup of the cache, a new recording's creation); read
  // without the lock (recording_entry_is_recording_group), so not guarded.
  gchar *group_id;
  gchar *base_path GUARDED_BY (lock);  // recording directory relative to the mount path
  gchar *storage_id GUARDED_BY (lock);
  gchar *source GUARDED_BY (lock);
  GTimeVal start_time GUARDED_BY (lock);
  GTimeVal stop_time GUARDED_BY (lock);
  GTimeVal removed_duration GUARDED_BY (lock);
  gchar *video_encoding GUARDED_BY (lock);
  gint32 width GUARDED_BY (lock);
  gint32 height GUARDED_BY (lock);
  guint32 framerate_num GUARDED_BY (lock);
  guint32 framerate_den GUARDED_BY (lock);
  gchar *audio_encoding GUARDED_BY (lock);
  gint32 bitrate GUARDED_BY (lock);
  gint32 samplerate GUARDED_BY (lock);
  // The trigger texts, named after their metafile elements (TriggerName,
  // TriggerTrigger, TriggerType) as every internal name of them is; the
  // table in recording_entry.h maps them to properties and keys (the
  // properties' own names differ: "event_name", "trigger_name").
  gchar *trigger_name GUARDED_BY (lock);     // TriggerName, property "event_name"
  gchar *trigger_trigger GUARDED_BY (lock);  // TriggerTrigger, property "trigger_name"
  gchar *trigger_type GUARDED_BY (lock);
  // Blocks in start-time order, one reference per node. A GQueue so that
  // blocks arriving in time order are placed from the tail in O(1).
  GQueue blocks GUARDED_BY (lock);
  GHashTable *
      block_table GUARDED_BY (lock);  // block id (the block's own text) -> block, one reference
  // TRUE only while every listed block but the last is known to stop by
  // the start of the next one: the iterator's search then stops early.
  // Set by that search, cleared by changes of the list that may break it.
  gboolean blocks_in_sequence GUARDED_BY (lock);
  // The block files of the directory its last new block went to, made at
  // the first new block (recording/block_directory_names.h); owned.
  BlockDirectoryNames *block_names GUARDED_BY (lock);
  gboolean deleted GUARDED_BY (lock);
  GMutex *lock;
  gint stop_callback_count;            // changed atomically
  GList *iterators GUARDED_BY (lock);  // RecordingEntryBlockIter *, not owned
};

struct _RecordingEntryClass {
  GObjectClass parent_class;
  guint stop_recording_signal;
  guint delete_recording_block_signal;
};

struct _RecordingBlockEntry {
  GObject parent_instance;

  gchar *block_id;
  gchar *base_path;   // block directory name, derived from the start time
  gchar *storage_id;  // NULL: the recording's stands for it
  guint64 file_size;
  RecordingEntry *recording;  // borrowed
  gchar *recording_id;
  gchar *recording_path;
  GTimeVal start_time;
  GTimeVal stop_time;
  GMutex *lock;
  // The node of its recording's block list that holds it, NULL while it is
  // not listed: placing and removing then need no search of the list.
  // Changed under the recording's lock, by the block registry only.
  GList *list_node;
};

struct _RecordingBlockEntryClass {
  GObjectClass parent_class;
  guint delete_recording_block_signal;
};

struct _RecordingEntryBlockIter {
  GList *current;     // node of the entry's block queue, or NULL
  gint32 offset;      // microseconds
  gulong handler_id;  // "delete_recording_block" connection
  gboolean moved;
  GTimeVal resume_time;
};

// For the block's operations, which read their recording's fields: the
// recording's lock is held by whoever called the operation (the block
// registry, docs/lock-order.md), which the block's public declarations
// cannot name. Nothing is checked at run time, and @recording is not read.
inline void
recording_lock_held_by_caller (RecordingEntry *recording) ASSERT_CAPABILITY (recording->lock)
{
  (void) recording;
}

// Block lookup of the registry (entry lock held): the block with a new
// reference, or NULL; a group entry takes over the block's recording id
// and recording path.
RecordingBlockEntry *recording_entry_lookup_block_locked (RecordingEntry *entry,
                                                          const gchar *block_id)
    REQUIRES (entry->lock);

// The block's path relative to the volume's mount path ("<recording
// directory>/<block directory>/<block id>") and a new copy of its storage
// id, read under one hold of the entry's lock: in a group entry the lookup
// makes the entry name the block's member, whose directory must be the one
// joined. NULL (and *storage_id NULL) without a base path; a block the
// entry does not hold logs the precondition warning "block_entry".
gchar *recording_entry_get_block_path (RecordingEntry *entry, const gchar *block_id,
                                       gchar **storage_id);

// recording_entry_purge_cache, unless the entry's lock is taken (a
// producer's metafile write, a reader's request): then nothing is done and
// FALSE returned. For the cache's removal pass, which holds the cache lock
// and must not wait for an entry under it.
gboolean recording_entry_try_purge_cache (RecordingEntry *entry);

// Base path derivation (entry lock held): the stored base path, or one made
// from the start time; NULL while the start time is invalid.
const gchar *recording_entry_base_path_locked (RecordingEntry *entry) REQUIRES (entry->lock);

// What the indexer's recording record sets on an entry it has just made
// (the converters of src/dbus/ fill it; texts borrowed, NULL for absent).
struct RecordingEntryIndexedFields {
  const gchar *base_path;        // checked safe by the caller; NULL: derived from the start time
  const gchar *trigger_name;     // TriggerName
  const gchar *trigger_trigger;  // TriggerTrigger
  const gchar *trigger_type;
  GTimeVal stop_time;
};

// Takes over @fields under one hold of the entry's lock. No metafile is
// written: the record describes what the index already holds.
void recording_entry_apply_indexed_fields (RecordingEntry *entry,
                                           const RecordingEntryIndexedFields *fields);

#define RECORDING_ENTRY_GET_CLASS(obj)                                                             \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), TYPE_RECORDING_ENTRY, RecordingEntryClass))
#define RECORDING_BLOCK_ENTRY_GET_CLASS(obj)                                                       \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), TYPE_RECORDING_BLOCK_ENTRY, RecordingBlockEntryClass))
