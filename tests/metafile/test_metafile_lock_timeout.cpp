// SPDX-License-Identifier: LGPL-2.1-or-later
// A metafile write gives up when another process holds the volume's lock
// for longer than about 30 seconds, also when other writers of this
// process queued ahead of it. A program of its own: each case takes that
// long.
#include <errno.h>
#include <glib.h>

#include <string>

#include <storagemgr.h>
#include <storagemgr_control.h>

#include "metafile.h"
#include "metafile/volume_turn.h"
#include "metafile_test_support.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

TestVolume *volume;
const gchar *const VOLUME_ID = "lock-timeout-volume";

void
test_lock_held_elsewhere_times_out ()
{
  const std::string mount = test_volume_mount_path (volume);
  guint reports_before = storage_stand_in_read_write_errors (VOLUME_ID);
  LockHolder holder (mount.c_str (), -1);

  gint64 started = g_get_monotonic_time ();
  std::string timeout = "Failed to lock '" + mount + "': time out";
  std::string failed = "Could not save metafile '" + mount
                       + "/held/recording.xml' due to error: " + g_strerror (EWOULDBLOCK);
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, timeout.c_str ());
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, failed.c_str ());
  g_assert_false (metafile_write_file (VOLUME_ID, "held", "recording", "<r/>", 4));
  g_test_assert_expected_messages ();
  gint64 waited = g_get_monotonic_time () - started;

  g_assert_cmpint (waited, >=, 29 * G_USEC_PER_SEC);
  g_assert_cmpuint (storage_stand_in_read_write_errors (VOLUME_ID) - reports_before, ==, 1);
  // The lock is taken before anything is made on the volume.
  g_assert_false (g_file_test ((mount + "/held").c_str (), G_FILE_TEST_EXISTS));
}

struct QueuedWrite {
  const gchar *directory;
  gint64 started = 0;
  gint64 waited = 0;
  gboolean written = TRUE;
};

gpointer
write_queued (gpointer data)
{
  auto *q = static_cast<QueuedWrite *> (data);
  q->started = g_get_monotonic_time ();
  q->written = metafile_write_file (VOLUME_ID, q->directory, "recording", "<r/>", 4);
  q->waited = g_get_monotonic_time () - q->started;
  return nullptr;
}

// Writers of this process that queue behind one another for a volume
// whose lock another process holds each give up about 30 seconds after
// they arrived: the waits in the queue do not add up.
void
test_queued_writers_keep_their_30_seconds ()
{
  const std::string mount = test_volume_mount_path (volume);
  guint reports_before = storage_stand_in_read_write_errors (VOLUME_ID);
  LockHolder holder (mount.c_str (), -1);
  QueuedWrite first, second;
  first.directory = "first";
  second.directory = "second";
  GThread *threads[2];
  {
    // Both arrive while the turn is taken, so the first is ahead.
    VolumeTurn busy (mount.c_str (), g_get_monotonic_time () + 10 * G_USEC_PER_SEC);
    threads[0] = g_thread_new ("first", write_queued, &first);
    g_assert_true (wait_for ([&] { return volume_turn_waiting (mount.c_str ()) == 1; }));
    threads[1] = g_thread_new ("second", write_queued, &second);
    g_assert_true (wait_for ([&] { return volume_turn_waiting (mount.c_str ()) == 2; }));
  }
  for (GThread *t : threads)
    g_thread_join (t);

  for (const QueuedWrite *q : { &first, &second }) {
    g_assert_false (q->written);
    g_assert_cmpint (q->waited, >=, 29 * G_USEC_PER_SEC);
    g_assert_cmpint (q->waited, <, 45 * G_USEC_PER_SEC);
  }
  g_assert_cmpuint (storage_stand_in_read_write_errors (VOLUME_ID) - reports_before, ==, 2);
  g_assert_false (g_file_test ((mount + "/second").c_str (), G_FILE_TEST_EXISTS));
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  volume = test_volume_new (VOLUME_ID);

  g_test_add_func ("/metafile-lock/held-elsewhere-times-out", test_lock_held_elsewhere_times_out);
  g_test_add_func ("/metafile-lock/queued-writers-keep-their-30-seconds",
                   test_queued_writers_keep_their_30_seconds);
  int result = g_test_run ();

  test_volume_free (volume);
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  return result;
}
