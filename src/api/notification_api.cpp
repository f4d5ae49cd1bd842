// SPDX-License-Identifier: LGPL-2.1-or-later
// Connecting the producer's handlers: volume and database changes are
// signals of the library's volume manager, stops a signal of the entry.
// The first stop handler of an entry marks its volume used, removing the
// last one lets the cache release it.
#include "api/api_private.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"
#include "util/glib_strfunc.h"

namespace {

gulong
connect_volume_signal (const gchar *signal, RecIndexerStorageCallback handler, gpointer user_data)
{
  VolumeManager *library_volume_manager = rec_indexer_library_volume_manager ();
  g_return_val_if_fail (library_volume_manager != NULL, 0);
  return g_signal_connect_data (library_volume_manager, signal, G_CALLBACK (handler), user_data,
                                nullptr, (GConnectFlags) 0);
}

// The id must come from the present volume manager; one obtained before a cleanup belongs to an
// object that has been released.
void
disconnect_volume_signal (gulong handler_id)
{
  VolumeManager *library_volume_manager = rec_indexer_library_volume_manager ();
  g_return_if_fail (library_volume_manager != NULL);
  // Disconnecting does not wait for a handler already running on another thread, so its user data
  // may still be in use on return.
  g_signal_handler_disconnect (library_volume_manager, handler_id);
}

}  // namespace

// The cache acts on the same signal when the value is FALSE, by stopping the volume's recordings.
gulong
rec_indexer_add_storage_change_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("availability_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_exiting_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("exiting_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_readonly_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("readonly_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_remove_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("remove_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_lock_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("lock_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_full_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("full_changed", handler, user_data);
}

gulong
rec_indexer_add_storage_writable_callback (RecIndexerStorageCallback handler, gpointer user_data)
{
  return connect_volume_signal ("writable_changed", handler, user_data);
}

gulong
rec_indexer_database_availability_change_callback (RecIndexerStorageCallback handler,
                                                   gpointer user_data)
{
  return connect_volume_signal ("database_change", handler, user_data);
}

// Storage and database handlers sit on the same object, so both remove functions do the same
// thing.
void
rec_indexer_remove_storage_callback (gulong handler_id)
{
  disconnect_volume_signal (handler_id);
}

void
rec_indexer_remove_database_callback (gulong handler_id)
{
  disconnect_volume_signal (handler_id);
}

gulong
rec_indexer_add_recording_entry_stop_recording_callback (RecordingEntry *entry,
                                                         RecIndexerStopRecordingCallback handler,
                                                         gpointer user_data,
                                                         GClosureNotify destroy_notify)
{
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_val_if_fail (library_cache != NULL, 0);
  // The atomic add returns the old count: the first handler gets 0 and marks the volume used, a
  // second gets 1 and skips it.
  if (g_atomic_int_add (&entry->stop_callback_count, 1) == 0)
    recording_entry_cache_recording_entry_used (library_cache, entry);
  return g_signal_connect_data (entry, "stop_recording", G_CALLBACK (handler), user_data,
                                destroy_notify, (GConnectFlags) 0);
}

// Must be paired with the add function. A plain GLib disconnect would leave the count raised and
// the volume marked as used.
void
rec_indexer_remove_recording_entry_stop_recording_callback (RecordingEntry *entry,
                                                            gulong handler_id)
{
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_if_fail (library_cache != NULL);
  g_signal_handler_disconnect (entry, handler_id);
  // The count drops before the cache is told, because the cache adds up the counts of its
  // recordings on that volume and keeps the volume while the sum is not 0. With two handlers, 2 to
  // 1 does nothing and 1 to 0 makes the call.
  if (g_atomic_int_dec_and_test (&entry->stop_callback_count))
    recording_entry_cache_recording_entry_unused (library_cache, entry);
}
