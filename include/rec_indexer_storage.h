/* Storage queries of the public API, answered by the process's volume
 * manager. */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS

RECINDEX_API gboolean rec_indexer_is_writable (const gchar *storage_id);
RECINDEX_API gboolean rec_indexer_database_ready (const gchar *storage_id);
/* Returns: (transfer full) (nullable): the volume's mount path, NULL for a
 * volume the volume manager does not list. */
RECINDEX_API gchar *rec_indexer_get_mount_path (const gchar *storage_id);

G_END_DECLS
