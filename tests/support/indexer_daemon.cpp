// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-indexerd as a child of the test. Waits are polls of a
// condition with a deadline: the name on the bus, the exit of the child,
// a text in its log.
#include "indexer_daemon.h"

#include <fcntl.h>
#include <ftw.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef INDEXERD_PATH
#error "INDEXERD_PATH names the built recindex-indexerd"
#endif

// Runs the service as a child process whose stdout and stderr go to a log file in a temporary
// directory, and lets a test follow it through the bus, that log and its exit status. The starters
// and the restart all end in launch, which spawns the child and returns once the bus name has an
// owner. The child is collected through reap alone, which notes the exit in the struct, so
// stopping and killing may be repeated until the struct is freed. A restart moves the directory to
// a new struct, and the old one still has to be freed.
struct _TestIndexerDaemon {
  GPid pid;
  gboolean exited;
  int status;
  gchar *state_dir;
  gboolean owns_state_dir;
  gboolean state_dir_option;
  gchar *log_path;
};

namespace {

constexpr guint WAIT_MS = 10000;
constexpr gulong POLL_US = 10000;

// A non-zero result ends the nftw walk, so the first entry that cannot be removed leaves the rest
// in place.
int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

// Runs in the child between fork and exec, where only async-signal-safe calls such as dup2 are
// allowed.
void
redirect_output (gpointer data)
{
  int fd = GPOINTER_TO_INT (data);
  dup2 (fd, STDOUT_FILENO);
  dup2 (fd, STDERR_FILENO);
}

GPid
spawn (const char *const *args, int output_fd)
{
  GPtrArray *argv = g_ptr_array_new ();
  // The array borrows its strings: freeing it below releases the pointer table, not the arguments.
  g_ptr_array_add (argv, (gpointer) INDEXERD_PATH);
  for (const char *const *a = args; a != nullptr && *a != nullptr; a++)
    g_ptr_array_add (argv, (gpointer) *a);
  g_ptr_array_add (argv, nullptr);
  GPid pid = 0;
  GError *error = nullptr;
  // DO_NOT_REAP_CHILD keeps the process a direct child of the test, without which waitpid in reap
  // could not collect it.
  gboolean ok = g_spawn_async (nullptr, (gchar **) argv->pdata, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                               redirect_output, GINT_TO_POINTER (output_fd), &pid, &error);
  g_assert_no_error (error);
  g_assert_true (ok);
  g_ptr_array_free (argv, TRUE);
  return pid;
}

// Polls without blocking and returns TRUE once the child is gone. The exited flag matters because
// a pid can be collected only once and may then be reused, so later calls must touch neither
// waitpid nor the pid.
gboolean
reap (TestIndexerDaemon *d)
{
  if (d->exited)
    return TRUE;
  int status = 0;
  if (waitpid (d->pid, &status, WNOHANG) != d->pid)
    return FALSE;
  d->exited = TRUE;
  // A normal exit gives its code, a signal gives 128 plus its number: SIGKILL (9) reads as 137,
  // SIGTERM (15) as 143.
  d->status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
  g_spawn_close_pid (d->pid);
  return TRUE;
}

gboolean
wait_exit (TestIndexerDaemon *d, guint timeout_ms)
{
  // The monotonic clock counts microseconds, so 10000 ms becomes 10000000; the cast keeps the
  // product in 64 bits.
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  while (!reap (d)) {
    if (g_get_monotonic_time () > deadline)
      return FALSE;
    g_usleep (POLL_US);
  }
  return TRUE;
}

gboolean
name_has_owner (GDBusConnection *bus)
{
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new ("(s)", "com.velk.Indexer"), G_VARIANT_TYPE ("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  // A failed call counts as "no owner", so the caller polls on until its deadline.
  if (reply == nullptr)
    return FALSE;
  gboolean owned = FALSE;
  g_variant_get (reply, "(b)", &owned);
  g_variant_unref (reply);
  return owned;
}

void
wait_for_name (TestIndexerDaemon *d)
{
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  g_assert_no_error (error);
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  while (!name_has_owner (bus)) {
    // An early exit is reported at once with the log, instead of after the full wait.
    if (reap (d)) {
      gchar *log = test_indexer_daemon_log (d);
      g_error ("recindex-indexerd exited with %d before owning its name:\n%s", d->status, log);
    }
    if (g_get_monotonic_time () > deadline)
      g_error ("recindex-indexerd did not own its name within %u ms", WAIT_MS);
    g_usleep (POLL_US);
  }
  g_object_unref (bus);
}

// The configuration of a service that keeps its databases on the volumes.
void
write_config (const char *state_dir, const char *config_text)
{
  gchar *config = g_build_filename (state_dir, "indexerd.conf", nullptr);
  // The extra text follows the StateDirectory line, so keys in it that precede a group header of
  // their own belong to [Indexer].
  gchar *text = g_strdup_printf ("[Indexer]\nStateDirectory=%s\n%s", state_dir, config_text);
  g_assert_true (g_file_set_contents (config, text, -1, nullptr));
  g_free (text);
  g_free (config);
}

// Takes over state_dir, which the new struct frees and whose directory it removes unless a restart
// takes it on.
TestIndexerDaemon *
launch (gchar *state_dir, const char *const *extra_args, gboolean state_dir_option = TRUE)
{
  TestIndexerDaemon *d = g_new0 (TestIndexerDaemon, 1);
  d->state_dir = state_dir;
  d->owns_state_dir = TRUE;
  d->state_dir_option = state_dir_option;
  d->log_path = g_build_filename (state_dir, "indexerd.log", nullptr);
  // O_APPEND without O_TRUNC lets a restart continue the log of the run before it, so text counts
  // span both runs.
  int fd = open (d->log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  g_assert_cmpint (fd, >=, 0);
  GPtrArray *args = g_ptr_array_new_with_free_func (g_free);
  if (state_dir_option) {
    g_ptr_array_add (args, g_strdup ("--state-dir"));
    g_ptr_array_add (args, g_strdup (state_dir));
  } else {
    // Written once: a restart keeps what the test added to it.
    gchar *config = g_build_filename (state_dir, "indexerd.conf", nullptr);
    if (!g_file_test (config, G_FILE_TEST_EXISTS))
      write_config (state_dir, "");
    // The array now owns the config string and frees it with the other arguments.
    g_ptr_array_add (args, g_strdup ("--config"));
    g_ptr_array_add (args, config);
  }
  g_ptr_array_add (args, g_strdup ("--verbose"));
  for (const char *const *a = extra_args; a != nullptr && *a != nullptr; a++)
    g_ptr_array_add (args, g_strdup (*a));
  g_ptr_array_add (args, nullptr);
  // The child gets the descriptor through dup2; O_CLOEXEC only keeps it
  // out of other children.
  int child_fd = fcntl (fd, F_DUPFD, 3);
  d->pid = spawn ((const char *const *) args->pdata, child_fd);
  close (child_fd);
  close (fd);
  g_ptr_array_free (args, TRUE);
  wait_for_name (d);
  return d;
}

guint
count_in (const char *haystack, const char *needle)
{
  guint n = 0;
  // The search resumes after each match, so matches do not overlap: "aa" is found once in "aaa".
  // The needle must not be empty, since its length is what moves the search on.
  for (const char *at = strstr (haystack, needle); at != nullptr;
       at = strstr (at + strlen (needle), needle))
    n++;
  return n;
}

}  // namespace

TestIndexerDaemon *
test_indexer_daemon_start (const char *const *extra_args)
{
  GError *error = nullptr;
  gchar *state_dir = g_dir_make_tmp ("recindex-indexerd-state-XXXXXX", &error);
  g_assert_no_error (error);
  return launch (state_dir, extra_args);
}

TestIndexerDaemon *
test_indexer_daemon_start_databases_on_volumes (void)
{
  return test_indexer_daemon_start_databases_on_volumes_with ("");
}

TestIndexerDaemon *
test_indexer_daemon_start_databases_on_volumes_with (const char *config_text)
{
  GError *error = nullptr;
  gchar *state_dir = g_dir_make_tmp ("recindex-indexerd-state-XXXXXX", &error);
  g_assert_no_error (error);
  // Must come before launch, which writes a plain configuration only when it finds none.
  write_config (state_dir, config_text);
  return launch (state_dir, nullptr, FALSE);
}

TestIndexerDaemon *
test_indexer_daemon_restart (TestIndexerDaemon *previous)
{
  g_assert_true (reap (previous) || wait_exit (previous, WAIT_MS));
  // Ownership moves before the launch, so freeing the previous struct leaves the directory alone.
  // Extra arguments of the first start are not passed again, but the choice between --state-dir
  // and --config is.
  previous->owns_state_dir = FALSE;
  return launch (g_strdup (previous->state_dir), nullptr, previous->state_dir_option);
}

int
test_indexer_daemon_stop (TestIndexerDaemon *d)
{
  // Signals only a child not yet collected; for one that ended earlier, the status noted then is
  // returned.
  if (!reap (d))
    kill (d->pid, SIGTERM);
  if (!wait_exit (d, WAIT_MS))
    g_error ("recindex-indexerd did not exit within %u ms of SIGTERM", WAIT_MS);
  return d->status;
}

void
test_indexer_daemon_kill (TestIndexerDaemon *d)
{
  if (!reap (d))
    kill (d->pid, SIGKILL);
  if (!wait_exit (d, WAIT_MS))
    g_error ("recindex-indexerd did not end within %u ms of SIGKILL", WAIT_MS);
}

void
test_indexer_daemon_free (TestIndexerDaemon *d)
{
  if (d == nullptr)
    return;
  // The process has to be gone first, or it could still write into the directory being removed.
  test_indexer_daemon_kill (d);
  // FTW_DEPTH visits contents before their directory, which remove needs to find empty; FTW_PHYS
  // keeps the walk from following symbolic links out of the tree.
  if (d->owns_state_dir)
    nftw (d->state_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  g_free (d->state_dir);
  g_free (d->log_path);
  g_free (d);
}

const char *
test_indexer_daemon_state_dir (TestIndexerDaemon *d)
{
  return d->state_dir;
}

char *
test_indexer_daemon_log (TestIndexerDaemon *d)
{
  gchar *content = nullptr;
  // An unreadable log reads as an empty string, so callers can search and free the result without
  // a NULL check.
  if (!g_file_get_contents (d->log_path, &content, nullptr, nullptr))
    return g_strdup ("");
  return content;
}

guint
test_indexer_daemon_log_count (TestIndexerDaemon *d, const char *text)
{
  gchar *log = test_indexer_daemon_log (d);
  guint n = count_in (log, text);
  g_free (log);
  return n;
}

gboolean
test_indexer_daemon_wait_log (TestIndexerDaemon *d, const char *text, guint count, guint timeout_ms)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  // Reads the whole log anew at each poll. After a restart the earlier run's lines count too: a
  // text logged once before needs a count of 2 to show up again.
  while (test_indexer_daemon_log_count (d, text) < count) {
    if (g_get_monotonic_time () > deadline)
      return FALSE;
    g_usleep (POLL_US);
  }
  return TRUE;
}

GPid
test_indexer_daemon_pid (TestIndexerDaemon *d)
{
  return d->pid;
}

gboolean
test_indexer_daemon_running (TestIndexerDaemon *d)
{
  return !reap (d);
}

int
test_indexer_daemon_run (const char *const *args, char **output)
{
  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp ("recindex-indexerd-run-XXXXXX", &error);
  g_assert_no_error (error);
  // A struct on the stack is enough for wait_exit and the log reader; it has no state directory,
  // and no bus name is awaited.
  TestIndexerDaemon d = {};
  d.log_path = g_build_filename (dir, "output", nullptr);
  int fd = open (d.log_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  g_assert_cmpint (fd, >=, 0);
  int child_fd = fcntl (fd, F_DUPFD, 3);
  d.pid = spawn (args, child_fd);
  close (child_fd);
  close (fd);
  if (!wait_exit (&d, WAIT_MS))
    g_error ("recindex-indexerd did not end within %u ms", WAIT_MS);
  // The output has to be read before the file is unlinked, and the file has to go before g_rmdir
  // can remove the directory.
  if (output != nullptr)
    *output = test_indexer_daemon_log (&d);
  unlink (d.log_path);
  g_rmdir (dir);
  g_free (dir);
  g_free (d.log_path);
  return d.status;
}
