// SPDX-License-Identifier: LGPL-2.1-or-later
// The failure table of recording creation: storage id -> the cause last
// reported at WARNING for it.
#include "api/new_recording_failures.h"

#include <initializer_list>

#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"

namespace {

GMutex failures_lock;
// gchar * storage id (owned) -> cause + 1; exists while watched. A NULL
// storage id (refused as not usable) has an episode of its own, keyed "".
GHashTable *failures GUARDED_BY (failures_lock);
gulong availability_handler;
gulong writable_handler;

gpointer
value_of (NewRecordingFailure cause)
{
  return GINT_TO_POINTER (static_cast<gint> (cause) + 1);
}

// Returns: whether @cause opens an episode of @storage_id (and records it).
bool
opens_episode (const gchar *storage_id, NewRecordingFailure cause)
{
  MutexLock lock (&failures_lock);
  if (failures == nullptr)
    return true;
  gpointer known = g_hash_table_lookup (failures, or_text (storage_id, ""));
  if (known == value_of (cause))
    return false;
  g_hash_table_replace (failures, g_strdup (or_text (storage_id, "")), value_of (cause));
  return true;
}

void
end_episode (const gchar *storage_id)
{
  MutexLock lock (&failures_lock);
  if (failures != nullptr)
    g_hash_table_remove (failures, or_text (storage_id, ""));
}

void
on_volume_state (VolumeManager *, const gchar *storage_id, gboolean value, gpointer)
{
  if (value)
    end_episode (storage_id);
}

}  // namespace

void
new_recording_failure_report (const gchar *recording_id, const gchar *storage_id,
                              NewRecordingFailure cause, const gchar *reason)
{
  GCharPtr what (recording_id != nullptr ? g_strdup_printf ("recording '%s'", recording_id)
                                         : g_strdup ("a recording"));
  const gchar *shown_id = or_text (storage_id, "(null)");
  if (opens_episode (storage_id, cause)) {
    g_warning ("Could not create %s on storage '%s': %s", what.get (), shown_id, reason);
    return;
  }
  if (debug_trace_enabled ())
    g_debug ("Could not create %s on storage '%s': %s (reported before, the storage has not "
             "been usable and writable since)",
             what.get (), shown_id, reason);
}

void
new_recording_failures_volume_ok (const gchar *storage_id)
{
  end_episode (storage_id);
}

void
new_recording_failures_watch (VolumeManager *vm)
{
  {
    MutexLock lock (&failures_lock);
    failures = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  }
  availability_handler =
      g_signal_connect (vm, "availability_changed", G_CALLBACK (on_volume_state), nullptr);
  writable_handler =
      g_signal_connect (vm, "writable_changed", G_CALLBACK (on_volume_state), nullptr);
}

void
new_recording_failures_unwatch (VolumeManager *vm)
{
  // A handler may still be running on the event library's thread: the
  // table goes only under the lock it takes, and it finds none.
  for (gulong *handler : { &availability_handler, &writable_handler }) {
    if (*handler != 0)
      g_signal_handler_disconnect (vm, *handler);
    *handler = 0;
  }
  MutexLock lock (&failures_lock);
  g_clear_pointer (&failures, g_hash_table_destroy);
}
