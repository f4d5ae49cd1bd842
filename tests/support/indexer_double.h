/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A stand-in for the indexer database service, for tests.
 *
 * indexer_double_start() owns the bus name "com.velk.Indexer" on the
 * system bus (the test's private bus) over a connection of its own, and
 * answers every method call to the object "/com/velk/Indexer/Db",
 * interface "com.velk.Indexer.Db", from a thread and GMainContext of its
 * own: the library's synchronous calls never need the test's main loop.
 *
 * What a method answers is scripted per method name and stays in force
 * until scripted again or reset:
 *   - indexer_double_reply(): a fixed reply body, of any shape (wrong ones
 *     on purpose included);
 *   - indexer_double_reply_error(): a D-Bus error whose text is @message
 *     (the library sees it as "GDBus.Error:<name>: <message>");
 *   - indexer_double_set_handler(): a body computed per call.
 * A method nobody scripted answers with the D-Bus error "not scripted".
 *
 * Every call is recorded (method and arguments) before it is answered, so
 * once the library's call has returned, the call can be inspected.
 *
 * Depends only on GLib and GIO. All functions may be called from any
 * thread; handlers run on the double's thread.
 */
#pragma once

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct _IndexerDouble IndexerDouble;

/* Computes the reply body of one call. @args is the call's argument tuple
 * (transfer none). Returns: (transfer full): the body (a floating value is
 * fine; a value that is not a tuple is sent as a tuple of that one value),
 * or NULL after setting @error, which is sent as a D-Bus error with the
 * error's message. */
typedef GVariant *(*IndexerDoubleHandler) (const char *method, GVariant *args, gpointer user_data,
                                           GError **error);

/* Returns: (transfer full): a running double that owns the bus name; the
 * test fails (g_error) when the name cannot be owned. */
IndexerDouble *indexer_double_start (void);
/* Gives up the name, stops the thread and frees the double. NULL is
 * ignored. */
void indexer_double_stop (IndexerDouble *self);

/* @body: (transfer full): taken over, floating or not; a value that is
 * not a tuple is sent as a tuple of that one value. NULL replies with an
 * empty body. */
void indexer_double_reply (IndexerDouble *self, const char *method, GVariant *body);
void indexer_double_reply_error (IndexerDouble *self, const char *method, const char *message);
void indexer_double_set_handler (IndexerDouble *self, const char *method,
                                 IndexerDoubleHandler handler, gpointer user_data);

/* Calls recorded for @method, or for all methods when @method is NULL. */
guint indexer_double_call_count (IndexerDouble *self, const char *method);
/* Returns: (transfer full) (nullable): the argument tuple of the
 * @index-th call of @method (of all calls when @method is NULL), in the
 * order they arrived; NULL when there is no such call. */
GVariant *indexer_double_call_args (IndexerDouble *self, const char *method, guint index);
/* Returns: (transfer full) (nullable): the method name of the @index-th
 * call of all; free with g_free(). */
gchar *indexer_double_call_method (IndexerDouble *self, guint index);

/* Forgets every script, handler and recorded call. */
void indexer_double_reset (IndexerDouble *self);

G_END_DECLS
