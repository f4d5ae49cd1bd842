// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up and tear-down of the library's process-wide objects.
//
// The volume manager is made before the cache and released after it: the
// cache connects to the volume manager's signals when it is made and
// disconnects when it goes.
#include <sys/types.h>
#include <unistd.h>

#include <storagemgr.h>

#include "api/api_private.h"
#include "api/new_recording_failures.h"
#include "gdbus_msg.h"
#include "rec_indexer.h"
#include "rec_indexer_events.h"
#include "util/glib_ptr.h"

namespace {

VolumeManager *library_volume_manager = nullptr;
RecordingEntryCache *library_cache = nullptr;

}  // namespace

VolumeManager *
rec_indexer_library_volume_manager ()
{
  return library_volume_manager;
}

RecordingEntryCache *
rec_indexer_library_cache ()
{
  return library_cache;
}

gboolean
rec_indexer_init (void)
{
  init_lib_storage_manager ();
  gdbus_holder_initialize ();
  if (!rec_indexer_start_event_server ())
    return FALSE;

  library_volume_manager =
      static_cast<VolumeManager *> (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  if (library_volume_manager == nullptr)
    return FALSE;

  GCharPtr appid (g_strdup_printf ("%ld", (long) getpid ()));
  volume_manager_set_appid (library_volume_manager, appid.get ());
  new_recording_failures_watch (library_volume_manager);

  library_cache =
      static_cast<RecordingEntryCache *> (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  if (library_cache != nullptr)
    return TRUE;
  new_recording_failures_unwatch (library_volume_manager);
  g_clear_object (&library_volume_manager);
  return FALSE;
}

gboolean
rec_indexer_cleanup (void)
{
  rec_indexer_stop_event_server ();
  g_clear_object (&library_cache);
  if (library_volume_manager != nullptr)
    new_recording_failures_unwatch (library_volume_manager);
  g_clear_object (&library_volume_manager);
  gdbus_holder_deinitialize ();
  uninit_lib_storage_manager ();
  return TRUE;
}
