/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The cache's per-volume index: which records of both tables belong to
// which volume, kept beside the tables under the cache lock. The storage
// paths (the stop fan-out, the usage bookkeeping) read a volume's records
// here instead of walking the tables and asking every entry for its
// storage id under its lock, which a producer holds across synced
// metafile writes: a storage event costs what the volume holds, and never
// waits for an entry's lock.
//
// Locks: every operation expects the cache lock held; nothing else is
// taken. C++ linkage, not exported.
#pragma once

#include <glib.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "recording_entry.h"

struct CacheRecord;

class CacheVolumeIndex {
public:
  using Records = std::unordered_set<CacheRecord *>;

  // Indexes @record (its entry and table already set) under @storage_id,
  // which may be NULL.
  void add (CacheRecord *record, const gchar *storage_id);
  // Forgets @record; a record never added is ignored.
  void remove (CacheRecord *record);
  // The volume of @entry's record changed to @storage_id.
  void move (RecordingEntry *entry, const gchar *storage_id);
  // Returns: (nullable): the records on @storage_id (NULL: the records
  // without a storage id); valid until the index changes.
  const Records *on_volume (const gchar *storage_id) const;

private:
  Records &bucket (const gchar *storage_id);
  void drop_from_bucket (CacheRecord *record);

  std::unordered_map<std::string, Records> by_volume_;
  Records without_volume_;
  std::unordered_map<RecordingEntry *, CacheRecord *> by_entry_;
};
