// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole recording system across processes on the private bus: the
// real library, the real stand-ins and the real recindex-indexerd.
// Producer and reader run in processes of their own (trapped
// subprocesses of this program, told their part by RECINDEX_E2E_ROLE);
// the test process starts and stops the service and plays the storage
// daemon and odd producers.
#include <glib.h>
#include <glib/gstdio.h>

#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_roles.h"
#include "eventlib.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"
#include "private_mounts.h"
#include "raw_producer.h"
#include "service_calls.h"
#include "volume_fixture.h"

namespace {

// Bound in milliseconds on a wait for a log line, an event or a property. Loops that compare with
// g_get_monotonic_time, which counts microseconds, multiply it by 1000 first.
constexpr guint WAIT_MS = 20000;
// Ninety seconds in microseconds, the unit g_test_trap_subprocess takes. It is well above one 20 s
// wait, so a child stuck in a single wait fails on its own assertion, with its message, before the
// trap kills it.
constexpr guint64 CHILD_TIMEOUT_US = 90 * G_USEC_PER_SEC;

// Callback for nftw. remove() takes files and empty directories alike, and its result is handed
// back because a nonzero value ends the walk: the first entry that cannot be removed leaves the
// rest in place.
int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

// A directory the processes of one test share, with the volume in it.
struct SharedDir {
  // Owned: freed by the destructor, which also deletes the tree. Pass the struct by reference, as
  // start_with_three_waiting does, since a copy would delete and free the same path a second time.
  gchar *path;
  std::string volume;
  // Must run in the test process before run_role, and not in the child: the child finds the
  // directory through the environment it inherits. A test that uses roles therefore calls
  // play_role before it declares its SharedDir.
  SharedDir ()
  {
    path = g_dir_make_tmp ("recindex-e2e-XXXXXX", nullptr);
    g_assert_nonnull (path);
    gchar *v = g_build_filename (path, "volume", nullptr);
    g_assert_cmpint (g_mkdir (v, 0755), ==, 0);
    volume = v;
    g_free (v);
    g_setenv ("RECINDEX_E2E_DIR", path, TRUE);
  }
  // The volume goes with the test: no later service hears of it.
  ~SharedDir ()
  {
    test_status_senders_restart ();
    // FTW_DEPTH hands over a directory after its contents, which remove() needs because it deletes
    // only empty directories. FTW_PHYS does not follow symbolic links, so a link goes itself and
    // its target stays. At most 16 descriptors are held open.
    nftw (path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    g_free (path);
  }
};

// Runs the current test again in a child that plays @role.
void
run_role (const char *role)
{
  // Set before the fork because the child reads its part from the inherited environment. A later
  // call overwrites it, which is how one test runs the producer first and the reader after it.
  g_setenv ("RECINDEX_E2E_ROLE", role, TRUE);
  // A null test path means the test now running. The child enters the same test function from its
  // top, so that function has to begin with play_role or it would start children of its own. The
  // call returns when the child has ended.
  g_test_trap_subprocess (
      nullptr, CHILD_TIMEOUT_US,
      (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT | G_TEST_SUBPROCESS_INHERIT_STDERR));
  // Fails the parent's test when the child exited with a failure, died of a signal or ran out of
  // time.
  g_test_trap_assert_passed ();
}

// In a trapped child: plays its role and returns true.
bool
play_role ()
{
  // Only a child started through g_test_trap_subprocess gets past this. The parent receives false
  // and goes on with the real test, while a caller that receives true must return at once.
  if (!g_test_subprocess ())
    return false;
  const char *role = g_getenv ("RECINDEX_E2E_ROLE");
  const char *dir = g_getenv ("RECINDEX_E2E_DIR");
  // Both variables come from the parent, in run_role and the SharedDir constructor. A null here
  // means the test called run_role without a SharedDir alive before it.
  g_assert_nonnull (role);
  g_assert_nonnull (dir);
  if (g_str_equal (role, "producer"))
    role_producer (dir);
  else if (g_str_equal (role, "reader"))
    role_reader (dir);
  else if (g_str_equal (role, "database-signals"))
    role_database_signals (dir,
                           (GPid) g_ascii_strtoll (g_getenv ("RECINDEX_E2E_DAEMON"), nullptr, 10));
  else
    g_error ("unknown role '%s'", role);
  // An unknown role does not get here, because g_error aborts the child and so fails the parent's
  // test.
  return true;
}

// The log line for an exact set of open volumes, ids joined by commas without spaces:
// "SD_LATE,SD_LATER" gives "ready volumes: 'SD_LATE,SD_LATER'". The closing quote matters, since
// without it the line for SD_LATE alone would also match the one for both.
std::string
ready_line (const char *ids)
{
  return std::string ("Indexer status Active, ready volumes: '") + ids + "'";
}

// Reports the volume as mounted at the given directory. It does not wait for the service to open
// the volume, so tests follow it with a wait for the matching ready_line before they query
// anything.
void
announce (const char *storage_id, const std::string &mount)
{
  TestStorageStatus status = test_storage_status (storage_id, mount.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
}

// UTC text for a time in whole seconds: 1709287200 gives 2024-03-01T10:00:00Z, the base time of
// the generated blocks below. With zero microseconds GLib prints no fraction.
std::string
iso_time (gint64 seconds)
{
  GTimeVal t = { (glong) seconds, 0 };
  gchar *text = g_time_val_to_iso8601 (&t);
  std::string s (text);
  g_free (text);
  return s;
}

// ---------------------------------------------------------------------

void
test_record_then_read_in_other_processes ()
{
  // The child runs this same function. Returning here keeps it from making a second directory and
  // a second service on the bus.
  if (play_role ())
    return;
  SharedDir shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  // The order is fixed: the reader loads the recorded.ini the producer saves in the shared
  // directory. As the producer has exited by then, what the reader gets about the recordings
  // through the library cannot come from the producer's memory.
  run_role ("producer");
  run_role ("reader");
  // A full record and read with well-formed events must not make the service complain even once.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 0);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

void
test_database_signals_follow_the_service ()
{
  if (play_role ())
    return;
  SharedDir shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  gchar *pid = g_strdup_printf ("%d", (int) test_indexer_daemon_pid (daemon));
  // The child sends SIGTERM to this pid, so it has to be in the environment before run_role. It
  // travels as decimal text, and play_role parses it in base 10.
  g_setenv ("RECINDEX_E2E_DAEMON", pid, TRUE);
  g_free (pid);
  run_role ("database-signals");
  // The child stopped the service with SIGTERM: a clean exit.
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// One run of the service's program and a piece of text its output must contain. The arguments come
// without a terminating null, which the loop adds. The pointers are borrowed, so the strings
// behind them must outlive the table.
struct OptionCase {
  std::vector<const char *> args;
  int status;
  const char *output;
};

void
test_options_and_their_failures ()
{
  gchar *bad_config = g_build_filename (g_get_tmp_dir (), "recindex-e2e-bad.conf", nullptr);
  g_assert_true (g_file_set_contents (bad_config,
                                      "# typing mistakes are warned about with their line\n"
                                      "[Indexer]\nBatchSzie=10\nBatchSize=none\n"
                                      "[Indexr]\nVerbose=true\n"
                                      "[retention SD_DISK]\ncheck-interval-seconds=5\n",
                                      -1, nullptr));
  const std::string unknown_key =
      std::string (bad_config) + ":3: Unknown key name 'BatchSzie' in group 'Indexer', ignoring";
  const std::string unknown_group =
      std::string (bad_config) + ":5: Unknown group 'Indexr', ignoring its keys";
  // The key itself is a known one: the reload test sets it in the plain [retention] group. It is
  // unknown only in a group that names a single volume.
  const std::string volume_only_key =
      std::string (bad_config)
      + ":8: Unknown key name 'check-interval-seconds' in group 'retention SD_DISK'";
  // Each case checks one message, so a command line with several messages to check appears several
  // times. Status 2 stands for a wrong command line or configuration, apart from the status 1 that
  // a taken bus name or an unreachable bus gives.
  const OptionCase cases[] = {
    { { "--help" }, 0, "--state-dir=DIR" },
    { { "--help" }, 0, "--config=FILE" },
    { { "--help" }, 0, "--verbose" },
    { { "--help" }, 0, "Exit status:" },
    { { "--version" }, 0, "recindex-indexerd " },
    { { "--bogus" }, 2, "Unknown option --bogus" },
    { { "--bogus" }, 2, "Try 'recindex-indexerd --help' for more information." },
    { { "surplus" }, 2, "Unexpected argument 'surplus'" },
    { { "--config", "/nonexistent/recindex.conf" },
      2,
      "Configuration file '/nonexistent/recindex.conf'" },
    { { "--config", bad_config }, 2, "BatchSize" },
    { { "--config", bad_config }, 2, unknown_key.c_str () },
    { { "--config", bad_config }, 2, unknown_group.c_str () },
    { { "--config", bad_config }, 2, volume_only_key.c_str () },
  };
  for (const OptionCase &c : cases) {
    // The case is const, so the null that ends an argument vector is added to a copy.
    std::vector<const char *> args = c.args;
    args.push_back (nullptr);
    gchar *output = nullptr;
    int status = test_indexer_daemon_run (args.data (), &output);
    // Logged before the checks, so that a failing case shows its whole output and not just the
    // failed comparison.
    g_test_message ("%s: %d %s", c.args[0], status, output);
    g_assert_cmpint (status, ==, c.status);
    g_assert_nonnull (strstr (output, c.output));
    g_free (output);
  }
  g_unlink (bad_config);
  g_free (bad_config);
}

void
test_second_service_finds_the_name_taken ()
{
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  // Both services get the same state directory, yet the refusal expected here is about the bus
  // name. Status 1 sets it apart from a usage error, which gives 2.
  const char *args[] = { "--state-dir", test_indexer_daemon_state_dir (daemon), nullptr };
  gchar *output = nullptr;
  g_assert_cmpint (test_indexer_daemon_run (args, &output), ==, 1);
  g_assert_nonnull (strstr (output, "'com.velk.Indexer' is already owned on the system bus"));
  g_free (output);
  // The first one is not disturbed.
  g_assert_true (test_indexer_daemon_running (daemon));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

void
test_unreachable_bus_is_a_clear_failure ()
{
  // The wrong bus address is set only in a child, because the tests that follow in this process
  // need the real private bus. Returning normally from here is what lets the parent see the child
  // as passed.
  if (g_test_subprocess ()) {
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/recindex-bus", TRUE);
    const char *args[] = { nullptr };
    gchar *output = nullptr;
    g_assert_cmpint (test_indexer_daemon_run (args, &output), ==, 1);
    g_assert_nonnull (strstr (output, "cannot reach the system bus"));
    g_free (output);
    return;
  }
  // No role is involved: g_test_subprocess alone tells the two sides apart. Only the child's error
  // output is passed through.
  g_test_trap_subprocess (nullptr, CHILD_TIMEOUT_US, G_TEST_SUBPROCESS_INHERIT_STDERR);
  g_test_trap_assert_passed ();
}

void
test_sigterm_sends_paused_and_exits_0 ()
{
  // The recorder has to exist before the service starts, or the first "Active" could go by unseen.
  EventRecorder *status = event_recorder_new ("topic0", "Indexer", "topic1", "Status", nullptr);
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  // Waits go by the number of events received, reads by an index from 0: after waiting for 1,
  // event 0 can be read.
  g_assert_true (event_recorder_wait (status, 1, WAIT_MS));
  g_assert_cmpstr (event_recorder_get_value (status, 0, "status"), ==, "Active");
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  // The process being gone does not mean its last event has been received here, hence a wait and
  // not a direct read. Reading index 1 also shows that no other status came between "Active" and
  // "Paused".
  g_assert_true (event_recorder_wait (status, 2, WAIT_MS));
  g_assert_cmpstr (event_recorder_get_value (status, 1, "status"), ==, "Paused");
  test_indexer_daemon_free (daemon);
  event_recorder_free (status);
}

void
test_database_location ()
{
  SharedDir shared;
  // Default: on the volume, where the index follows its card.
  TestIndexerDaemon *on_volume = test_indexer_daemon_start_databases_on_volumes ();
  announce ("SD_PLACE", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (on_volume, ready_line ("SD_PLACE").c_str (), 1, WAIT_MS));
  // A fixed place relative to the mount point, without the volume's id, because the directory is
  // already on that volume.
  std::string db = shared.volume + "/.recindex/index.db";
  g_assert_true (g_file_test (db.c_str (), G_FILE_TEST_IS_REGULAR));
  // The first service must be gone before the second starts, since only one can own the bus name.
  g_assert_cmpint (test_indexer_daemon_stop (on_volume), ==, 0);
  test_indexer_daemon_free (on_volume);

  // --state-dir: in the state directory, one directory per volume.
  TestIndexerDaemon *in_state = test_indexer_daemon_start (nullptr);
  announce ("SD_PLACE", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (in_state, ready_line ("SD_PLACE").c_str (), 1, WAIT_MS));
  // Here the volume's id is part of the path, which keeps the databases of several volumes apart
  // in one directory. The first service's file is still on the volume, so only a look at this path
  // proves where the second one writes.
  gchar *state_db =
      g_build_filename (test_indexer_daemon_state_dir (in_state), "SD_PLACE", "index.db", nullptr);
  g_assert_true (g_file_test (state_db, G_FILE_TEST_IS_REGULAR));
  g_free (state_db);
  g_assert_cmpint (test_indexer_daemon_stop (in_state), ==, 0);
  test_indexer_daemon_free (in_state);
}

// The Status1 properties of the service's object, or nullptr.
GVariant *
status_properties ()
{
  // GLib shares one connection per bus within the process, so the unref below gives back this
  // reference and does not close the connection for others.
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_assert_nonnull (bus);
  // Blocks for up to 5 s. The error is dropped on purpose of the interface: a caller learns only
  // from the null result that the service did not answer properly.
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "com.velk.Indexer", "/com/velk/Indexer/Db", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new ("(s)", "com.velk.Indexer.Status1"), G_VARIANT_TYPE ("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref (bus);
  if (reply == nullptr)
    return nullptr;
  // GetAll replies with a tuple around the dictionary. The child holds its own reference, so the
  // reply can be released first. The caller owns the result and must unref it.
  GVariant *properties = g_variant_get_child_value (reply, 0);
  g_variant_unref (reply);
  return properties;
}

// The open volumes joined by commas, in the order the service lists them. With no volume open the
// text is empty, which is what the status test waits for after a removal.
std::string
status_volumes ()
{
  GVariant *properties = status_properties ();
  g_assert_nonnull (properties);
  GVariant *volumes = g_variant_lookup_value (properties, "Volumes", G_VARIANT_TYPE ("as"));
  g_assert_nonnull (volumes);
  gsize n = 0;
  // This returns a new array whose strings still belong to the variant. So the array alone is
  // freed, with g_free and not g_strfreev, and the text is joined before the variant is released.
  const gchar **ids = g_variant_get_strv (volumes, &n);
  gchar *joined = g_strjoinv (",", (gchar **) ids);
  std::string text = joined;
  g_free (joined);
  g_free (ids);
  g_variant_unref (volumes);
  g_variant_unref (properties);
  return text;
}

// Asks the service again every 10 ms until the list matches exactly, and returns false after
// WAIT_MS. A service that does not answer fails the assertion in status_volumes instead of
// counting as a mismatch.
bool
wait_status_volumes (const std::string &want)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  while (status_volumes () != want) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10 * 1000);
  }
  return true;
}

// The read-only Status1 interface tells the version and follows the open
// volumes as the status event does.
void
test_status_interface ()
{
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  GVariant *properties = status_properties ();
  g_assert_nonnull (properties);
  const gchar *version = nullptr;
  // The "&s" format lends a pointer into the dictionary, so properties must stay alive until the
  // version has been copied into the expected text below.
  g_assert_true (g_variant_lookup (properties, "Version", "&s", &version));
  const char *args[] = { "--version", nullptr };
  gchar *output = nullptr;
  g_assert_cmpint (test_indexer_daemon_run (args, &output), ==, 0);
  const std::string printed = std::string ("recindex-indexerd ") + version;
  // The program ends its line with a newline, which g_strstrip cuts off in place. It returns the
  // same pointer, so output is still the one to free.
  g_assert_cmpstr (g_strstrip (output), ==, printed.c_str ());
  g_free (output);
  g_variant_unref (properties);
  // No volume has been announced to this service yet.
  g_assert_true (status_volumes ().empty ());

  SharedDir shared;
  announce ("SD_STATUS", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_STATUS").c_str (), 1, WAIT_MS));
  // The log line alone does not prove that the property has changed too, so the property is
  // polled.
  g_assert_true (wait_status_volumes ("SD_STATUS"));
  // Starts from the same status as the announcement and changes only the two fields that say the
  // storage is gone. No flush is needed after sending, as the poll that follows allows for the
  // delay.
  TestStorageStatus gone = test_storage_status ("SD_STATUS", shared.volume.c_str ());
  gone.available = "No";
  gone.removed = "Yes";
  test_send_storage_status (&gone);
  g_assert_true (wait_status_volumes (""));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// SIGHUP reads the configuration again: what may change takes effect,
// what may not is named, a file that does not read changes nothing, and
// the service goes on (it used to die of the signal, nothing committed).
void
test_sighup_reloads_the_configuration ()
{
  gchar *file = g_build_filename (g_get_tmp_dir (), "recindex-e2e-reload.conf", nullptr);
  g_assert_true (g_file_set_contents (
      file, "[Indexer]\nBatchSize=8000\n[retention]\ncheck-interval-seconds=60\n", -1, nullptr));
  const char *args[] = { "--config", file, nullptr };
  // Starts with BatchSize 8000 and a 60 s retention interval, the values the two rewrites of the
  // file are measured against.
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);

  g_assert_true (
      g_file_set_contents (file,
                           "[Indexer]\nBatchSize=10\n[retention]\ncheck-interval-seconds=5\n"
                           "max-age-days=3\n",
                           -1, nullptr));
  // The signal returns at once and the file is read some time later. So the file is complete
  // before the signal is sent, and the log line tells when the reload is over.
  g_assert_cmpint (kill (test_indexer_daemon_pid (daemon), SIGHUP), ==, 0);
  const std::string reloaded = std::string ("Configuration reloaded from '") + file + "'";
  g_assert_true (test_indexer_daemon_wait_log (daemon, reloaded.c_str (), 1, WAIT_MS));
  // Counted without a wait of its own: the test relies on this line being logged before the one
  // that reports the reload. BatchSize went from 8000 to 10, and it is named exactly once.
  g_assert_cmpuint (test_indexer_daemon_log_count (
                        daemon, "BatchSize changes only when the service starts again"),
                    ==, 1);

  // The same value that ends a starting service with status 2 in the options test. In a running
  // one it must only make the reload fail.
  g_assert_true (g_file_set_contents (file, "[Indexer]\nBatchSize=none\n", -1, nullptr));
  g_assert_cmpint (kill (test_indexer_daemon_pid (daemon), SIGHUP), ==, 0);
  g_assert_true (test_indexer_daemon_wait_log (
      daemon, "Configuration not reloaded, the settings in force stay", 1, WAIT_MS));
  // Still the one from the first reload, so the failed attempt was not reported as done as well.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, reloaded.c_str ()), ==, 1);
  g_assert_true (test_indexer_daemon_running (daemon));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
  g_unlink (file);
  g_free (file);
}

// The key and value pairs of one event, sent as they are, and a piece of the warning the service
// must log for it.
struct MalformedCase {
  std::vector<std::pair<std::string, std::string>> values;
  const char *warning;
};

void
test_malformed_events_change_nothing ()
{
  SharedDir shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  announce ("SD_BAD", shared.volume);
  g_assert_true (test_indexer_daemon_wait_log (daemon, ready_line ("SD_BAD").c_str (), 1, WAIT_MS));
  RawProducer producer;
  // The state to be kept: one recording with one block that is never validly finished. Most of the
  // bad events aim at these two ids, so a wrongly accepted one would show in them.
  producer.create_recording ("REC_OK", "SD_BAD", "2024-03-01T10:00:00Z");
  producer.new_block ("REC_OK", "BLK_OK", "SD_BAD", "2024-03-01T10:00:00Z");
  event_stand_in_flush ();

  // An event may lack several keys, yet one warning naming one key is expected: REC_HALF has no
  // trigger keys at all and TriggerName is reported. A valid block path is the hour of the start
  // time and the block's id, such as 20240301_10/BLK_3 for a start at 10:01, which is why that
  // case fails on its id and not its path.
  const MalformedCase cases[] = {
    { { { "EventName", "FinishedRecording" }, { "RecordingId", "REC_OK" } },
      "Ignored FinishedRecording event of recording 'REC_OK': key 'StopTime' is missing" },
    { { { "EventName", "FinishedRecording" }, { "RecordingId", "REC_OK" }, { "StopTime", "soon" } },
      "Ignored FinishedRecording event of recording 'REC_OK': key 'StopTime' is not an ISO 8601 "
      "time" },
    { { { "EventName", "NewRecordingBlock" },
        { "RecordingId", "REC_OK" },
        { "RecordingBlockId", "BLK_2" },
        { "DiskID", "SD_BAD" },
        { "StartTime", "2024-03-01T10:01:00Z" },
        { "RecordingBlockPath", "../../etc/BLK_2" } },
      "Ignored NewRecordingBlock event of recording 'REC_OK': key 'RecordingBlockPath' is not the "
      "block's path in the volume's layout" },
    { { { "EventName", "NewRecordingBlock" },
        { "RecordingId", "REC_OK" },
        { "RecordingBlockId", "../BLK_3" },
        { "DiskID", "SD_BAD" },
        { "StartTime", "2024-03-01T10:01:00Z" },
        { "RecordingBlockPath", "20240301_10/BLK_3" } },
      "Ignored NewRecordingBlock event of recording 'REC_OK': key 'RecordingBlockId' is not a "
      "single path component" },
    { { { "EventName", "CreateRecording" },
        { "RecordingId", "../REC_EVIL" },
        { "DiskID", "SD_BAD" } },
      "Ignored CreateRecording event: key 'RecordingId' is not a single path component" },
    { { { "EventName", "CreateRecording" },
        { "RecordingId", "REC_HALF" },
        { "DiskID", "SD_BAD" },
        { "StartTime", "2024-03-01T10:00:00Z" } },
      "Ignored CreateRecording event of recording 'REC_HALF': key 'TriggerName' is missing" },
    { { { "EventName", "FinishedRecordingBlock" },
        { "RecordingId", "REC_OK" },
        { "RecordingBlockId", "BLK_OK" },
        { "StopTime", "2024-03-01T10:01:00Z" },
        { "FileSize", "a lot" } },
      "Ignored FinishedRecordingBlock event of recording 'REC_OK': key 'FileSize' is not a file "
      "size" },
    { { { "EventName", "AddRecordingStream" },
        { "RecordingId", "REC_OK" },
        { "StreamIdentifier", "video" },
        { "StreamEncoding", std::string (5000, 'x') },
        { "StreamProperties", "" } },
      "Ignored AddRecordingStream event of recording 'REC_OK': key 'StreamEncoding' is longer than "
      "the limit" },
    // A path that would aim the recording's deletion at another recording's
    // directory, or anywhere else.
    { { { "EventName", "CreateRecording" },
        { "RecordingId", "REC_EVIL" },
        { "DiskID", "SD_BAD" },
        { "TriggerName", "" },
        { "TriggerTrigger", "" },
        { "TriggerType", "" },
        { "Source", " " },
        { "StartTime", "2024-03-01T10:00:00Z" },
        { "RecordingPath", "20240301/10/REC_OK" },
        { "RecordingGroupId", "" } },
      "Ignored CreateRecording event of recording 'REC_EVIL': key 'RecordingPath' is not the "
      "recording's directory in the volume's layout" },
    { { { "EventName", "StartedRecording" },
        { "RecordingId", "REC_OK" },
        { "DiskID", "SD_BAD" },
        { "StartTime", "2024-03-01T10:00:00Z" },
        { "RecordingPath", "etc/cron.d/H4" } },
      "Ignored StartedRecording event of recording 'REC_OK': key 'RecordingPath' is not the "
      "recording's directory in the volume's layout" },
    // More than any file on the volume can take, and no files to measure.
    { { { "EventName", "FinishedRecordingBlock" },
        { "RecordingId", "REC_OK" },
        { "RecordingBlockId", "BLK_OK" },
        { "StopTime", "2024-03-01T10:01:00Z" },
        { "FileSize", "9223372036854775807" } },
      "would take 9223372036854775807 bytes, more than volume 'SD_BAD' holds" },
  };
  for (const MalformedCase &c : cases) {
    g_test_message ("%s", c.warning);
    producer.send (c.values);
    // The warning shows that the event has been dealt with. A query made earlier could pass simply
    // because the event had not been handled yet.
    g_assert_true (test_indexer_daemon_wait_log (daemon, c.warning, 1, WAIT_MS));
    // Still answering, and nothing changed.
    std::vector<std::string> record = service_recording ("REC_OK", "SD_BAD");
    // A known recording comes back as ten fields and an unknown one as none, which is how the two
    // checks after the loop tell that a recording was not created.
    g_assert_cmpuint (record.size (), ==, 10);
    g_assert_cmpstr (record[2].c_str (), ==, "");
    // Still only BLK_OK, so neither BLK_2 nor ../BLK_3 was added.
    g_assert_cmpint (service_block_count ("REC_OK", "SD_BAD"), ==, 1);
  }
  g_assert_cmpuint (service_recording ("REC_HALF", "SD_BAD").size (), ==, 0);
  g_assert_cmpuint (service_recording ("REC_EVIL", "SD_BAD").size (), ==, 0);
  // One warning for each case, and none for the valid events sent at the start.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, G_N_ELEMENTS (cases));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// The service with room for three events waiting for their volumes
// (MaxPendingEvents), from a configuration file in @shared.
TestIndexerDaemon *
start_with_three_waiting (const SharedDir &shared)
{
  // Written beside the volume directory and not in it, so it is removed with the shared tree
  // without being part of the volume. The caller stops and frees the returned service.
  gchar *config = g_build_filename (shared.path, "small.conf", nullptr);
  g_assert_true (g_file_set_contents (config, "[Indexer]\nMaxPendingEvents=3\n", -1, nullptr));
  const char *args[] = { "--config", config, nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  g_free (config);
  return daemon;
}

void
test_events_wait_for_their_volume ()
{
  SharedDir shared;
  TestIndexerDaemon *daemon = start_with_three_waiting (shared);
  RawProducer producer;
  // SD_LATE has not been announced, so these events can only wait. The recording, the start of
  // BLK_1 and its end fill the three places, and the start of BLK_2 finds none left.
  producer.create_recording ("REC_EARLY", "SD_LATE", "2024-03-01T10:00:00Z");
  producer.new_block ("REC_EARLY", "BLK_1", "SD_LATE", "2024-03-01T10:00:00Z");
  producer.finish_block ("REC_EARLY", "BLK_1", "2024-03-01T10:01:00Z");
  producer.new_block ("REC_EARLY", "BLK_2", "SD_LATE", "2024-03-01T10:01:00Z");
  // The fourth is beyond the bound: dropped, and said so.
  g_assert_true (test_indexer_daemon_wait_log (
      daemon,
      "Dropped NewRecordingBlock event of recording 'REC_EARLY' block 'BLK_2' for volume 'SD_LATE'",
      1, WAIT_MS));
  announce ("SD_LATE", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_LATE").c_str (), 1, WAIT_MS));
  g_assert_cmpuint (service_recording ("REC_EARLY", "SD_LATE").size (), ==, 10);
  // BLK_1 alone: the start of BLK_2 was dropped, and opening the volume does not bring it back.
  g_assert_cmpint (service_block_count ("REC_EARLY", "SD_LATE"), ==, 1);

  // An event whose recording no volume knows gives way to one whose
  // volume is only not open yet.
  producer.finish_block ("REC_NOWHERE", "BLK_X", "2024-03-01T10:01:00Z");
  producer.create_recording ("REC_SECOND", "SD_LATER", "2024-03-01T11:00:00Z");
  producer.new_block ("REC_SECOND", "BLK_A", "SD_LATER", "2024-03-01T11:00:00Z");
  // The fourth event again, after the one for REC_NOWHERE and two for SD_LATER. This time the
  // newcomer is kept and the REC_NOWHERE event is dropped. It carried no volume id, hence
  // '(unknown)' in the message.
  producer.finish_block ("REC_SECOND", "BLK_A", "2024-03-01T11:01:00Z");
  g_assert_true (test_indexer_daemon_wait_log (daemon,
                                               "Dropped FinishedRecordingBlock event of recording "
                                               "'REC_NOWHERE' block 'BLK_X' for volume '(unknown)'",
                                               1, WAIT_MS));
  gchar *later = g_build_filename (shared.path, "later", nullptr);
  g_assert_cmpint (g_mkdir (later, 0755), ==, 0);
  announce ("SD_LATER", later);
  // Both volumes are open in the same service now, so the line lists both ids.
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_LATE,SD_LATER").c_str (), 1, WAIT_MS));
  g_assert_cmpint (service_block_count ("REC_SECOND", "SD_LATER"), ==, 1);
  g_free (later);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// At the limits, end to end: a text of exactly 4096 bytes and a block of
// exactly the longest length (an hour) are indexed whole; one byte and
// one microsecond past them are refused with a WARNING naming them.
void
test_texts_and_blocks_at_their_limits ()
{
  SharedDir shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  announce ("SD_LIMITS", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_LIMITS").c_str (), 1, WAIT_MS));
  RawProducer producer;
  const std::string longest (4096, 'x');
  // Two recordings alike except for one byte of TriggerName, so a difference in outcome can only
  // come from the length.
  for (const char *id : { "REC_4096", "REC_4097" })
    producer.send ({ { "EventName", "CreateRecording" },
                     { "RecordingId", id },
                     { "DiskID", "SD_LIMITS" },
                     { "TriggerName", g_str_equal (id, "REC_4096") ? longest : longest + "x" },
                     { "TriggerTrigger", "Door" },
                     { "TriggerType", "Event" },
                     { "Source", " " },
                     { "StartTime", "2024-03-01T10:00:00Z" },
                     { "RecordingPath", " " },
                     { "RecordingGroupId", "" } });
  producer.new_block ("REC_4096", "BLK_HOUR", "SD_LIMITS", "2024-03-01T10:00:00Z");
  // From 10:00 to 11:00 is exactly 3600 s and is accepted. BLK_LONGER below runs for 3600.000001 s
  // and is refused.
  producer.finish_block ("REC_4096", "BLK_HOUR", "2024-03-01T11:00:00Z");
  producer.new_block ("REC_4096", "BLK_LONGER", "SD_LIMITS", "2024-03-01T11:00:00Z");
  producer.finish_block ("REC_4096", "BLK_LONGER", "2024-03-01T12:00:00.000001Z");
  g_assert_true (test_indexer_daemon_wait_log (
      daemon,
      "Ignored CreateRecording event of recording 'REC_4097': key 'TriggerName' is longer "
      "than the limit",
      1, WAIT_MS));
  // The end of BLK_LONGER is the last event sent, so its warning is awaited before the index is
  // queried.
  g_assert_true (test_indexer_daemon_wait_log (daemon, "block 'BLK_LONGER'", 1, WAIT_MS));

  std::vector<std::string> record = service_recording ("REC_4096", "SD_LIMITS");
  g_assert_cmpuint (record.size (), ==, 10);
  // Field 7 is the trigger name. It must come back at full length, neither cut nor changed.
  g_assert_cmpuint (record[7].size (), ==, 4096);
  g_assert_true (record[7] == longest);
  g_assert_cmpuint (service_recording ("REC_4097", "SD_LIMITS").size (), ==, 0);
  GError *error = nullptr;
  // The range ends at 13:00, well after the end of BLK_LONGER just past 12:00, so that block
  // cannot be absent merely for lying outside the range.
  GVariant *blocks = service_call ("GetRecordingBlocksInformationByRange",
                                   g_variant_new ("(ssss)", "REC_4096", "SD_LIMITS",
                                                  "2024-03-01T10:00:00Z", "2024-03-01T13:00:00Z"),
                                   &error);
  g_assert_no_error (error);
  // Printed without type annotations so that the expected fields can be searched for as plain
  // quoted text.
  gchar *printed = g_variant_print (blocks, FALSE);
  g_variant_unref (blocks);
  // The hour is whole and complete; the longer block is not indexed.
  g_assert_nonnull (strstr (printed, "'2024-03-01T10:00:00Z', '2024-03-01T11:00:00Z', "
                                     "'20240301_10/BLK_HOUR', 'BLK_HOUR', '1000', 'Complete'"));
  g_assert_null (strstr (printed, "BLK_LONGER"));
  g_free (printed);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// Fills the file system at @dir to its last byte with a file nobody
// knows (as another writer would).
void
fill_to_the_last_byte (const char *dir)
{
  gchar *path = g_build_filename (dir, "foreign-filler", nullptr);
  FILE *f = fopen (path, "wb");
  g_assert_nonnull (f);
  std::vector<char> chunk (64 * 1024, 'f');
  // Writes pieces of 64 KiB until one fails, then halves the size: 65536, 32768 and so on down to
  // 1, where halving gives 0 and the loop ends. The flush after each piece is needed because stdio
  // would otherwise buffer small writes and report them as done on a full file system.
  for (gsize size = chunk.size (); size > 0; size /= 2)
    while (fwrite (chunk.data (), 1, size, f) == size && fflush (f) == 0)
      ;
  fclose (f);
  g_free (path);
}

// While ingest cannot commit (the state directory is full), a recording
// whose events wait in it is "not yet", not "not there": Failed saying the
// index is behind; a recording never heard of is still NotFound.
void
test_full_state_directory_answers_behind ()
{
  // Mounting must stay invisible to the rest of the system. main asks for a private mount
  // namespace, and without one the test does not run.
  if (!test_private_mounts ("a small file system for the state directory"))
    return;
  SharedDir shared;
  // The state directory lies beside the volume and gets a file system of its own, so filling it
  // stops the commits while the volume still has room.
  gchar *state = g_build_filename (shared.path, "state", nullptr);
  g_assert_cmpint (g_mkdir (state, 0700), ==, 0);
  // A mount may be refused for want of privileges. That says nothing about the service, so the
  // test is skipped and not failed.
  if (mount ("recindex-full", state, "tmpfs", 0, "size=2m") != 0) {
    gchar *why = g_strdup_printf ("cannot mount a tmpfs at '%s': %s", state, g_strerror (errno));
    g_test_skip (why);
    g_free (why);
    g_free (state);
    return;
  }
  test_assert_mount_private (state);
  const char *args[] = { "--state-dir", state, nullptr };
  TestIndexerDaemon *daemon = test_indexer_daemon_start (args);
  // The volume has to be open before the space is used up, because its database is created in the
  // state directory.
  announce ("SD_FULL", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_FULL").c_str (), 1, WAIT_MS));
  fill_to_the_last_byte (state);
  RawProducer producer;
  producer.create_recording ("REC_BEHIND", "SD_FULL", "2024-03-01T10:00:00Z");
  // Blocks one minute apart from 2024-03-01T10:00:00Z, the last starting at 19:19 the next day.
  for (int i = 0; i < 2000; i++)
    producer.new_block ("REC_BEHIND", "BLK_" + std::to_string (i), "SD_FULL",
                        iso_time (1709287200 + 60 * i));
  // Only after a failed commit is it certain that the service is holding events it cannot store,
  // which the first case needs.
  g_assert_true (test_indexer_daemon_wait_log (
      daemon, "Could not commit the events of volume 'SD_FULL'", 1, WAIT_MS));
  struct Case {
    const char *recording_id;
    const char *error_name;
    const char *says;
  } cases[] = {
    { "REC_BEHIND", "com.velk.Indexer.Db.Error.Failed", "the index of volume 'SD_FULL' is behind" },
    { "REC_NEVER_SENT", "com.velk.Indexer.Db.Error.NotFound", "'REC_NEVER_SENT'" },
  };
  for (const Case &c : cases) {
    // The answer must be the same whichever of the two storage ids the call passes.
    for (const char *storage_id : { "SD_FULL", "" }) {
      GError *error = nullptr;
      GVariant *reply = service_call ("GetRecordingInformation",
                                      g_variant_new ("(ss)", c.recording_id, storage_id), &error);
      g_assert_null (reply);
      // The D-Bus error name the service sent, in newly allocated memory. It tells "behind" from
      // "not found" without relying on the wording, which is checked separately.
      gchar *remote = g_dbus_error_get_remote_error (error);
      g_assert_cmpstr (remote, ==, c.error_name);
      if (strstr (error->message, c.says) == nullptr)
        g_error ("'%s' does not say '%s'", error->message, c.says);
      g_free (remote);
      g_error_free (error);
    }
  }
  // A clean exit is expected although the state directory is still full.
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
  // Has to come before shared goes out of scope, because a directory with a file system mounted on
  // it cannot be removed. MNT_DETACH takes it out of the tree even if something still holds it
  // open.
  g_assert_cmpint (umount2 (state, MNT_DETACH), ==, 0);
  g_free (state);
}

// A flood for a volume that is not open is one episode of drops: its
// first drop named at once, then counts at most every 5 s, never a line
// per event; when the volume opens the kept events are applied.
void
test_flood_for_absent_volume_reported_per_episode ()
{
  SharedDir shared;
  TestIndexerDaemon *daemon = start_with_three_waiting (shared);
  // Taken before the first event, so the time allowed for log lines covers the whole flood.
  gint64 start = g_get_monotonic_time ();
  RawProducer producer;
  producer.create_recording ("REC_FLOOD", "SD_FLOOD", "2024-03-01T10:00:00Z");
  const int blocks = 2000;
  for (int i = 0; i < blocks; i++)
    producer.new_block ("REC_FLOOD", "BLK_" + std::to_string (i), "SD_FLOOD",
                        iso_time (1709287200 + 60 * i));
  // Three wait (the recording and two blocks); the rest is counted.
  std::string total = std::to_string (blocks + 1 - 3) + " in this episode";
  // BLK_2 is the first to be dropped: the recording, BLK_0 and BLK_1 have taken the three places.
  g_assert_true (test_indexer_daemon_wait_log (
      daemon,
      "Dropped NewRecordingBlock event of recording 'REC_FLOOD' block 'BLK_2' for volume "
      "'SD_FLOOD': 3 events already wait",
      1, WAIT_MS));
  // The full count is 2000 + 1 - 3 = 1998. It can appear only in a report made after the last
  // drop, and reports may be 5 s apart, so this wait is longer than WAIT_MS.
  g_assert_true (test_indexer_daemon_wait_log (daemon, total.c_str (), 1, 30000));
  double seconds = (g_get_monotonic_time () - start) / 1e6;
  guint lines = test_indexer_daemon_log_count (daemon, "Dropped ");
  // Allows one line per full 5 s and two more, for the first drop and the closing count. After 12
  // s that is 2 + 2 = 4 lines, against 1998 dropped events.
  g_assert_cmpuint (lines, <=, 2 + (guint) (seconds / 5));
  announce ("SD_FLOOD", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_FLOOD").c_str (), 1, WAIT_MS));
  // BLK_0 and BLK_1, the two blocks that were waiting when the volume opened.
  g_assert_cmpint (service_block_count ("REC_FLOOD", "SD_FLOOD"), ==, 2);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

void
test_restart_after_sigkill_keeps_what_was_committed ()
{
  SharedDir shared;
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  announce ("SD_KILL", shared.volume);
  g_assert_true (
      test_indexer_daemon_wait_log (daemon, ready_line ("SD_KILL").c_str (), 1, WAIT_MS));

  RawProducer producer;
  const gint64 start = 1709287200;
  producer.create_recording ("REC_KILL", "SD_KILL", iso_time (start).c_str ());
  // Two events per block make 40000, meant to keep the service busy long after the first hundred
  // blocks can be queried.
  const int n_blocks = 20000;
  for (int i = 0; i < n_blocks; i++) {
    std::string id = "BLK_" + std::to_string (i);
    producer.new_block ("REC_KILL", id, "SD_KILL", iso_time (start + 60 * i));
    producer.finish_block ("REC_KILL", id, iso_time (start + 60 * (i + 1)));
  }
  // Killed while the burst is still coming in.
  int before = -1;
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  // Asks every millisecond until at least 100 blocks are answered, and fails at the deadline. The
  // last answer stays in before and is the least the restarted service must still have.
  while ((before = service_block_count ("REC_KILL", "SD_KILL")) < 100) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    g_usleep (1000);
  }
  // SIGKILL cannot be caught, so the service gets no chance to commit or close anything. What
  // survives is what was already in the database.
  test_indexer_daemon_kill (daemon);
  g_test_message ("%d blocks answered before SIGKILL", before);

  TestIndexerDaemon *again = test_indexer_daemon_restart (daemon);
  announce ("SD_KILL", shared.volume);
  // The count is 2 because the log goes on across the restart: the first ready line is from before
  // the kill, the second from the new process.
  g_assert_true (test_indexer_daemon_wait_log (again, ready_line ("SD_KILL").c_str (), 2, WAIT_MS));
  g_assert_cmpuint (service_recording ("REC_KILL", "SD_KILL").size (), ==, 10);
  // Not an equality: more blocks may have been committed between the last answer and the kill.
  g_assert_cmpint (service_block_count ("REC_KILL", "SD_KILL"), >=, before);
  // Opened as it was: nothing moved aside, nothing failed to open.
  gchar *log = test_indexer_daemon_log (again);
  g_test_message ("%s", log);
  // The three messages that would mean the database was replaced, could not be opened or could not
  // be written. The log is printed above first, so a failure can be understood from the test's
  // output.
  g_assert_null (strstr (log, "moved aside"));
  g_assert_null (strstr (log, "is not indexed"));
  g_assert_null (strstr (log, "Could not commit"));
  g_free (log);
  g_assert_cmpint (test_indexer_daemon_stop (again), ==, 0);
  // The restart gave a second handle and did not take over the first, so both are freed. Only the
  // new one is stopped, as the old process is already dead.
  test_indexer_daemon_free (again);
  test_indexer_daemon_free (daemon);
}

}  // namespace

int
main (int argc, char **argv)
{
  // Comes before the tests, as the full state directory test depends on it. Trapped children start
  // at main too and so pass through here as well.
  test_private_mount_namespace ();
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-e2e/record-then-read-in-other-processes",
                   test_record_then_read_in_other_processes);
  g_test_add_func ("/indexer-e2e/database-signals-follow-the-service",
                   test_database_signals_follow_the_service);
  g_test_add_func ("/indexer-e2e/options-and-their-failures", test_options_and_their_failures);
  g_test_add_func ("/indexer-e2e/second-service-finds-the-name-taken",
                   test_second_service_finds_the_name_taken);
  g_test_add_func ("/indexer-e2e/unreachable-bus-is-a-clear-failure",
                   test_unreachable_bus_is_a_clear_failure);
  g_test_add_func ("/indexer-e2e/sigterm-sends-paused-and-exits-0",
                   test_sigterm_sends_paused_and_exits_0);
  g_test_add_func ("/indexer-e2e/database-location", test_database_location);
  g_test_add_func ("/indexer-e2e/status-interface", test_status_interface);
  g_test_add_func ("/indexer-e2e/sighup-reloads-the-configuration",
                   test_sighup_reloads_the_configuration);
  g_test_add_func ("/indexer-e2e/malformed-events-change-nothing",
                   test_malformed_events_change_nothing);
  g_test_add_func ("/indexer-e2e/events-wait-for-their-volume", test_events_wait_for_their_volume);
  g_test_add_func ("/indexer-e2e/texts-and-blocks-at-their-limits",
                   test_texts_and_blocks_at_their_limits);
  g_test_add_func ("/indexer-e2e/full-state-directory-answers-behind",
                   test_full_state_directory_answers_behind);
  g_test_add_func ("/indexer-e2e/flood-for-absent-volume-reported-per-episode",
                   test_flood_for_absent_volume_reported_per_episode);
  g_test_add_func ("/indexer-e2e/restart-after-sigkill-keeps-what-was-committed",
                   test_restart_after_sigkill_keeps_what_was_committed);
  // The result becomes the exit status of the program, and in a trapped child it is what the
  // parent's assertion looks at.
  return g_test_run ();
}
