/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The real indexer database service, recindex-indexerd, as a child process
 * of the test on the (private) system bus.
 *
 * test_indexer_daemon_start() makes a temporary state directory, starts
 * the service with "--state-dir" on it (so no database is written onto a
 * test volume unless asked) and "--verbose", and returns once the service
 * owns "com.velk.Indexer"; the test fails when that takes longer than
 * 10 s or the service exits first. Everything the service logs goes to a
 * file that the test can wait on.
 *
 * Depends only on GLib and GIO; links with recindex_dep or
 * recindex_internal_dep alike. Compile with test_indexer_daemon_sources,
 * which knows where the built service is.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _TestIndexerDaemon TestIndexerDaemon;

/* @extra_args: (nullable): NULL-terminated, added after the fixture's own. */
TestIndexerDaemon *test_indexer_daemon_start (const char *const *extra_args);
/* The same, but without "--state-dir": databases go onto the volumes
 * (the service's default); a configuration file in the temporary state
 * directory points the service's state directory there. */
TestIndexerDaemon *test_indexer_daemon_start_databases_on_volumes (void);
/* The same, with @config_text (key-file groups, e.g. "[retention]\n...")
 * added to that configuration file; a restart keeps it. */
TestIndexerDaemon *test_indexer_daemon_start_databases_on_volumes_with (const char *config_text);
/* Starts the service again on the state directory of @previous (which
 * must have exited): a restart. The new daemon owns the directory. */
TestIndexerDaemon *test_indexer_daemon_restart (TestIndexerDaemon *previous);

/* SIGTERM, then waits (10 s at most) for the exit and returns its status
 * (the exit code, or 128 + signal). */
int test_indexer_daemon_stop (TestIndexerDaemon *daemon);
/* SIGKILL, then waits for the process to be gone. */
void test_indexer_daemon_kill (TestIndexerDaemon *daemon);

/* Kills a service still running, removes the state directory unless a
 * restart took it over, frees. NULL is ignored. */
void test_indexer_daemon_free (TestIndexerDaemon *daemon);

/* Returns: (transfer none). */
const char *test_indexer_daemon_state_dir (TestIndexerDaemon *daemon);

/* Waits until the service's log holds @text at least @count times;
 * FALSE after @timeout_ms. */
gboolean test_indexer_daemon_wait_log (TestIndexerDaemon *daemon, const char *text, guint count,
                                       guint timeout_ms);
/* How many times @text stands in the service's log now. */
guint test_indexer_daemon_log_count (TestIndexerDaemon *daemon, const char *text);
/* Returns: (transfer full): the log so far; free with g_free(). */
char *test_indexer_daemon_log (TestIndexerDaemon *daemon);

/* The service's process id. */
GPid test_indexer_daemon_pid (TestIndexerDaemon *daemon);

/* Whether the process is still running. */
gboolean test_indexer_daemon_running (TestIndexerDaemon *daemon);

/* Runs the service with @args (NULL-terminated) to its end, with no
 * fixture options, and returns its exit status; its output (stdout and
 * stderr) in @output when not NULL. Fails the test after 10 s. */
int test_indexer_daemon_run (const char *const *args, char **output);

G_END_DECLS
