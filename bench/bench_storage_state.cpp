// SPDX-License-Identifier: LGPL-2.1-or-later
// What a process that starts late waits for, and how soon a card's change
// is told, with the real recindex-storaged on the private bus:
//   1. A new subscription receives the states of 64 volumes (the storage
//      daemon in another process keeps them): from event_consumer_subscribe
//      to the 64th callback. Goal: under 10 ms.
//   2. (root) A mount made or removed at a volume's path (in a mount
//      namespace of the bench's own): the time from the mount call to the
//      storage status event at a subscriber, beside the time to the
//      kernel's own notification (a bare poll on /proc/self/mountinfo in
//      this process). Goal: reported within 200 ms of the kernel's
//      notification.
//   3. The storage daemon's resident size before and after a flood of
//      GetStates requests whose replies the asker never reads.
//
// Run on a private bus:
//   tests/with-private-bus.sh build-bench/bench/bench-storage-state
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>

#include "private_mounts.h"

namespace {

constexpr guint VOLUMES = 64;
constexpr guint SUBSCRIPTIONS = 200;
constexpr double STATE_GOAL_MS = 10;
constexpr guint MOUNT_ROUNDS = 20;
constexpr double MOUNT_GOAL_MS = 200;
constexpr gint64 WAIT_US = 10 * G_USEC_PER_SEC;
constexpr guint FLOOD_REQUESTS = 20000;

std::string
storaged_path ()
{
  gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
  gchar *dir = g_path_get_dirname (self);
  gchar *path = g_build_filename (dir, "..", "tools", "storaged", "recindex-storaged", nullptr);
  std::string p = path;
  g_free (path);
  g_free (dir);
  g_free (self);
  return p;
}

GSubprocess *
start_storaged (const std::vector<std::string> &args)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  g_subprocess_launcher_set_child_setup (
      launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  std::string path = storaged_path ();
  std::vector<const gchar *> argv = { path.c_str () };
  for (const std::string &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_object_unref (launcher);
  if (process == nullptr) {
    fprintf (stderr, "could not start %s: %s\n", path.c_str (), error->message);
    g_error_free (error);
  }
  return process;
}

void
stop_storaged (GSubprocess *process)
{
  g_subprocess_send_signal (process, SIGTERM);
  g_subprocess_wait (process, nullptr, nullptr);
  g_object_unref (process);
}

// Storage status events seen by one subscription: how many, the time of
// the last, and the last "DiskAvailable".
struct Seen {
  GMutex lock;
  GCond cond;
  guint count = 0;
  gint64 last_us = 0;
  std::string available;

  Seen ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Seen ()
  {
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }

  void reset ()
  {
    g_mutex_lock (&lock);
    count = 0;
    available.clear ();
    g_mutex_unlock (&lock);
  }

  // Returns: the time the @n-th event came, or 0 after WAIT_US.
  gint64 wait_count (guint n)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    g_mutex_lock (&lock);
    while (count < n && g_cond_wait_until (&cond, &lock, deadline))
      ;
    gint64 at = count >= n ? last_us : 0;
    g_mutex_unlock (&lock);
    return at;
  }

  gint64 wait_available (const char *value)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    g_mutex_lock (&lock);
    while (available != value && g_cond_wait_until (&cond, &lock, deadline))
      ;
    gint64 at = available == value ? last_us : 0;
    g_mutex_unlock (&lock);
    return at;
  }
};

void
on_status (Event *event, gpointer data)
{
  gint64 now = g_get_monotonic_time ();
  auto *seen = static_cast<Seen *> (data);
  const gchar *available = event_get_value (event, "DiskAvailable");
  g_mutex_lock (&seen->lock);
  seen->count++;
  seen->last_us = now;
  seen->available = available != nullptr ? available : "";
  g_cond_broadcast (&seen->cond);
  g_mutex_unlock (&seen->lock);
  event_free (event);
}

gint
subscribe (EventConsumer *consumer, Seen *seen, const char *disk)
{
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, "Category", "Storage");
  subscribe_expression_add_key_value (e, "EventName", "StorageStatus");
  if (disk != nullptr)
    subscribe_expression_add_key_value (e, "DiskID", disk);
  gint id = event_consumer_subscribe (consumer, e, on_status, seen);
  subscribe_expression_free (e);
  return id;
}

double
percentile (std::vector<double> values, double p)
{
  std::sort (values.begin (), values.end ());
  return values[std::min (values.size () - 1, (gsize) (p * values.size ()))];
}

// ---------------------------------------------------------------------

// VmRSS of @pid in KiB, or 0.
guint64
resident_kib (const gchar *pid)
{
  std::string path = std::string ("/proc/") + pid + "/status";
  gchar *text = nullptr;
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return 0;
  const gchar *at = strstr (text, "VmRSS:");
  guint64 kib = at != nullptr ? g_ascii_strtoull (at + 6, nullptr, 10) : 0;
  g_free (text);
  return kib;
}

// The name under which @daemon's process offers its states.
std::string
state_owner (GDBusConnection *bus)
{
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  std::string found;
  GVariantIter *iter = nullptr;
  const gchar *name = nullptr;
  g_variant_get (reply, "(as)", &iter);
  while (g_variant_iter_loop (iter, "&s", &name))
    if (g_str_has_prefix (name, "org.recindex.EventState1.c"))
      found = name;
  g_variant_iter_free (iter);
  g_variant_unref (reply);
  return found;
}

// Requests sent as fast as the bus takes them, on a connection of their
// own whose replies are never read.
void
flood_state_requests (GSubprocess *daemon)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  std::string owner = state_owner (bus);
  const gchar *pid = g_subprocess_get_identifier (daemon);
  guint64 before = resident_kib (pid);
  for (guint i = 0; i < FLOOD_REQUESTS; i++) {
    GDBusMessage *call = g_dbus_message_new_method_call (owner.c_str (), "/org/recindex/EventBus1",
                                                         "org.recindex.EventState1", "GetStates");
    g_dbus_connection_send_message (bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref (call);
  }
  g_dbus_connection_flush_sync (bus, nullptr, nullptr);
  // What the daemon still has to answer is answered by now.
  GVariant *ping = g_dbus_connection_call_sync (
      bus, owner.c_str (), "/org/recindex/EventBus1", "org.recindex.EventState1", "GetStates",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (ping != nullptr)
    g_variant_unref (ping);
  guint64 after = resident_kib (pid);
  printf ("storage daemon with %u volumes, %u GetStates requests never read: resident "
          "%" G_GUINT64_FORMAT " KiB before, %" G_GUINT64_FORMAT " KiB after\n",
          VOLUMES, FLOOD_REQUESTS, before, after);
  g_object_unref (bus);
}

bool
bench_states_on_subscription (const std::string &top)
{
  std::vector<std::string> args;
  for (guint i = 0; i < VOLUMES; i++) {
    std::string id = "SD_" + std::to_string (i);
    std::string dir = top + "/" + id;
    g_mkdir (dir.c_str (), 0755);
    args.insert (args.end (), { "--volume", id + "=" + dir, "--always-mounted", id });
  }
  GSubprocess *daemon = start_storaged (args);
  if (daemon == nullptr)
    return false;
  EventConsumer *consumer = event_consumer_new ("bench-storage-state");
  Seen seen;
  // The first subscription also waits for the daemon to have announced
  // every volume.
  bool ready = false;
  for (gint64 end = g_get_monotonic_time () + WAIT_US; !ready && g_get_monotonic_time () < end;) {
    seen.reset ();
    gint id = subscribe (consumer, &seen, nullptr);
    ready = seen.wait_count (VOLUMES) != 0;
    event_consumer_unsubscribe (consumer, id, nullptr);
  }
  std::vector<double> ms;
  for (guint i = 0; ready && i < SUBSCRIPTIONS; i++) {
    seen.reset ();
    gint64 start = g_get_monotonic_time ();
    gint id = subscribe (consumer, &seen, nullptr);
    gint64 last = seen.wait_count (VOLUMES);
    event_consumer_unsubscribe (consumer, id, nullptr);
    if (last == 0) {
      ready = false;
      break;
    }
    ms.push_back ((last - start) / 1000.0);
  }
  event_consumer_free (consumer);
  if (ready)
    flood_state_requests (daemon);
  stop_storaged (daemon);
  if (!ready) {
    printf ("states on subscription: the %u states did not all arrive\n", VOLUMES);
    return false;
  }
  double median = percentile (ms, 0.5), p95 = percentile (ms, 0.95), worst = percentile (ms, 1.0);
  printf ("states of %u volumes on a new subscription (%u subscriptions): median %.2f ms, "
          "p95 %.2f ms, max %.2f ms (goal < %.0f ms): %s\n",
          VOLUMES, SUBSCRIPTIONS, median, p95, worst, STATE_GOAL_MS,
          p95 < STATE_GOAL_MS ? "met" : "NOT met");
  return true;
}

// The kernel's own notification: a thread that polls mountinfo as the
// daemon does and keeps the time of each wake-up.
struct BarePoll {
  GMutex lock;
  GCond cond;
  std::vector<gint64> wakes;
  gint stopping = 0;
  int fd = open ("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  GThread *thread = nullptr;

  BarePoll ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
    thread = g_thread_new ("bare-poll", run, this);
  }
  ~BarePoll ()
  {
    g_atomic_int_set (&stopping, 1);
    g_thread_join (thread);
    close (fd);
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }

  static gpointer run (gpointer data)
  {
    auto *self = static_cast<BarePoll *> (data);
    while (!g_atomic_int_get (&self->stopping)) {
      struct pollfd p = { self->fd, POLLPRI, 0 };
      if (poll (&p, 1, 100) > 0 && (p.revents & (POLLPRI | POLLERR))) {
        gint64 now = g_get_monotonic_time ();
        g_mutex_lock (&self->lock);
        self->wakes.push_back (now);
        g_cond_broadcast (&self->cond);
        g_mutex_unlock (&self->lock);
      }
    }
    return nullptr;
  }

  // Returns: the first wake-up at or after @since, or 0.
  gint64 wake_after (gint64 since)
  {
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    g_mutex_lock (&lock);
    gint64 found = 0;
    while (found == 0) {
      for (gint64 w : wakes)
        if (w >= since) {
          found = w;
          break;
        }
      if (found == 0 && !g_cond_wait_until (&cond, &lock, deadline))
        break;
    }
    g_mutex_unlock (&lock);
    return found;
  }
};

bool
bench_mount_changes (const std::string &top)
{
  if (!test_can_mount ()) {
    printf ("mount changes: skipped (mounting a tmpfs needs root in a mount namespace of its "
            "own: %s)\n",
            test_mount_refusal ().c_str ());
    return true;
  }
  std::string dir = top + "/card";
  g_mkdir (dir.c_str (), 0755);
  GSubprocess *daemon = start_storaged ({ "--volume", "SD_CARD=" + dir });
  if (daemon == nullptr)
    return false;
  EventConsumer *consumer = event_consumer_new ("bench-mount-changes");
  Seen seen;
  subscribe (consumer, &seen, "SD_CARD");
  bool ok = seen.wait_available ("No") != 0;
  BarePoll bare;
  std::vector<double> kernel_ms, event_ms, after_kernel_ms;
  for (guint i = 0; ok && i < 2 * MOUNT_ROUNDS; i++) {
    bool mounting = i % 2 == 0;
    gint64 start = g_get_monotonic_time ();
    int rc = mounting ? mount ("recindex-bench", dir.c_str (), "tmpfs", 0, "size=1m")
                      : umount2 (dir.c_str (), 0);
    if (rc != 0) {
      printf ("mount changes: %s failed: %s\n", mounting ? "mount" : "umount", g_strerror (errno));
      ok = false;
      break;
    }
    gint64 reported = seen.wait_available (mounting ? "Yes" : "No");
    gint64 kernel = bare.wake_after (start);
    if (reported == 0 || kernel == 0) {
      printf ("mount changes: no %s after the %s\n", reported == 0 ? "event" : "notification",
              mounting ? "mount" : "umount");
      ok = false;
      break;
    }
    kernel_ms.push_back ((kernel - start) / 1000.0);
    event_ms.push_back ((reported - start) / 1000.0);
    after_kernel_ms.push_back ((reported - kernel) / 1000.0);
  }
  event_consumer_free (consumer);
  stop_storaged (daemon);
  umount2 (dir.c_str (), MNT_DETACH);
  if (!ok)
    return false;
  double worst = percentile (after_kernel_ms, 1.0);
  printf (
      "mount changes (%u mounts and unmounts of a tmpfs), median / max from the call:\n"
      "  bare poll on mountinfo (the kernel's notification): %.2f / %.2f ms\n"
      "  storage status event at a subscriber:               %.2f / %.2f ms\n"
      "  event after the kernel's notification:              %.2f / %.2f ms (goal < %.0f ms): %s\n",
      MOUNT_ROUNDS, percentile (kernel_ms, 0.5), percentile (kernel_ms, 1.0),
      percentile (event_ms, 0.5), percentile (event_ms, 1.0), percentile (after_kernel_ms, 0.5),
      worst, MOUNT_GOAL_MS, worst < MOUNT_GOAL_MS ? "met" : "NOT met");
  return true;
}

}  // namespace

int
main ()
{
  // Its tmpfs mounts stay in a namespace of its own (the storage daemon it
  // starts shares it).
  test_private_mount_namespace ();
  gchar *top = g_dir_make_tmp ("bench-storage-state-XXXXXX", nullptr);
  if (top == nullptr)
    return 1;
  bool ok = bench_states_on_subscription (top) && bench_mount_changes (top);
  const gchar *remove[] = { "rm", "-rf", top, nullptr };
  g_spawn_sync (nullptr, (gchar **) remove, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr);
  g_free (top);
  return ok ? 0 : 1;
}
