/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Test and tool controls of the storage manager stand-in. Not part of the
 * platform interface: recindex itself never calls these. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* storage_setup_async() / storage_release_async() return FALSE with an
 * error while set. */
void storage_stand_in_set_start_fails (gboolean fail);
/* Completions report failure (success FALSE and an error) while set. */
void storage_stand_in_set_completion_fails (gboolean fail);
/* While held, completions wait; storage_stand_in_release_held() lets the
 * waiting ones run (in call order). Clearing the hold lets them run too. */
void storage_stand_in_set_hold (gboolean hold);
void storage_stand_in_release_held (void);
/* Waits until every started completion has been delivered (its callback
 * returned), at most @timeout_ms; held completions count as not delivered. */
gboolean storage_stand_in_wait_idle (guint timeout_ms);
/* Number of storage_notify_read_write_error() calls for @storage_id. */
guint storage_stand_in_read_write_errors (const gchar *storage_id);
/* The calls made, oldest first: "init", "uninit",
 * "setup <storage id> <app id> <path>", "release <storage id> <app id> <path>",
 * "read_write_error <storage id>". Free with g_strfreev(). */
gchar **storage_stand_in_call_log (void);
void storage_stand_in_clear_call_log (void);

G_END_DECLS
