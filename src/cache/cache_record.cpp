// SPDX-License-Identifier: LGPL-2.1-or-later
// A cache record and the toggle reference through which it learns whether
// the cache's reference on its entry is the last one left.
//
// GLib reads a toggle notify's data under its own lock and calls the
// notify only after releasing that lock, so a notify can still run after
// the record was removed and freed on another thread (a deletion event, a
// removal, the cache's tear-down). The notify's data is therefore not the
// record but its serial number: the notify finds the record in the table
// of live records, under the records lock, and a record that is gone is
// not touched. Serial numbers are never reused, so a late notify cannot
// reach a newer record either.
//
// Lock order: docs/lock-order.md (the records lock is the innermost).
// The notify runs on whichever thread moves the entry's count between 1
// and 2, with whatever locks that thread holds (the cache lock during a
// lookup).
#include "cache/cache_private.h"

#include "util/glib_ptr.h"

namespace {

GMutex records_lock;
GHashTable *live_records GUARDED_BY (records_lock);  // serial -> CacheRecord
gsize last_serial GUARDED_BY (records_lock);

GHashTable *
live_records_locked () REQUIRES (records_lock)
{
  if (live_records == nullptr)
    live_records = g_hash_table_new (g_direct_hash, g_direct_equal);
  return live_records;
}

void
cache_record_toggled (gpointer serial, GObject *, gboolean is_last_ref)
{
  MutexLock lock (&records_lock);
  auto *record = static_cast<CacheRecord *> (g_hash_table_lookup (live_records_locked (), serial));
  if (record == nullptr)
    return;
  if (is_last_ref)
    g_atomic_int_set (&record->countdown, 2);
  g_atomic_int_set (&record->last_ref, is_last_ref);
}

gsize
register_record (CacheRecord *record)
{
  MutexLock lock (&records_lock);
  gsize serial = ++last_serial;
  g_hash_table_insert (live_records_locked (), GSIZE_TO_POINTER (serial), record);
  return serial;
}

void
unregister_record (gsize serial)
{
  MutexLock lock (&records_lock);
  g_hash_table_remove (live_records_locked (), GSIZE_TO_POINTER (serial));
}

}  // namespace

CacheRecord *
cache_record_new (RecordingEntry *entry)
{
  auto *record = g_new0 (CacheRecord, 1);
  record->last_ref = FALSE;
  record->countdown = 0;
  record->entry = entry;
  record->serial = register_record (record);
  g_object_add_toggle_ref (G_OBJECT (entry), cache_record_toggled,
                           GSIZE_TO_POINTER (record->serial));
  return record;
}

void
cache_record_free (gpointer data)
{
  auto *record = static_cast<CacheRecord *> (data);
  cache_unindex_record_locked (record);
  // May finalize the entry; a notify of this record still on its way
  // after this finds the record unregistered.
  g_object_remove_toggle_ref (G_OBJECT (record->entry), cache_record_toggled,
                              GSIZE_TO_POINTER (record->serial));
  unregister_record (record->serial);
  g_free (record);
}
