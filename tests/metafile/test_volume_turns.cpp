// SPDX-License-Identifier: LGPL-2.1-or-later
// Writers of one process take turns at a volume in the order they
// arrived, and writers of different volumes do not wait for each other.
// flock() is interposed to record which writer took the volume's file
// lock when: a writer takes it only in its turn.
#include <dlfcn.h>
#include <glib.h>
#include <sys/file.h>

#include <optional>
#include <string>
#include <vector>

#include <storagemgr.h>

#include "metafile.h"
#include "metafile/volume_turn.h"
#include "metafile_test_support.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

using FlockFn = int (*) (int, int);

FlockFn
real_flock ()
{
  static FlockFn fn = (FlockFn) dlsym (RTLD_NEXT, "flock");
  return fn;
}

// The writer a thread is, for the record of who took the file lock.
thread_local int writer_index = -1;
GMutex order_lock;
std::vector<int> lock_order;

}  // namespace

extern "C" int
flock (int fd, int operation)
{
  int result = real_flock () (fd, operation);
  if (result == 0 && (operation & LOCK_EX) != 0 && writer_index >= 0) {
    MutexLock lock (&order_lock);
    lock_order.push_back (writer_index);
  }
  return result;
}

namespace {

TestVolume *volume_a;
TestVolume *volume_b;

std::vector<int>
taken_so_far ()
{
  MutexLock lock (&order_lock);
  return lock_order;
}

void
clear_order ()
{
  MutexLock lock (&order_lock);
  lock_order.clear ();
}

// Waits at most 10 s for @done.
template <typename Condition>
bool
wait_for (Condition done)
{
  const gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
  while (!done ()) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (1000);
  }
  return true;
}

gint64
in_seconds (int seconds)
{
  return g_get_monotonic_time () + seconds * G_USEC_PER_SEC;
}

struct Writer {
  int index = 0;
  TestVolume *volume = nullptr;
  gint finished = 0;
  gboolean written = FALSE;
  GThread *thread = nullptr;
};

gpointer
write_as (gpointer data)
{
  auto *w = static_cast<Writer *> (data);
  writer_index = w->index;
  std::string name = "block_" + std::to_string (w->index);
  w->written =
      metafile_write_file (test_volume_storage_id (w->volume), "turns", name.c_str (), "<b/>", 4);
  g_atomic_int_set (&w->finished, 1);
  return nullptr;
}

void
start (Writer &w, int index, TestVolume *volume)
{
  w.index = index;
  w.volume = volume;
  w.thread = g_thread_new ("writer", write_as, &w);
}

bool
finished (Writer &w)
{
  return g_atomic_int_get (&w.finished) != 0;
}

void
join_written (Writer &w)
{
  g_thread_join (w.thread);
  g_assert_true (w.written);
}

// Writers that arrive while the volume is busy take the file lock one by
// one, in the order they arrived.
void
test_turns_in_arrival_order ()
{
  constexpr int WRITERS = 8;
  const gchar *mount = test_volume_mount_path (volume_a);
  clear_order ();
  std::vector<Writer> writers (WRITERS);
  {
    VolumeTurn busy (mount, in_seconds (10));
    g_assert_true (busy.held ());
    for (int i = 0; i < WRITERS; i++) {
      start (writers[i], i, volume_a);
      g_assert_true (wait_for ([&] { return volume_turn_waiting (mount) == guint (i + 1); }));
    }
    // Nobody went past the turn that is held.
    g_assert_cmpuint (taken_so_far ().size (), ==, 0);
  }
  for (Writer &w : writers)
    join_written (w);
  std::vector<int> expected;
  for (int i = 0; i < WRITERS; i++)
    expected.push_back (i);
  g_assert_true (taken_so_far () == expected);
  g_assert_cmpuint (volume_turn_waiting (mount), ==, 0);
}

// While volume A is busy, in this process or in another, a write on
// volume B goes through.
void
test_other_volume_does_not_wait ()
{
  const gchar *mount_a = test_volume_mount_path (volume_a);
  for (bool held_elsewhere : { false, true }) {
    g_test_message ("volume A %s", held_elsewhere ? "locked by another process"
                                                  : "taken by a writer of this process");
    std::optional<VolumeTurn> turn;
    std::optional<LockHolder> holder;
    if (held_elsewhere)
      holder.emplace (mount_a, -1);
    else
      turn.emplace (mount_a, in_seconds (10));
    // With the file lock held elsewhere, the first writer of A holds its
    // turn and keeps trying; the second waits for its turn.
    Writer a1, a2, b;
    start (a1, 1, volume_a);
    start (a2, 2, volume_a);
    guint queued = held_elsewhere ? 1 : 2;
    g_assert_true (wait_for ([&] { return volume_turn_waiting (mount_a) == queued; }));

    start (b, 3, volume_b);
    g_assert_true (wait_for ([&] { return finished (b); }));
    join_written (b);
    g_assert_false (finished (a1));
    g_assert_false (finished (a2));

    turn.reset ();
    holder.reset ();
    join_written (a1);
    join_written (a2);
  }
}

// A writer that runs out of time in the queue leaves it; the turn then
// goes to the next writer that is still waiting.
void
test_waiter_gives_up_at_its_deadline ()
{
  const gchar *path = "/turns/only-a-name";
  std::optional<VolumeTurn> busy;
  busy.emplace (path, in_seconds (10));
  g_assert_true (busy->held ());

  gint64 started = g_get_monotonic_time ();
  {
    VolumeTurn late (path, started + 50 * 1000);
    g_assert_false (late.held ());
  }
  g_assert_cmpint (g_get_monotonic_time () - started, >=, 50 * 1000);
  g_assert_cmpuint (volume_turn_waiting (path), ==, 0);

  struct Patient {
    const gchar *path;
    gint held;
  } patient = { path, 0 };
  GThread *thread = g_thread_new (
      "patient",
      [] (gpointer data) -> gpointer {
        auto *p = static_cast<Patient *> (data);
        VolumeTurn turn (p->path, in_seconds (10));
        g_atomic_int_set (&p->held, turn.held () ? 1 : -1);
        return nullptr;
      },
      &patient);
  g_assert_true (wait_for ([&] { return volume_turn_waiting (path) == 1; }));
  g_assert_cmpint (g_atomic_int_get (&patient.held), ==, 0);
  busy.reset ();
  g_thread_join (thread);
  g_assert_cmpint (patient.held, ==, 1);
  g_assert_cmpuint (volume_turn_waiting (path), ==, 0);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  // Resolved before any fork: the lock-holding child must not call dlsym.
  real_flock ();
  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  volume_a = test_volume_new ("turns-volume-a");
  volume_b = test_volume_new ("turns-volume-b");

  g_test_add_func ("/volume-turns/taken-in-arrival-order", test_turns_in_arrival_order);
  g_test_add_func ("/volume-turns/other-volume-does-not-wait", test_other_volume_does_not_wait);
  g_test_add_func ("/volume-turns/waiter-gives-up-at-its-deadline",
                   test_waiter_gives_up_at_its_deadline);
  int result = g_test_run ();

  test_volume_free (volume_a);
  test_volume_free (volume_b);
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  return result;
}
