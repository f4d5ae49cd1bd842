// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume manager driven as on a device: status events sent on the bus,
// set-ups and releases completed by the storage manager on its own thread.
#include <string>
#include <vector>

#include "eventlib_control.h"
#include "rec_indexer_storage.h"
#include "storagemgr.h"
#include "storagemgr_control.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

// Drives one volume manager through events on the bus and checks it from three sides: the signals
// it emits, the answers of its queries, and the set-up and release calls noted in the storage
// manager's log. An event sent with send_and_flush() makes the manager emit signals, which reach
// the Recorder through one Connection per signal, and assert_seen() then takes and compares them.
// Completions run on another thread, so a test waits with wait_setups() before it looks at their
// effects. The manager and its table outlive each test, so the tests use storage ids of their own,
// while the fixture resets the storage manager's switches and log.
constexpr guint WAIT_MS = 10000;
// Handed to the manager in main() and expected back as the third word of the log lines, as in
// "setup first 4242 .".
constexpr const char *APP_ID = "4242";

// Holds the reference main() created. test_completion_after_dispose() drops it early and sets this
// to null, which its tear-down and the end of main() check before they touch the manager.
GObject *vm_object = nullptr;

VolumeManager *
vm ()
{
  return volume_manager ();
}

// Every signal of the volume manager, as "name id value" texts in the
// order they arrived (on whichever thread emitted them).
struct Recorder {
  // Guards seen, which signal handlers fill from other threads while the test thread takes it. The
  // handlers vector is used by the test thread alone and needs no lock.
  GMutex lock;
  std::vector<std::string> seen;
  std::vector<gulong> handlers;
};

// The user data of one signal connection. GObject does not pass a handler the signal's name, so
// each connection carries it. The name points to a string literal, so freeing the struct is
// enough.
struct Connection {
  Recorder *recorder;
  const char *name;
};

void
record (Recorder *recorder, std::string text)
{
  g_mutex_lock (&recorder->lock);
  recorder->seen.push_back (std::move (text));
  g_mutex_unlock (&recorder->lock);
}

// Writes for example "full_changed c-full TRUE". A null id becomes "(null)", because appending a
// null char pointer to a std::string is undefined.
void
on_volume_signal (VolumeManager *, const gchar *storage_id, gboolean value, gpointer data)
{
  auto *c = static_cast<Connection *> (data);
  record (c->recorder, std::string (c->name) + " " + (storage_id ? storage_id : "(null)")
                           + (value ? " TRUE" : " FALSE"));
}

// The indexer's signal carries no storage id, so it needs a handler with its own argument list;
// sharing on_volume_signal() would read the arguments in the wrong places.
void
on_indexer_change (VolumeManager *, gboolean value, gpointer data)
{
  auto *c = static_cast<Connection *> (data);
  record (c->recorder, std::string (c->name) + (value ? " TRUE" : " FALSE"));
}

// Has the GClosureNotify signature, which g_free() itself lacks. GObject calls it when the closure
// goes, on disconnection or with the manager, so no test frees a Connection by hand.
void
free_connection (gpointer data, GClosure *)
{
  g_free (data);
}

void
recorder_connect (Recorder *recorder, VolumeManager *manager)
{
  // The signals that carry a storage id and a boolean; on_volume_signal() fits exactly these.
  static const char *const volume_signals[] = {
    "availability_changed", "exiting_changed",  "remove_changed",   "full_changed",
    "lock_changed",         "readonly_changed", "writable_changed", "database_change",
  };
  auto connect = [&] (const char *name, GCallback callback) {
    Connection *c = g_new0 (Connection, 1);
    c->recorder = recorder;
    c->name = name;
    // The ids are kept so that the tear-down can disconnect the handlers from the shared manager
    // before the recorder they point to is deleted.
    recorder->handlers.push_back (
        g_signal_connect_data (manager, name, callback, c, free_connection, (GConnectFlags) 0));
  };
  for (const char *name : volume_signals)
    connect (name, G_CALLBACK (on_volume_signal));
  connect ("indexer_change", G_CALLBACK (on_indexer_change));
}

// Hands over what has been seen and leaves the list empty, so each check covers just the signals
// since the previous one.
std::vector<std::string>
recorder_take (Recorder *recorder)
{
  g_mutex_lock (&recorder->lock);
  std::vector<std::string> seen = std::move (recorder->seen);
  // A moved-from vector is valid but its content is unspecified; clearing makes it surely empty
  // for the next signals.
  recorder->seen.clear ();
  g_mutex_unlock (&recorder->lock);
  return seen;
}

// Compares count, order and values at once, and an empty list asserts silence. Both sides are
// joined into one text so that a failure prints the two full sequences. Call it after the events
// are flushed and any completions of interest are waited for, or late signals fall into the next
// check.
void
assert_seen (Recorder *recorder, const std::vector<std::string> &expected)
{
  std::vector<std::string> seen = recorder_take (recorder);
  std::string seen_text, expected_text;
  for (const std::string &s : seen)
    seen_text += s + "\n";
  for (const std::string &s : expected)
    expected_text += s + "\n";
  g_assert_cmpstr (seen_text.c_str (), ==, expected_text.c_str ());
}

// Looks for a whole line, not a part of one, and says nothing about order or repeats;
// storage_log() serves for those.
bool
storage_log_has (const std::string &line)
{
  gchar **log = storage_stand_in_call_log ();
  bool found = false;
  for (gchar **l = log; *l != nullptr; l++)
    found = found || line == *l;
  g_strfreev (log);
  return found;
}

// Tells by its path whether the manager still knows the volume. Being listed is not being useable:
// a volume that is going but still has a user is listed and not useable.
bool
listed (const char *storage_id)
{
  gchar *path = volume_manager_get_path (vm (), storage_id);
  const bool found = path != nullptr;
  g_free (path);
  return found;
}

// The flush makes the manager handle the event before this returns, so the caller can check
// signals and queries straight away. It does not cover set-ups and releases, which complete on the
// storage manager's thread.
void
send_and_flush (const TestStorageStatus &status)
{
  test_send_storage_status (&status);
  event_stand_in_flush ();
}

// Waits for releases as well as set-ups, for at most 10 seconds. Tests that hold completions turn
// the hold off first, since a held call has not completed.
void
wait_setups ()
{
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));
}

// g_test_add() allocates the fixture as plain memory: the recorder is a
// C++ object of its own.
struct Fixture {
  Recorder *recorder;
};

void
fixture_set_up (Fixture *f, gconstpointer)
{
  f->recorder = new Recorder;
  g_mutex_init (&f->recorder->lock);
  // These switches and the log belong to the storage manager and outlive a test. Clearing the log
  // here lets a test look for a line without finding one left by an earlier test.
  storage_stand_in_set_start_fails (FALSE);
  storage_stand_in_set_completion_fails (FALSE);
  storage_stand_in_set_hold (FALSE);
  storage_stand_in_clear_call_log ();
  recorder_connect (f->recorder, vm ());
}

void
fixture_tear_down (Fixture *f, gconstpointer)
{
  // Pending completions must finish while the recorder still exists, since they can emit signals.
  // Only then are the handlers disconnected, and only after that the mutex and the recorder
  // destroyed; another order could let a handler lock a mutex that is gone.
  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  storage_stand_in_set_start_fails (FALSE);
  storage_stand_in_set_completion_fails (FALSE);
  for (gulong handler : f->recorder->handlers)
    g_signal_handler_disconnect (vm (), handler);
  g_mutex_clear (&f->recorder->lock);
  delete f->recorder;
  // A test's volumes are not announced to the next test's child processes.
  test_status_senders_restart ();
}

// Announces a mounted, writable volume and waits for its set-up.
void
announce_ready (Fixture *f, const char *storage_id, const char *mount_path)
{
  send_and_flush (test_storage_status (storage_id, mount_path));
  wait_setups ();
  // Also empties the recorder, so the caller starts from a clean list. Anything left in it from
  // before would make this check fail.
  assert_seen (f->recorder, { std::string ("availability_changed ") + storage_id + " TRUE" });
}

void
test_singleton (Fixture *, gconstpointer)
{
  // A second g_object_new() must give back the same instance with one more reference.
  GObject *again = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  g_assert_true (again == vm_object);
  g_assert_true ((gpointer) vm () == (gpointer) vm_object);
  // One reference is main()'s and one is the one just taken, so the vm() call above has added
  // none.
  g_assert_cmpuint (again->ref_count, ==, 2);
  g_object_unref (again);
}

// A full volume stays useable and loses only its writability. The change arrives as two signals,
// the cause first and the resulting writability last, and the same pair comes back with opposite
// values when space returns.
void
test_fixture_volume_full_then_writable (Fixture *f, gconstpointer)
{
  TestVolume *volume = test_volume_new ("fixture-volume");
  const char *id = test_volume_storage_id (volume);
  g_assert_true (g_file_test (test_volume_mount_path (volume), G_FILE_TEST_IS_DIR));
  g_assert_true (volume_manager_is_useable (vm (), id));
  g_assert_true (rec_indexer_is_writable (id));
  {
    gchar *path = rec_indexer_get_mount_path (id);
    g_assert_cmpstr (path, ==, test_volume_mount_path (volume));
    g_free (path);
  }
  assert_seen (f->recorder, { "availability_changed fixture-volume TRUE" });

  test_volume_set_full (volume, TRUE);
  assert_seen (f->recorder,
               { "full_changed fixture-volume TRUE", "writable_changed fixture-volume FALSE" });
  g_assert_true (volume_manager_is_useable (vm (), id));
  g_assert_false (volume_manager_is_writable (vm (), id));

  test_volume_set_full (volume, FALSE);
  assert_seen (f->recorder,
               { "full_changed fixture-volume FALSE", "writable_changed fixture-volume TRUE" });

  // Copied, because the path is needed after test_volume_free() to see that the directory went
  // with the volume.
  std::string dir = test_volume_mount_path (volume);
  test_volume_free (volume);
  g_assert_false (g_file_test (dir.c_str (), G_FILE_TEST_EXISTS));
}

void
test_first_event_adds_at_once (Fixture *f, gconstpointer)
{
  // With completions held, the announcement checked next can come only from the event itself, not
  // from the end of the set-up.
  storage_stand_in_set_hold (TRUE);
  send_and_flush (test_storage_status ("first", "/mnt/first"));
  // Announced before its set-up has completed.
  assert_seen (f->recorder, { "availability_changed first TRUE" });
  g_assert_true (volume_manager_is_useable (vm (), "first"));
  g_assert_true (storage_log_has (std::string ("setup first ") + APP_ID + " ."));

  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  // The completed set-up must not announce the volume a second time.
  assert_seen (f->recorder, {});
}

void
test_first_event_unavailable_adds_nothing (Fixture *f, gconstpointer)
{
  // Both ways of being unavailable are tried in different letter cases. A volume that is first
  // heard of while going is neither listed nor announced, and no set-up is started for it.
  for (const char *available : { "No", "Exiting", "exiting", "NO" }) {
    TestStorageStatus status = test_storage_status ("going", "/mnt/going");
    status.available = available;
    send_and_flush (status);
    assert_seen (f->recorder, {});
    g_assert_false (listed ("going"));
  }
  g_assert_false (storage_log_has (std::string ("setup going ") + APP_ID + " ."));
}

// A status change of a volume whose set-up has completed.
struct ChangeCase {
  const char *id;
  // The five texts go into the event as written. Spellings such as "yes" and "YES" are mixed in on
  // purpose, as the manager has to read them alike.
  const char *available;
  const char *removed;
  const char *full;
  const char *locked;
  const char *read_only;
  // Sends "/mnt/<id>-new" in place of the mount point the volume was announced with.
  bool new_mount;
  std::vector<std::string> expected;
  // Decides two checks: whether the manager still lists the volume, and, when it does not, that a
  // release was sent for it.
  bool listed_after;
  // Registers a user before the event, which keeps a departing volume in the table. The default
  // lets the other rows leave it out.
  bool in_use = false;
};

// Each row announces a volume of its own, sends one changed event and compares the whole signal
// sequence. In "c-two" both full and locked turn to yes, giving two cause signals but a single
// "writable_changed" after them. "c-same" repeats the announced values and must stay silent.
void
test_change_emits_signal_set (Fixture *f, gconstpointer)
{
  const ChangeCase cases[] = {
    { "c-full",
      "Yes",
      "No",
      "yes",
      "No",
      "No",
      false,
      { "full_changed c-full TRUE", "writable_changed c-full FALSE" },
      true },
    { "c-lock",
      "Yes",
      "No",
      "No",
      "Yes",
      "No",
      false,
      { "lock_changed c-lock TRUE", "writable_changed c-lock FALSE" },
      true },
    { "c-ro",
      "Yes",
      "No",
      "No",
      "No",
      "YES",
      false,
      { "readonly_changed c-ro TRUE", "writable_changed c-ro FALSE" },
      true },
    { "c-two",
      "Yes",
      "No",
      "Yes",
      "Yes",
      "No",
      false,
      { "full_changed c-two TRUE", "lock_changed c-two TRUE", "writable_changed c-two FALSE" },
      true },
    { "c-removed", "Yes", "Yes", "No", "No", "No", false, { "remove_changed c-removed TRUE" }, true },
    { "c-mount", "Yes", "No", "No", "No", "No", true, { "availability_changed c-mount TRUE" }, true },
    { "c-same", "Yes", "No", "No", "No", "No", false, {}, true },
    { "c-exiting",
      "Exiting",
      "Yes",
      "No",
      "No",
      "No",
      false,
      { "exiting_changed c-exiting TRUE", "remove_changed c-exiting TRUE" },
      false },
    // Released at once: only the flags of the release and the writability.
    { "c-gone",
      "No",
      "Yes",
      "Yes",
      "No",
      "No",
      false,
      { "availability_changed c-gone FALSE", "remove_changed c-gone TRUE",
        "writable_changed c-gone FALSE" },
      false },
    // Kept while in use, so the new mount point is announced too: both
    // signals of one event, availability first.
    { "c-busy-exiting",
      "Exiting",
      "No",
      "No",
      "No",
      "No",
      true,
      { "availability_changed c-busy-exiting FALSE", "exiting_changed c-busy-exiting TRUE" },
      true,
      true },
  };
  for (const ChangeCase &c : cases) {
    std::string mount = std::string ("/mnt/") + c.id;
    announce_ready (f, c.id, mount.c_str ());
    // Has to come before the event: without a user, the departure would release the volume at once
    // and leave no new path to check.
    if (c.in_use)
      volume_manager_used_storage (vm (), c.id);
    std::string new_mount = mount + "-new";
    TestStorageStatus status =
        test_storage_status (c.id, c.new_mount ? new_mount.c_str () : mount.c_str ());
    status.available = c.available;
    status.removed = c.removed;
    status.full = c.full;
    status.locked = c.locked;
    status.read_only = c.read_only;
    send_and_flush (status);
    assert_seen (f->recorder, c.expected);
    g_assert_cmpint (listed (c.id), ==, c.listed_after);
    // A release is logged exactly when the volume has left the table; a volume that stays must not
    // have been released.
    g_assert_cmpint (storage_log_has (std::string ("release ") + c.id + " " + APP_ID + " ."), ==,
                     !c.listed_after);
    // Checked before the last user leaves, because the busy volume is forgotten at that moment and
    // its path with it.
    if (c.new_mount) {
      gchar *path = volume_manager_get_path (vm (), c.id);
      g_assert_cmpstr (path, ==, new_mount.c_str ());
      g_free (path);
    }
    // Returns TRUE because the departure was waiting for this user.
    if (c.in_use)
      g_assert_true (volume_manager_unused_storage (vm (), c.id));
  }

  // A repeated removal is announced again.
  TestStorageStatus removed = test_storage_status ("c-removed", "/mnt/c-removed");
  removed.removed = "Yes";
  send_and_flush (removed);
  assert_seen (f->recorder, { "remove_changed c-removed TRUE" });
  // Removal alone leaves the volume listed, as its row above shows, but it is no longer useable.
  g_assert_false (volume_manager_is_useable (vm (), "c-removed"));
}

// While a set-up is in progress, later changes are held and merged into one signal of each kind,
// with the latest value. The merged signals go out when the set-up completes.
void
test_pending_signals_merged_at_setup (Fixture *f, gconstpointer)
{
  storage_stand_in_set_hold (TRUE);
  send_and_flush (test_storage_status ("held", "/mnt/held"));
  assert_seen (f->recorder, { "availability_changed held TRUE" });

  TestStorageStatus status = test_storage_status ("held", "/mnt/held");
  status.full = "Yes";
  send_and_flush (status);
  // The first event held full TRUE and writable FALSE. This one turns full back to FALSE and adds
  // lock TRUE, while the lock keeps writable at FALSE. The completion therefore sends full FALSE,
  // lock TRUE and writable FALSE, and the full TRUE in between is never seen.
  status.full = "No";
  status.locked = "Yes";
  send_and_flush (status);
  assert_seen (f->recorder, {});
  // The table follows the events even while the signals wait.
  g_assert_false (volume_manager_is_writable (vm (), "held"));

  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  assert_seen (f->recorder, { "full_changed held FALSE", "lock_changed held TRUE",
                              "writable_changed held FALSE" });

  // From now on they flow directly.
  status.locked = "No";
  send_and_flush (status);
  assert_seen (f->recorder, { "lock_changed held FALSE", "writable_changed held TRUE" });

  // Going and back before the set-up completes: the held signals of both
  // events come with the completion, availability first.
  storage_stand_in_set_hold (TRUE);
  // Uses a new id, since "held" has completed its set-up and its signals are no longer held.
  send_and_flush (test_storage_status ("held-back", "/mnt/held-back"));
  assert_seen (f->recorder, { "availability_changed held-back TRUE" });
  TestStorageStatus going = test_storage_status ("held-back", "/mnt/held-back");
  going.available = "Exiting";
  send_and_flush (going);
  send_and_flush (test_storage_status ("held-back", "/mnt/held-back"));
  assert_seen (f->recorder, {});
  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  assert_seen (f->recorder,
               { "availability_changed held-back TRUE", "exiting_changed held-back FALSE" });
  g_assert_true (volume_manager_is_useable (vm (), "held-back"));
  // The return came before the set-up completed, so the departure in between must not lead to a
  // release.
  g_assert_false (storage_log_has (std::string ("release held-back ") + APP_ID + " ."));
}

// A volume that goes while its set-up runs stays listed, though not useable, until the set-up
// completes; the release follows then. This keeps a release from overtaking its set-up.
void
test_release_requested_during_setup (Fixture *f, gconstpointer)
{
  storage_stand_in_set_hold (TRUE);
  send_and_flush (test_storage_status ("brief", "/mnt/brief"));
  TestStorageStatus status = test_storage_status ("brief", "/mnt/brief");
  status.available = "No";
  send_and_flush (status);
  g_assert_true (listed ("brief"));
  g_assert_false (volume_manager_is_useable (vm (), "brief"));

  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  g_assert_false (listed ("brief"));
  g_assert_true (storage_log_has (std::string ("release brief ") + APP_ID + " ."));
  // The held signals went with the volume.
  assert_seen (f->recorder, { "availability_changed brief TRUE" });
}

// One way for a set-up to fail: start_fails makes the call itself fail, otherwise the call starts
// and its completion reports the error. The message is a glob pattern, with "*" standing for the
// error text.
struct SetupFailure {
  const char *id;
  bool start_fails;
  const char *message;
};

// A failed set-up is logged and reported once as a read/write error, but the volume stays in use.
// Its later changes must flow directly; if the failure left the set-up marked as running, the
// read-only signals at the end would stay held.
void
test_failed_setup_still_used (Fixture *f, gconstpointer)
{
  const SetupFailure cases[] = {
    { "no-start", true, "Could not start setup storage 'no-start', error: *" },
    { "no-setup", false, "Could not setup storage 'no-setup', error: *" },
  };
  for (const SetupFailure &c : cases) {
    storage_stand_in_set_start_fails (c.start_fails);
    storage_stand_in_set_completion_fails (!c.start_fails);
    // Must be registered before the event, and is checked only after wait_setups(), since a
    // failing completion logs from the storage manager's thread.
    g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, c.message);
    send_and_flush (test_storage_status (c.id, "/mnt/failed"));
    wait_setups ();
    g_test_assert_expected_messages ();
    storage_stand_in_set_start_fails (FALSE);
    storage_stand_in_set_completion_fails (FALSE);

    g_assert_cmpuint (storage_stand_in_read_write_errors (c.id), ==, 1);
    g_assert_true (volume_manager_is_useable (vm (), c.id));
    assert_seen (f->recorder, { std::string ("availability_changed ") + c.id + " TRUE" });

    TestStorageStatus status = test_storage_status (c.id, "/mnt/failed");
    status.read_only = "Yes";
    send_and_flush (status);
    assert_seen (f->recorder, { std::string ("readonly_changed ") + c.id + " TRUE",
                                std::string ("writable_changed ") + c.id + " FALSE" });
  }
}

// The return value of volume_manager_unused_storage() tells whether the volume is gone from the
// table. It is FALSE for the first use and return, when no departure is pending, and TRUE for the
// second, which sends the postponed release.
void
test_release_waits_for_last_user (Fixture *f, gconstpointer)
{
  announce_ready (f, "busy", "/mnt/busy");
  volume_manager_used_storage (vm (), "busy");
  g_assert_false (volume_manager_unused_storage (vm (), "busy"));
  volume_manager_used_storage (vm (), "busy");

  TestStorageStatus status = test_storage_status ("busy", "/mnt/busy");
  status.available = "No";
  send_and_flush (status);
  assert_seen (f->recorder, { "availability_changed busy FALSE" });
  g_assert_true (listed ("busy"));
  g_assert_false (volume_manager_is_useable (vm (), "busy"));
  g_assert_false (storage_log_has (std::string ("release busy ") + APP_ID + " ."));

  g_assert_true (volume_manager_unused_storage (vm (), "busy"));
  g_assert_false (listed ("busy"));
  g_assert_true (storage_log_has (std::string ("release busy ") + APP_ID + " ."));
  // The departure was announced when the event came; the release itself is silent.
  assert_seen (f->recorder, {});
}

// The whole log in call order, for tests that must see that nothing else was called. The strings
// are copied into the vector before the log is freed.
std::vector<std::string>
storage_log ()
{
  gchar **log = storage_stand_in_call_log ();
  std::vector<std::string> lines (log, log + g_strv_length (log));
  g_strfreev (log);
  return lines;
}

// Asks through the manager and through the library's own rec_indexer_is_writable(), so the two
// views are checked together.
void
assert_usable_and_writable (const char *storage_id)
{
  g_assert_true (listed (storage_id));
  g_assert_true (volume_manager_is_useable (vm (), storage_id));
  g_assert_true (volume_manager_is_writable (vm (), storage_id));
  g_assert_true (rec_indexer_is_writable (storage_id));
}

struct ComebackCase {
  const char *id;
  const char *going;  // "DiskAvailable" of the event that takes the volume away
  // The signals of the departure, then below those of the return. They are not mirror images:
  // leaving by "Exiting" gives only an exiting signal, while coming back gives availability and
  // exiting.
  std::vector<std::string> gone;
  std::vector<std::string> back;
};

// Back before the last user leaves: the release was only requested, never
// sent, so it is withdrawn and the volume keeps its set-up.
void
test_usable_again_before_release (Fixture *f, gconstpointer)
{
  const ComebackCase cases[] = {
    { "back-no",
      "No",
      { "availability_changed back-no FALSE" },
      { "availability_changed back-no TRUE" } },
    { "back-exiting",
      "Exiting",
      { "exiting_changed back-exiting TRUE" },
      { "availability_changed back-exiting TRUE", "exiting_changed back-exiting FALSE" } },
  };
  for (const ComebackCase &c : cases) {
    std::string mount = std::string ("/mnt/") + c.id;
    announce_ready (f, c.id, mount.c_str ());
    // Drops the set-up line of the announcement, so an empty log later proves that neither a
    // release nor a second set-up was sent.
    storage_stand_in_clear_call_log ();
    volume_manager_used_storage (vm (), c.id);

    TestStorageStatus status = test_storage_status (c.id, mount.c_str ());
    status.available = c.going;
    send_and_flush (status);
    assert_seen (f->recorder, c.gone);
    g_assert_false (volume_manager_is_useable (vm (), c.id));

    send_and_flush (test_storage_status (c.id, mount.c_str ()));
    assert_seen (f->recorder, c.back);
    assert_usable_and_writable (c.id);

    // The last user leaves: nothing is released, nothing forgotten.
    g_assert_false (volume_manager_unused_storage (vm (), c.id));
    wait_setups ();
    assert_usable_and_writable (c.id);
    g_assert_true (storage_log ().empty ());

    // Its next departure is handled as any other.
    status.available = "No";
    send_and_flush (status);
    g_assert_false (listed (c.id));
    g_assert_true (
        storage_log ()
        == std::vector<std::string>{ std::string ("release ") + c.id + " " + APP_ID + " ." });
    // The departure's signals are not the point here, but they must be removed or the next row's
    // announce_ready() would find them.
    recorder_take (f->recorder);
  }
}

// Back after the last user left: the release has been sent. The volume is
// set up again, but only once the storage manager has completed the
// release, so the two calls stay paired and in order.
void
test_usable_again_after_release (Fixture *f, gconstpointer)
{
  announce_ready (f, "again", "/mnt/again");
  volume_manager_used_storage (vm (), "again");
  TestStorageStatus status = test_storage_status ("again", "/mnt/again");
  status.available = "No";
  send_and_flush (status);
  assert_seen (f->recorder, { "availability_changed again FALSE" });
  storage_stand_in_clear_call_log ();

  // Keeps the release running, so that the volume can come back in the middle of it.
  storage_stand_in_set_hold (TRUE);
  // The volume leaves the table as soon as the release is sent, without waiting for its
  // completion. The event that follows therefore finds it unlisted and announces it as new.
  g_assert_true (volume_manager_unused_storage (vm (), "again"));
  g_assert_false (listed ("again"));

  send_and_flush (test_storage_status ("again", "/mnt/again"));
  assert_seen (f->recorder, { "availability_changed again TRUE" });
  g_assert_true (listed ("again"));
  const std::string release = std::string ("release again ") + APP_ID + " .";
  const std::string setup = std::string ("setup again ") + APP_ID + " .";
  // No set-up while the release runs.
  g_assert_true (storage_log () == std::vector<std::string>{ release });

  // Changes meanwhile are held as for any set-up in progress.
  status = test_storage_status ("again", "/mnt/again");
  status.full = "Yes";
  send_and_flush (status);
  assert_seen (f->recorder, {});

  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  // The inner parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  g_assert_true ((storage_log () == std::vector<std::string>{ release, setup }));
  assert_seen (f->recorder, { "full_changed again TRUE", "writable_changed again FALSE" });

  send_and_flush (test_storage_status ("again", "/mnt/again"));
  assert_seen (f->recorder, { "full_changed again FALSE", "writable_changed again TRUE" });
  assert_usable_and_writable ("again");
  // The new entry has no user, so this call has no matching use. It must answer FALSE and release
  // nothing, which also shows that the earlier departure was not carried over.
  g_assert_false (volume_manager_unused_storage (vm (), "again"));
  assert_usable_and_writable ("again");
}

// As for set-ups, either the call or its completion fails. The level differs too: a release that
// cannot be started is a warning, one that fails later is informational.
struct ReleaseFailure {
  const char *id;
  bool start_fails;
  GLogLevelFlags level;
  const char *message;
};

// The volume is forgotten and its departure announced once, whether or not the release succeeds; a
// failure shows only in the log.
void
test_failed_release_forgets_volume (Fixture *f, gconstpointer)
{
  const ReleaseFailure cases[] = {
    { "r-start", true, G_LOG_LEVEL_WARNING, "Could not release storage 'r-start', error: *" },
    { "r-done", false, G_LOG_LEVEL_INFO, "Could not release storage 'r-done', error: *" },
  };
  for (const ReleaseFailure &c : cases) {
    announce_ready (f, c.id, "/mnt/release");
    storage_stand_in_set_start_fails (c.start_fails);
    storage_stand_in_set_completion_fails (!c.start_fails);
    // Needed for more than checking the text: g_test_init() makes warnings fatal, so an unexpected
    // one would abort the program.
    g_test_expect_message (nullptr, c.level, c.message);
    TestStorageStatus status = test_storage_status (c.id, "/mnt/release");
    status.available = "No";
    send_and_flush (status);
    wait_setups ();
    g_test_assert_expected_messages ();
    storage_stand_in_set_start_fails (FALSE);
    storage_stand_in_set_completion_fails (FALSE);
    g_assert_false (listed (c.id));
    assert_seen (f->recorder, { std::string ("availability_changed ") + c.id + " FALSE" });
  }
}

// The indexer's state lives in the shared manager, so it depends on the tests that ran before.
// Pausing brings it to a known state, and the signals are thrown away because they appear only if
// it was active.
void
reset_indexer (Fixture *f)
{
  test_send_indexer_status ("Paused", nullptr);
  event_stand_in_flush ();
  recorder_take (f->recorder);
}

void
test_database_ready_and_cleared (Fixture *f, gconstpointer)
{
  reset_indexer (f);
  announce_ready (f, "db-a", "/mnt/db-a");
  announce_ready (f, "db-b", "/mnt/db-b");

  // The stray commas leave empty pieces in the list, which must be skipped and not taken for
  // storage ids.
  test_send_indexer_status ("Active", ",db-a,,db-b,");
  event_stand_in_flush ();
  // Newest volume first.
  assert_seen (f->recorder,
               { "database_change db-b TRUE", "database_change db-a TRUE", "indexer_change TRUE" });
  g_assert_true (volume_manager_indexer_ready (vm ()));
  g_assert_true (volume_manager_database_ready (vm (), "db-a"));
  g_assert_true (rec_indexer_database_ready ("db-b"));
  g_assert_false (volume_manager_database_ready (vm (), ""));
  wait_setups ();
  // The two spaces are meant: this is the line that a set-up for an empty piece of the list would
  // have logged.
  g_assert_false (storage_log_has (std::string ("setup  ") + APP_ID + " ."));

  // Repeated: nothing changed.
  test_send_indexer_status ("Active", "db-b,db-a");
  event_stand_in_flush ();
  assert_seen (f->recorder, {});

  // The list still names both volumes, yet a paused indexer makes every database not ready. The
  // volumes are told first and the indexer's own change comes last, as when it became active.
  test_send_indexer_status ("Paused", "db-a,db-b");
  event_stand_in_flush ();
  assert_seen (f->recorder, { "database_change db-b FALSE", "database_change db-a FALSE",
                              "indexer_change FALSE" });
  g_assert_false (volume_manager_indexer_ready (vm ()));
  g_assert_false (volume_manager_database_ready (vm (), "db-a"));
}

// An id known only from the indexer's list gets an entry and a set-up of its own. The indexer's
// change is announced at once, but the database counts as ready, and is announced, only when that
// set-up completes.
void
test_database_of_unknown_volume_comes_with_setup (Fixture *f, gconstpointer)
{
  reset_indexer (f);
  storage_stand_in_set_hold (TRUE);
  test_send_indexer_status ("Active", "ghost");
  event_stand_in_flush ();
  assert_seen (f->recorder, { "indexer_change TRUE" });
  g_assert_true (storage_log_has (std::string ("setup ghost ") + APP_ID + " ."));
  g_assert_false (volume_manager_database_ready (vm (), "ghost"));

  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  assert_seen (f->recorder, { "database_change ghost TRUE" });
  g_assert_true (volume_manager_database_ready (vm (), "ghost"));
  // Named by the indexer only: no mount path, so no recording goes there.
  g_assert_false (volume_manager_is_useable (vm (), "ghost"));
  g_assert_false (volume_manager_is_writable (vm (), "ghost"));
  // Leaves the shared manager with a paused indexer for the tests that follow.
  reset_indexer (f);
}

void
test_incomplete_event_changes_nothing (Fixture *f, gconstpointer)
{
  announce_ready (f, "partial", "/mnt/partial");
  // Pointers to members let one loop leave out each key of the event in turn.
  const char *TestStorageStatus::*const keys[] = {
    &TestStorageStatus::disk_id,   &TestStorageStatus::mount_point,  &TestStorageStatus::available,
    &TestStorageStatus::removed,   &TestStorageStatus::full,         &TestStorageStatus::locked,
    &TestStorageStatus::read_only, &TestStorageStatus::storage_disk,
  };
  for (const char *TestStorageStatus::*key : keys) {
    TestStorageStatus status = test_storage_status ("partial", "/mnt/partial");
    // A change that would show: if the manager applied the keys it could read before it met the
    // missing one, "full_changed" would turn up in the check after the loop.
    status.full = "Yes";
    // Set last, so that in the pass for the full key it replaces the "Yes" above.
    status.*key = nullptr;
    g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "Event key unreadable");
    send_and_flush (status);
    g_test_assert_expected_messages ();
  }
  assert_seen (f->recorder, {});
  g_assert_true (volume_manager_is_writable (vm (), "partial"));
}

// Tries both directions: a listed volume must not be taken away by such an event, and an unknown
// one must not be added by it.
void
test_non_storage_disk_ignored (Fixture *f, gconstpointer)
{
  announce_ready (f, "storage", "/mnt/storage");
  TestStorageStatus status = test_storage_status ("storage", "/mnt/storage");
  status.available = "No";
  status.storage_disk = "No";
  send_and_flush (status);
  TestStorageStatus other = test_storage_status ("not-storage", "/mnt/other");
  other.storage_disk = "no";
  send_and_flush (other);

  assert_seen (f->recorder, {});
  g_assert_true (volume_manager_is_useable (vm (), "storage"));
  g_assert_false (listed ("not-storage"));
}

void
test_unlisted_ids_answered_alike (Fixture *, gconstpointer)
{
  // The cast gives both elements the same type; a bare nullptr next to a string literal would keep
  // the list's type from being deduced.
  for (const char *id : { (const char *) nullptr, "never-announced" }) {
    g_assert_null (volume_manager_get_path (vm (), id));
    g_assert_false (volume_manager_is_useable (vm (), id));
    g_assert_false (volume_manager_is_writable (vm (), id));
    g_assert_false (volume_manager_database_ready (vm (), id));
    // Using an unlisted volume must not create an entry for it, which the next call shows: it
    // answers TRUE, as for any volume that is not in the table.
    volume_manager_used_storage (vm (), id);
    g_assert_true (volume_manager_unused_storage (vm (), id));
    g_assert_false (rec_indexer_is_writable (id));
    g_assert_false (rec_indexer_database_ready (id));
    g_assert_null (rec_indexer_get_mount_path (id));
  }
}

// A set-up and a release still held by the storage manager when the volume
// manager goes away: their completions find it gone and do nothing.
void
test_completion_after_dispose (Fixture *f, gconstpointer)
{
  // The test destroys the manager that the other tests share, so its body runs in a child process.
  // A null path makes the child run this same test, and the parent only checks that it passed
  // within 30 seconds.
  if (!g_test_subprocess ()) {
    g_test_trap_subprocess (nullptr, 30 * G_USEC_PER_SEC, (GTestSubprocessFlags) 0);
    g_test_trap_assert_passed ();
    return;
  }
  announce_ready (f, "late-release", "/mnt/late-release");
  storage_stand_in_set_hold (TRUE);
  // Leaves two calls open at once: this set-up, with a held full signal, and the release sent
  // further down.
  send_and_flush (test_storage_status ("late-setup", "/mnt/late-setup"));
  TestStorageStatus status = test_storage_status ("late-setup", "/mnt/late-setup");
  status.full = "Yes";
  send_and_flush (status);
  status = test_storage_status ("late-release", "/mnt/late-release");
  status.available = "No";
  send_and_flush (status);
  g_assert_true (storage_log_has (std::string ("release late-release ") + APP_ID + " ."));
  recorder_take (f->recorder);

  // Disconnected by hand while the manager still exists, as the tear-down could no longer reach it
  // through vm().
  for (gulong handler : f->recorder->handlers)
    g_signal_handler_disconnect (vm_object, handler);
  f->recorder->handlers.clear ();
  g_object_unref (vm_object);
  vm_object = nullptr;
  g_assert_null (volume_manager ());

  // A successful completion would leave no trace. Made to fail, each one logs a message, and that
  // proves it ran after the manager was gone. The messages are expected in the order the calls
  // were made, the set-up before the release.
  storage_stand_in_set_completion_fails (TRUE);
  // The failures are still logged; nothing else happens.
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "Could not setup storage 'late-setup'*");
  // The storage manager's own note of the read/write error report.
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "*'late-setup'*");
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "Could not release storage 'late-release'*");
  storage_stand_in_set_hold (FALSE);
  wait_setups ();
  g_test_assert_expected_messages ();
  assert_seen (f->recorder, {});
}

// Runs in both processes. The parent still has its manager and takes the usual path; in the child
// vm() gives null, so only the switch and the recorder are put back.
void
test_completion_after_dispose_tear_down (Fixture *f, gconstpointer data)
{
  if (vm_object != nullptr) {
    fixture_tear_down (f, data);
    return;
  }
  storage_stand_in_set_completion_fails (FALSE);
  g_mutex_clear (&f->recorder->lock);
  delete f->recorder;
}

// Gives each test a fresh Fixture with the common set-up. Only the dispose test passes a tear-down
// of its own.
void
add (const char *path, void (*test) (Fixture *, gconstpointer),
     void (*tear_down) (Fixture *, gconstpointer) = fixture_tear_down)
{
  g_test_add (path, Fixture, nullptr, fixture_set_up, test, tear_down);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  init_lib_storage_manager ();
  // Created after the storage manager's library is up and given its application id before any test
  // runs, since the set-up and release calls carry that id.
  vm_object = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  volume_manager_set_appid (VOLUME_MANAGER (vm_object), APP_ID);

  add ("/volume/singleton", test_singleton);
  add ("/volume/fixture-volume/full-then-writable", test_fixture_volume_full_then_writable);
  add ("/volume/first-event/adds-and-announces-at-once", test_first_event_adds_at_once);
  add ("/volume/first-event/unavailable-adds-nothing", test_first_event_unavailable_adds_nothing);
  add ("/volume/status/change-emits-signal-set-in-order", test_change_emits_signal_set);
  add ("/volume/status/incomplete-event-changes-nothing", test_incomplete_event_changes_nothing);
  add ("/volume/status/non-storage-disk-ignored", test_non_storage_disk_ignored);
  add ("/volume/setup/pending-signals-merged", test_pending_signals_merged_at_setup);
  add ("/volume/setup/release-requested-while-pending", test_release_requested_during_setup);
  add ("/volume/setup/failed-setup-still-used", test_failed_setup_still_used);
  add ("/volume/release/waits-for-last-user", test_release_waits_for_last_user);
  add ("/volume/release/failed-release-forgets-volume", test_failed_release_forgets_volume);
  add ("/volume/release/usable-again-before-release-withdraws-it",
       test_usable_again_before_release);
  add ("/volume/release/usable-again-after-release-set-up-anew", test_usable_again_after_release);
  add ("/volume/indexer/database-ready-and-cleared", test_database_ready_and_cleared);
  add ("/volume/indexer/unknown-volume-ready-with-setup",
       test_database_of_unknown_volume_comes_with_setup);
  add ("/volume/queries/unlisted-ids-answered-alike", test_unlisted_ids_answered_alike);
  add ("/volume/dispose/late-completions-harmless", test_completion_after_dispose,
       test_completion_after_dispose_tear_down);
  int result = g_test_run ();

  // Null in the child process of the dispose test, which has already dropped this reference. The
  // manager goes before the storage manager's library is shut down.
  if (vm_object != nullptr)
    g_object_unref (vm_object);
  uninit_lib_storage_manager ();
  return result;
}
