/* Storage queries of the public API, answered by the process's volume
 * manager. */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS

/**
 * rec_indexer_is_writable:
 * @storage_id: (nullable): the volume
 *
 * Whether recordings may be written on the volume now (see
 * volume_manager_is_writable()). Any thread.
 *
 * Returns: %TRUE when the volume is listed, neither locked, full nor
 *   read-only, and has a mount path; %FALSE also before rec_indexer_init()
 */
RECINDEX_API gboolean rec_indexer_is_writable (const gchar *storage_id);

/**
 * rec_indexer_database_ready:
 * @storage_id: (nullable): the volume
 *
 * Any thread.
 *
 * Returns: %TRUE when the indexer reported its database on the volume
 *   ready
 */
RECINDEX_API gboolean rec_indexer_database_ready (const gchar *storage_id);

/**
 * rec_indexer_get_mount_path:
 * @storage_id: (nullable): the volume
 *
 * Any thread.
 *
 * Returns: (transfer full) (nullable): the volume's mount path for
 *   g_free(); %NULL for a volume the volume manager does not list
 */
RECINDEX_API gchar *rec_indexer_get_mount_path (const gchar *storage_id);

G_END_DECLS
