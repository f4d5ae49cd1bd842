/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Storage manager library interface of the device platform.
 *
 * recindex asks it to set volumes up for this process and release them
 * again, and reports failed metafile writes to it. In this tree it is a
 * small stand-in (platform/storagemgr); a device build links the device's
 * own library instead.
 *
 * Completions run on a thread of the library, always after the starting
 * call has returned, exactly once for each call that returned TRUE.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The callback frees @error. */
typedef void (*StorageSetupCallback) (gboolean success, const gchar *mount_path, gpointer user_data,
                                      GError *error);
/* The callback frees @error. */
typedef void (*StorageReleaseCallback) (gboolean success, gpointer user_data, GError *error);

gboolean init_lib_storage_manager (void);
/* Cancels outstanding completions without calling them and joins the
 * library's thread. */
void uninit_lib_storage_manager (void);
gboolean storage_setup_async (const gchar *storage_id, const gchar *app_id, const gchar *path,
                              StorageSetupCallback callback, gint flags, gpointer user_data,
                              GError **error);
gboolean storage_release_async (const gchar *storage_id, const gchar *app_id, const gchar *path,
                                StorageReleaseCallback callback, gint flags, gpointer user_data,
                                GError **error);
gboolean storage_notify_read_write_error (const gchar *storage_id);

G_END_DECLS
