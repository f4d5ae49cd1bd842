// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage queries of the public API, answered by the process's volume
// manager (none before the library is initialised: nothing is listed then).
#include "rec_indexer_storage.h"

#include "volume_manager.h"

gboolean
rec_indexer_is_writable (const gchar *storage_id)
{
  return volume_manager_is_writable (volume_manager (), storage_id);
}

gboolean
rec_indexer_database_ready (const gchar *storage_id)
{
  return volume_manager_database_ready (volume_manager (), storage_id);
}

gchar *
rec_indexer_get_mount_path (const gchar *storage_id)
{
  return volume_manager_get_path (volume_manager (), storage_id);
}
