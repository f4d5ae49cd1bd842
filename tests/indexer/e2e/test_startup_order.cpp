// SPDX-License-Identifier: LGPL-2.1-or-later
// Processes started in the order a device starts them, with the real
// programs on the private bus: recindex-storaged first, then
// recindex-indexerd, then producers and readers. Nobody announces a volume
// by hand: what a process learns at start it learns from the states its
// subscriptions receive.
//   - A reader started last finds a recording made before it started,
//     with no status event sent after its start.
//   - The service killed with SIGKILL and restarted while a producer
//     records opens the volume at once, and every block the producer
//     finished is in the index once it settles.
// Producers and readers are this program again, told their part by
// RECINDEX_STARTUP_ROLE.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "eventlib_control.h"
#include "indexer_daemon.h"
#include "rec_indexer.h"
#include "service_calls.h"
#include "volume_fixture.h"

namespace {

constexpr guint WAIT_MS = 30000;
constexpr const char *STORAGE_ID = "SD_START";
constexpr const char *ROLE = "RECINDEX_STARTUP_ROLE";
constexpr const char *DIR = "RECINDEX_STARTUP_DIR";

bool
wait_until (bool (*condition) ())
{
  gint64 deadline = g_get_monotonic_time () + (gint64) WAIT_MS * 1000;
  while (!condition ()) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (5000);
  }
  return true;
}

bool
volume_ready ()
{
  return rec_indexer_is_writable (STORAGE_ID) && rec_indexer_database_ready (STORAGE_ID);
}

GTimeVal
at (gint64 seconds)
{
  return GTimeVal{ (glong) seconds, 0 };
}

std::string
list_path (const char *dir)
{
  return std::string (dir) + "/recorded.txt";
}

// ---------------------------------------------------------------------
// Roles

// Records @recordings recordings of @blocks blocks (one a few ms), then
// writes "RECORDING_ID BLOCKS" lines to the shared list.
int
role_producer (const char *dir, int recordings, int blocks, gulong pace_us)
{
  g_assert_true (rec_indexer_init ());
  // Nothing is announced to this process: the states it subscribed to.
  g_assert_true (wait_until (volume_ready));
  std::string list;
  gint64 start_s = g_get_real_time () / G_USEC_PER_SEC - 24 * 3600;
  for (int r = 0; r < recordings; r++) {
    GTimeVal start = at (start_s);
    std::string id = "REC_START_" + std::to_string (r);
    RecordingEntry *entry = rec_indexer_new_recording (id.c_str (), STORAGE_ID, &start);
    g_assert_nonnull (entry);
    rec_indexer_add_trigger_data (entry, "motion", "io0", "start order");
    for (int b = 0; b < blocks; b++) {
      GTimeVal block_start = at (start_s + b * 10);
      GTimeVal block_stop = at (start_s + b * 10 + 10);
      gchar *block = rec_indexer_get_new_recording_block (entry, &block_start);
      g_assert_nonnull (block);
      g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block, &block_stop));
      g_free (block);
      g_usleep (pace_us);
    }
    GTimeVal stop = at (start_s + blocks * 10);
    g_assert_true (rec_indexer_set_recording_stop_time (entry, &stop));
    list += id + " " + std::to_string (blocks) + "\n";
    g_object_unref (entry);
    start_s += blocks * 10 + 60;
  }
  event_stand_in_flush ();
  g_assert_true (g_file_set_contents (list_path (dir).c_str (), list.c_str (), -1, nullptr));
  g_assert_true (rec_indexer_cleanup ());
  return 0;
}

// Finds the recording of the shared list through the library.
int
role_reader (const char *dir)
{
  gchar *text = nullptr;
  g_assert_true (g_file_get_contents (list_path (dir).c_str (), &text, nullptr, nullptr));
  gchar **words = g_strsplit (text, " ", 2);
  g_assert_true (rec_indexer_init ());
  g_assert_true (wait_until (volume_ready));
  RecordingEntry *entry = rec_indexer_get_recording (words[0], STORAGE_ID);
  g_assert_nonnull (entry);
  GTimeVal start, stop;
  g_assert_true (rec_indexer_get_start_stop_times (entry, &start, &stop));
  g_assert_cmpint (stop.tv_sec - start.tv_sec, ==, 10 * atoi (words[1]));
  g_object_unref (entry);
  g_strfreev (words);
  g_free (text);
  g_assert_true (rec_indexer_cleanup ());
  return 0;
}

int
play_role (const char *role)
{
  const char *dir = g_getenv (DIR);
  if (g_str_equal (role, "producer"))
    return role_producer (dir, 1, 3, 0);
  if (g_str_equal (role, "long-producer"))
    return role_producer (dir, 3, 60, 20000);
  if (g_str_equal (role, "reader"))
    return role_reader (dir);
  g_error ("unknown role '%s'", role);
}

// ---------------------------------------------------------------------
// The test's side

// A role of this program, or recindex-storaged, whose line per
// announcement would break the test's own output.
GSubprocess *
spawn (const std::vector<std::string> &args, const char *role)
{
  if (role != nullptr)
    return test_spawn_child (args, G_SUBPROCESS_FLAGS_NONE, ROLE, role);
  return test_spawn_child (args, G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
}

std::string
self ()
{
  gchar *path = g_file_read_link ("/proc/self/exe", nullptr);
  std::string text = path;
  g_free (path);
  return text;
}

void
assert_role_passes (GSubprocess *role)
{
  GError *error = nullptr;
  g_assert_true (g_subprocess_wait_check (role, nullptr, &error));
  g_assert_no_error (error);
  g_object_unref (role);
}

void
run_role (const char *role)
{
  assert_role_passes (spawn ({ self () }, role));
}

// The device's start: the storage daemon on a plain directory, then the
// service, which opens the volume from the daemon's state.
struct Device {
  gchar *dir = g_dir_make_tmp ("recindex-start-XXXXXX", nullptr);
  std::string volume = std::string (dir) + "/volume";
  GSubprocess *storaged = nullptr;
  TestIndexerDaemon *service = nullptr;
  TestIndexerDaemon *killed = nullptr;  // the one a restart replaced

  Device ()
  {
    g_assert_cmpint (g_mkdir (volume.c_str (), 0755), ==, 0);
    g_setenv (DIR, dir, TRUE);
    storaged = spawn ({ g_getenv ("RECINDEX_STORAGED"), "--volume",
                        std::string (STORAGE_ID) + "=" + volume, "--always-mounted", STORAGE_ID },
                      nullptr);
    service = test_indexer_daemon_start (nullptr);
    wait_ready (service, 1);
  }
  ~Device ()
  {
    g_assert_cmpint (test_indexer_daemon_stop (service), ==, 0);
    test_indexer_daemon_free (service);
    test_indexer_daemon_free (killed);
    g_subprocess_send_signal (storaged, SIGTERM);
    GError *error = nullptr;
    g_assert_true (g_subprocess_wait_check (storaged, nullptr, &error));
    g_assert_no_error (error);
    g_object_unref (storaged);
    test_remove_tree (dir);
    g_free (dir);
  }
  Device (const Device &) = delete;
  Device &operator= (const Device &) = delete;

  static void wait_ready (TestIndexerDaemon *daemon, guint nth)
  {
    std::string line = std::string ("Indexer status Active, ready volumes: '") + STORAGE_ID + "'";
    g_assert_true (test_indexer_daemon_wait_log (daemon, line.c_str (), nth, WAIT_MS));
  }
};

void
test_late_reader ()
{
  Device device;
  run_role ("producer");
  // From here on no status event is sent: the reader learns everything
  // from states.
  EventRecorder *storage = event_recorder_new ("Category", "Storage", nullptr);
  EventRecorder *indexer = event_recorder_new ("topic0", "Indexer", nullptr);
  run_role ("reader");
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (storage), ==, 0);
  g_assert_cmpuint (event_recorder_count (indexer), ==, 0);
  event_recorder_free (indexer);
  event_recorder_free (storage);
}

// Every recording of the producer's list is in the index whole.
bool
index_complete ()
{
  gchar *text = nullptr;
  if (!g_file_get_contents (list_path (g_getenv (DIR)).c_str (), &text, nullptr, nullptr))
    return false;
  gchar **lines = g_strsplit (text, "\n", -1);
  bool complete = true;
  for (gchar **line = lines; complete && *line != nullptr; line++) {
    if (**line == '\0')
      continue;
    gchar **words = g_strsplit (*line, " ", 2);
    complete = service_block_count (words[0], STORAGE_ID) == atoi (words[1])
               && service_recording (words[0], STORAGE_ID).size () > 0;
    g_strfreev (words);
  }
  g_strfreev (lines);
  g_free (text);
  return complete;
}

bool
first_blocks_indexed ()
{
  return service_block_count ("REC_START_0", STORAGE_ID) >= 5;
}

void
test_service_killed_while_recording ()
{
  Device device;
  GSubprocess *producer = spawn ({ self () }, "long-producer");
  g_assert_true (wait_until (first_blocks_indexed));
  test_indexer_daemon_kill (device.service);
  device.killed = device.service;
  TestIndexerDaemon *again = test_indexer_daemon_restart (device.killed);
  device.service = again;
  // Nobody announces the volume again: the new service has it from the
  // storage daemon's state.
  Device::wait_ready (again, 1);
  assert_role_passes (producer);
  g_assert_true (wait_until (index_complete));
}

}  // namespace

int
main (int argc, char **argv)
{
  const char *role = g_getenv (ROLE);
  if (role != nullptr)
    return play_role (role);
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/startup-order/late-reader", test_late_reader);
  g_test_add_func ("/startup-order/service-killed-while-recording",
                   test_service_killed_while_recording);
  return g_test_run ();
}
