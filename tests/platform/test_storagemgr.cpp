// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage manager stand-in: completions on its own thread after the
// call returned, exactly once; refused starts, failing completions,
// holding, cancelling on uninit, read/write error counts and the call log.
#include <glib.h>

#include <string>
#include <vector>

#include <storagemgr.h>
#include <storagemgr_control.h>

#include "util/or_text.h"

namespace {

constexpr guint WAIT_MS = 10000;

// What the completions saw. The caller holds `lock` across its call, as
// the volume manager does, and the completion takes it.
struct Completions {
  GMutex lock;
  // Cleared and set by start under the lock, so it tells whether the storage call of the latest
  // start has come back.
  bool call_returned = false;
  GThread *caller = nullptr;
  std::vector<std::string> seen;
  bool ran_on_caller_thread = false;
  bool ran_before_return = false;
  bool success = true;
  std::string mount_path;
  bool had_error = false;

  Completions () { g_mutex_init (&lock); }
  ~Completions () { g_mutex_clear (&lock); }

  // A completion run from inside the call, on the caller's thread, must
  // fail the test rather than deadlock on the lock the caller holds.
  void note (const std::string &what, gboolean ok, GError *error)
  {
    // GMutex is not recursive, so the lock is skipped when the caller's own thread, which already
    // holds it, gets here.
    bool on_caller = g_thread_self () == caller;
    if (!on_caller)
      g_mutex_lock (&lock);
    // The two ran_ flags are sticky: one bad completion stays visible after later good ones.
    // success, had_error and mount_path keep the latest outcome only.
    ran_on_caller_thread = ran_on_caller_thread || on_caller;
    ran_before_return = ran_before_return || !call_returned;
    seen.push_back (what);
    success = ok;
    had_error = error != nullptr;
    if (!on_caller)
      g_mutex_unlock (&lock);
    // The callback owns the error and frees it here, so had_error has to be worked out first. A
    // null error is fine.
    g_clear_error (&error);
  }
};

// User data of one call, passed by address: it must stay alive until its completion has run or
// been cancelled.
struct Request {
  Completions *completions;
  std::string name;
};

void
on_setup (gboolean success, const gchar *mount_path, gpointer user_data, GError *error)
{
  Request *r = static_cast<Request *> (user_data);
  // A failed set-up is expected to leave "(null)" here. That differs from the empty initial value,
  // so the check also shows that this callback ran.
  r->completions->mount_path = or_text (mount_path, "(null)");
  r->completions->note (r->name, success, error);
}

void
on_release (gboolean success, gpointer user_data, GError *error)
{
  Request *r = static_cast<Request *> (user_data);
  r->completions->note (r->name, success, error);
}

// Starts a set-up ("setup ...") or release the way the volume manager
// does: under the lock the completion takes.
gboolean
start (Completions &c, Request &r, bool setup, GError **error = nullptr)
{
  // Must be set before the call, since note compares it with the thread it runs on.
  c.caller = g_thread_self ();
  g_mutex_lock (&c.lock);
  c.call_returned = false;
  // The volume name, "42" and "." come back in this order in the call log, as in "setup vol-log 42
  // .". Changing them here breaks the log test.
  gboolean started =
      setup ? storage_setup_async (r.name.c_str (), "42", ".", on_setup, 0, &r, error)
            : storage_release_async (r.name.c_str (), "42", ".", on_release, 0, &r, error);
  c.call_returned = true;
  g_mutex_unlock (&c.lock);
  return started;
}

void
setup_fixture (gpointer, gconstpointer)
{
  storage_stand_in_set_start_fails (FALSE);
  storage_stand_in_set_completion_fails (FALSE);
  storage_stand_in_set_hold (FALSE);
  g_assert_true (init_lib_storage_manager ());
  // Cleared after the init above, so that a test's log starts with its own calls and not with
  // "init".
  storage_stand_in_clear_call_log ();
}

void
teardown_fixture (gpointer, gconstpointer)
{
  uninit_lib_storage_manager ();
}

// ---------------------------------------------------------------------

void
test_completes_once_after_return (gpointer, gconstpointer)
{
  for (bool setup : { true, false }) {
    Completions c;
    Request r{ &c, "vol-once" };
    g_assert_true (start (c, r, setup));
    g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
    // A second wait must change nothing: the count below is still exactly one.
    g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
    g_assert_cmpuint (c.seen.size (), ==, 1);
    g_assert_false (c.ran_on_caller_thread);
    g_assert_false (c.ran_before_return);
    g_assert_true (c.success);
    g_assert_false (c.had_error);
    // Only a set-up reports a path, here the same "." that start passed in.
    if (setup)
      g_assert_cmpstr (c.mount_path.c_str (), ==, ".");
  }
}

void
test_refused_start (gpointer, gconstpointer)
{
  struct {
    const gchar *what;
    bool initialised;
    bool start_fails;
  } cases[] = {
    { "start fails", true, true },
    { "not initialised", false, false },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.what);
    // Leaves the manager down for the whole case. It is brought up again at the end of the case,
    // so that teardown finds it initialised.
    if (!c.initialised)
      uninit_lib_storage_manager ();
    storage_stand_in_set_start_fails (c.start_fails);
    for (bool setup : { true, false }) {
      Completions completions;
      Request r{ &completions, "vol-refused" };
      // Fresh and null for each start, as GLib requires of an error location that a callee may
      // set.
      GError *error = nullptr;
      g_assert_false (start (completions, r, setup, &error));
      g_assert_nonnull (error);
      g_clear_error (&error);
      // Waiting before counting gives a completion that should not exist the time to show up.
      g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
      g_assert_cmpuint (completions.seen.size (), ==, 0);
    }
    storage_stand_in_set_start_fails (FALSE);
    if (!c.initialised)
      g_assert_true (init_lib_storage_manager ());
  }
}

void
test_completion_fails (gpointer, gconstpointer)
{
  // Only the outcome changes: the start itself still succeeds, unlike in test_refused_start, and
  // the error arrives through the callback.
  storage_stand_in_set_completion_fails (TRUE);
  for (bool setup : { true, false }) {
    Completions c;
    Request r{ &c, "vol-failing" };
    g_assert_true (start (c, r, setup));
    g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
    g_assert_cmpuint (c.seen.size (), ==, 1);
    g_assert_false (c.success);
    g_assert_true (c.had_error);
    if (setup)
      g_assert_cmpstr (c.mount_path.c_str (), ==, "(null)");
  }
}

void
test_hold_keeps_call_order (gpointer, gconstpointer)
{
  Completions c;
  // All three share one Completions, so seen records the order across set-ups and releases.
  Request a{ &c, "a" }, b{ &c, "b" }, d{ &c, "d" };
  storage_stand_in_set_hold (TRUE);
  g_assert_true (start (c, a, true));
  g_assert_true (start (c, b, false));
  g_assert_true (start (c, d, true));
  // Expected to time out, since three requests are pending. The wait is short because it runs to
  // its end whenever holding works.
  g_assert_false (storage_stand_in_wait_idle (20));
  g_assert_cmpuint (c.seen.size (), ==, 0);

  storage_stand_in_release_held ();
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  const gchar *order[] = { "a", "b", "d" };
  g_assert_cmpuint (c.seen.size (), ==, G_N_ELEMENTS (order));
  for (gsize i = 0; i < G_N_ELEMENTS (order); i++)
    g_assert_cmpstr (c.seen[i].c_str (), ==, order[i]);

  // Still held for later calls until the hold is cleared.
  Request e{ &c, "e" };
  g_assert_true (start (c, e, false));
  g_assert_false (storage_stand_in_wait_idle (20));
  // Clearing the hold also lets the waiting "e" go, which makes four completions with the three
  // before.
  storage_stand_in_set_hold (FALSE);
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  g_assert_cmpuint (c.seen.size (), ==, 4);
}

void
test_uninit_cancels_outstanding (gpointer, gconstpointer)
{
  Completions c;
  Request a{ &c, "a" }, b{ &c, "b" };
  // Holding makes sure that both requests are still outstanding when uninit comes. The hold is
  // lifted only afterwards, or they could complete first.
  storage_stand_in_set_hold (TRUE);
  g_assert_true (start (c, a, true));
  g_assert_true (start (c, b, false));
  uninit_lib_storage_manager ();
  storage_stand_in_set_hold (FALSE);

  // A new start runs the new thread only: the cancelled ones never come.
  g_assert_true (init_lib_storage_manager ());
  Request later{ &c, "later" };
  g_assert_true (start (c, later, true));
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  g_assert_cmpuint (c.seen.size (), ==, 1);
  g_assert_cmpstr (c.seen[0].c_str (), ==, "later");
}

void
test_read_write_errors_and_log (gpointer, gconstpointer)
{
  // The fixture does not reset these counts, so the test compares differences: two more for "x",
  // one more for "y".
  guint x_before = storage_stand_in_read_write_errors ("x");
  guint y_before = storage_stand_in_read_write_errors ("y");
  g_assert_true (storage_notify_read_write_error ("x"));
  g_assert_true (storage_notify_read_write_error ("x"));
  g_assert_true (storage_notify_read_write_error ("y"));
  g_assert_cmpuint (storage_stand_in_read_write_errors ("x") - x_before, ==, 2);
  g_assert_cmpuint (storage_stand_in_read_write_errors ("y") - y_before, ==, 1);
  g_assert_cmpuint (storage_stand_in_read_write_errors ("never-reported"), ==, 0);

  Completions c;
  Request r{ &c, "vol-log" };
  start (c, r, true);
  start (c, r, false);
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
  uninit_lib_storage_manager ();
  g_assert_true (init_lib_storage_manager ());

  const gchar *expected[] = { "read_write_error x",
                              "read_write_error x",
                              "read_write_error y",
                              "setup vol-log 42 .",
                              "release vol-log 42 .",
                              "uninit",
                              "init",
                              nullptr };
  gchar **log = storage_stand_in_call_log ();
  // Eight entries less the closing nullptr: seven lines, in the order of the calls.
  g_assert_cmpuint (g_strv_length (log), ==, G_N_ELEMENTS (expected) - 1);
  for (gsize i = 0; expected[i] != nullptr; i++)
    g_assert_cmpstr (log[i], ==, expected[i]);
  // The log is a copy owned by the caller, strings included.
  g_strfreev (log);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  struct {
    const gchar *path;
    void (*test) (gpointer, gconstpointer);
  } tests[] = {
    { "/storagemgr/completes-once-after-return", test_completes_once_after_return },
    { "/storagemgr/refused-start-never-completes", test_refused_start },
    { "/storagemgr/completion-fails-with-error", test_completion_fails },
    { "/storagemgr/hold-keeps-call-order", test_hold_keeps_call_order },
    { "/storagemgr/uninit-cancels-outstanding", test_uninit_cancels_outstanding },
    { "/storagemgr/read-write-errors-and-call-log", test_read_write_errors_and_log },
  };
  for (const auto &t : tests)
    g_test_add_vtable (t.path, 0, nullptr, setup_fixture, t.test, teardown_fixture);
  return g_test_run ();
}
