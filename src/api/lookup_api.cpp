// SPDX-License-Identifier: LGPL-2.1-or-later
// Lookups, block iteration, range conversion and queries for the readers
// and managers of recordings in the producer's process. Thin facades over
// the cache, the recording model and the indexer, plus the storage filter
// of the lookups and the estimated-size request.
#include "rec_indexer.h"

#include "api/api_private.h"
#include "dbus/reply_ptr.h"
#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "recording/recording_entry_private.h"
#include "recording_entry_cache.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/or_text.h"
#include "util/time_text.h"

#include <memory>

namespace {

// Returns a copy taken under the entry's lock, so the text stays valid after the lock is released
// even if the entry's field is replaced meanwhile.
GCharPtr
storage_id_of (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return GCharPtr (g_strdup (entry->storage_id));
}

// Says why a lookup of @what @id came back empty: the volume it is on or
// was asked on has no mount path (never announced available, or gone), or
// has one but may not be used (announced exiting or removed while still
// in use or being set up). A process that started before its
// volumes were announced finds this line in its debug trace.
void
trace_unusable_volume (VolumeManager *volumes, const gchar *what, const gchar *id,
                       const gchar *storage_id)
{
  if (!debug_trace_enabled ())
    return;
  GCharPtr path (volume_manager_get_path (volumes, storage_id));
  if (path)
    g_debug ("Lookup of %s '%s' on volume '%s' found nothing: the volume at '%s' is not usable "
             "(announced exiting, removed or not available)",
             what, or_text (id, "(none)"), storage_id, path.get ());
  else
    g_debug ("Lookup of %s '%s' on volume '%s' found nothing: no storage status lists the volume "
             "as available",
             what, or_text (id, "(none)"), storage_id);
}

// A lookup without a storage id still only hands out entries whose own
// volume may be used.
RecordingEntry *
filter_unusable (VolumeManager *volumes, RecordingEntry *entry, const gchar *what, const gchar *id)
{
  if (entry == nullptr)
    return nullptr;
  GCharPtr storage_id = storage_id_of (entry);
  if (volume_manager_is_useable (volumes, storage_id.get ()))
    return entry;
  trace_unusable_volume (volumes, what, id, storage_id.get ());
  g_object_unref (entry);
  return nullptr;
}

// A named volume must be usable before anything is looked up on it.
template <typename Lookup>
RecordingEntry *
lookup_on_usable_storage (VolumeManager *volumes, const gchar *storage_id, const gchar *what,
                          const gchar *id, Lookup lookup)
{
  if (storage_id != nullptr && !volume_manager_is_useable (volumes, storage_id)) {
    trace_unusable_volume (volumes, what, id, storage_id);
    return nullptr;
  }
  RecordingEntry *entry = lookup ();
  return storage_id != nullptr ? entry : filter_unusable (volumes, entry, what, id);
}

}  // namespace

RecordingEntry *
rec_indexer_get_recording (const gchar *recording_id, const gchar *storage_id)
{
  VolumeManager *library_volume_manager = rec_indexer_library_volume_manager ();
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_val_if_fail (library_volume_manager != NULL, NULL);
  g_return_val_if_fail (library_cache != NULL, NULL);
  return lookup_on_usable_storage (
      library_volume_manager, storage_id, "recording", recording_id,
      [&] { return recording_entry_cache_get (library_cache, recording_id, storage_id); });
}

RecordingEntry *
rec_indexer_get_recording_group (const gchar *group_id, const gchar *storage_id)
{
  VolumeManager *library_volume_manager = rec_indexer_library_volume_manager ();
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_val_if_fail (library_volume_manager != NULL, NULL);
  g_return_val_if_fail (library_cache != NULL, NULL);
  return lookup_on_usable_storage (library_volume_manager, storage_id, "recording group", group_id,
                                   [&] {
                                     return recording_entry_cache_get_recording_group (
                                         library_cache, group_id, storage_id, TRUE);
                                   });
}

// The cache takes references on its recordings under its lock, then emits "stop_recording" with
// the reason "immediate" after unlocking. The handlers run on the calling thread, before this
// returns.
void
rec_indexer_stop_all_recordings (void)
{
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_if_fail (library_cache != NULL);
  recording_entry_cache_stop_all_recordings (library_cache);
}

// The recording is dropped from the cache and its stop handlers run before the indexer is asked.
// After FALSE from a failed request it is therefore still gone locally. When the library is not
// initialized, FALSE comes without @error being set.
gboolean
rec_indexer_recording_remove (const gchar *recording_id, GError **error)
{
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_val_if_fail (library_cache != NULL, FALSE);
  return recording_entry_cache_recording_remove (library_cache, recording_id, error);
}

gboolean
rec_indexer_get_recording_estimated_size_by_range (const gchar *storage_id,
                                                   const gchar *recording_id,
                                                   const GTimeVal *start_time,
                                                   const GTimeVal *stop_time, gint64 *size)
{
  g_return_val_if_fail (size != NULL, FALSE);
  *size = -1;
  g_return_val_if_fail (storage_id != NULL && recording_id != NULL, FALSE);
  g_return_val_if_fail (start_time != NULL && stop_time != NULL, FALSE);
  // A range needs both ends as text; without one it names nothing and
  // nothing is sent.
  if (!rec_indexer_valid_time (*start_time) || !rec_indexer_valid_time (*stop_time)) {
    g_warning ("Could not get size for recording '%s' - the range has an invalid time",
               recording_id);
    return FALSE;
  }
  GCharPtr start = time_text (*start_time);
  GCharPtr stop = time_text (*stop_time);
  if (!start || !stop) {
    g_warning ("Could not get size for recording '%s' - the range has a time after "
               "9999-12-31T23:59:59Z",
               recording_id);
    return FALSE;
  }

  GdbusMsg *msg = gdbus_holder_get (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                    "GetRecordingEstimatedSizeByRange", "(ssss)");
  ReplyPtr reply (gdbus_msg_send (msg, storage_id, recording_id, start.get (), stop.get ()));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get recording estimated size due to DBus failure! Recordingid: %s, "
            "storage id: %s Error: %s",
            recording_id, storage_id, gdbus_msg_error (reply.get ()));
    return FALSE;
  }
  gint64 value = -1;
  if (!dbus_to_int64 (reply.get (), &value)) {
    // A reply that arrived has no error text of its own.
    const gchar *text = gdbus_msg_error (reply.get ());
    g_warning ("Could not get size for recording '%s' - %s", recording_id,
               or_text (text, "no size in the reply"));
    return FALSE;
  }
  *size = value;
  return TRUE;
}

// The conversions and the block iteration go straight to the entry. They need neither the volume
// manager nor the cache, and do not check whether the volume is usable.
gboolean
rec_indexer_recording_entry_convert_range_from_utc (RecordingEntry *entry, GTimeVal from,
                                                    GTimeVal to, GTimeVal *relative_from,
                                                    GTimeVal *relative_to, GError **error)
{
  return recording_entry_convert_range_from_utc (entry, from, to, relative_from, relative_to,
                                                 error);
}

gboolean
rec_indexer_recording_entry_convert_range_to_utc (RecordingEntry *entry, GTimeVal relative_from,
                                                  GTimeVal relative_to, GTimeVal *from,
                                                  GTimeVal *to, GError **error)
{
  return recording_entry_convert_range_to_utc (entry, relative_from, relative_to, from, to, error);
}

RecordingEntryBlockIter *
rec_indexer_recording_block_iter_new_by_absolute_time (RecordingEntry *entry,
                                                       const GTimeVal *start_time)
{
  return recording_entry_block_iter_new_absolute (entry, start_time);
}

RecordingEntryBlockIter *
rec_indexer_recording_block_iter_new_by_relative_time (RecordingEntry *entry, gint64 offset)
{
  return recording_entry_block_iter_new_relative (entry, offset);
}

// Iterators from both constructors, by absolute and by relative time, are released here.
void
rec_indexer_recording_block_iter_free (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  recording_entry_block_iter_free (entry, iter);
}

gchar *
rec_indexer_recording_block_iter_block_id (RecordingEntry *entry, RecordingEntryBlockIter *iter,
                                           gint *offset)
{
  return recording_entry_block_iter_get_block_id (entry, iter, offset);
}

gboolean
rec_indexer_recording_block_iter_next (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  return recording_entry_block_iter_next (entry, iter);
}

gboolean
rec_indexer_recording_block_iter_is_last (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  return recording_entry_block_iter_is_last (entry, iter);
}
