// The failure step every failed metafile write takes, also one that
// failed before it could reach metafile_write_file (a block without a
// directory): the general message and one read/write error report to the
// storage manager library.
#pragma once

#include <glib.h>

// Logs "Could not save metafile '@reported' due to error: <text of
// @error>" and reports a read/write error of @storage_id.
// Returns: FALSE, the result of the failed write.
gboolean metafile_write_failed (const gchar *storage_id, const gchar *reported, int error);
