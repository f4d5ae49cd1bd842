// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-storaged: how it reads the mount table, what configuration it
// refuses, the full-space hysteresis at its thresholds, and the program
// itself on the private bus: plain directories (any user), and as root a
// loop-mounted ext4 card that is unmounted, remounted read-only and
// filled while a producer records on it.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>
#include <rec_indexer.h>

#include "child_process.h"
#include "mount_table.h"
#include "private_mounts.h"
#include "storaged_config.h"
#include "volume_status.h"

namespace {

// Limit for one wait on a subscriber's line, on the stop callback or on the card becoming
// writable. Reads of the daemon's output are not bounded by it.
constexpr guint WAIT_MS = 20000;

// The program under test is named by the environment; without RECINDEX_STORAGED the tests that
// start it fail here.
const gchar *
storaged ()
{
  const gchar *path = g_getenv ("RECINDEX_STORAGED");
  g_assert_nonnull (path);
  return path;
}

// ---------------------------------------------------------------------
// The parts

struct MountCase {
  // Shown as a test message before the case runs, so a failing assertion can be matched to its
  // row.
  const char *name;
  const char *table;
  const char *path;
  // When false, the two expectations below are not looked at, which is why such rows carry a null
  // fs_type.
  bool found;
  bool read_only;
  const char *fs_type;
};

// Feeds hand-written mountinfo text to the parser and looks up one path in the result. A mount
// counts as read-only when either its own options or those of the file system, after the " - "
// separator, say "ro". The lookup wants the exact path: with /mnt/sd asked for, neither /mnt nor
// /mnt/sd/sub will do.
void
test_mount_table ()
{
  const MountCase cases[] = {
    { "exact mount point, read-write",
      "36 35 98:0 / /mnt/sd rw,noatime master:1 - ext4 /dev/sda1 rw,errors=continue\n", "/mnt/sd",
      true, false, "ext4" },
    { "read-only mount flag", "36 35 98:0 / /mnt/sd ro,noatime - ext4 /dev/sda1 rw\n", "/mnt/sd",
      true, true, "ext4" },
    { "read-only file system under a rw mount",
      "36 35 98:0 / /mnt/sd rw - vfat /dev/sda1 ro,fmask=0022\n", "/mnt/sd", true, true, "vfat" },
    { "escaped blank in the mount point", "36 35 98:0 / /mnt/my\\040card rw - ext4 /dev/sda1 rw\n",
      "/mnt/my card", true, false, "ext4" },
    { "a mount below the path is not the path", "36 35 98:0 / /mnt/sd/sub rw - ext4 /dev/sda1 rw\n",
      "/mnt/sd", false, false, nullptr },
    { "a mount above the path is not the path", "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw\n",
      "/mnt/sd", false, false, nullptr },
    { "the topmost of two mounts at the path counts",
      "36 35 98:0 / /mnt/sd rw - ext4 /dev/sda1 rw\n37 36 0:5 / /mnt/sd ro - tmpfs tmpfs ro\n",
      "/mnt/sd", true, true, "tmpfs" },
    { "a line without the separator is skipped", "36 35 98:0 / /mnt/sd rw ext4 /dev/sda1 rw\n",
      "/mnt/sd", false, false, nullptr },
  };
  for (const MountCase &c : cases) {
    g_test_message ("case: %s", c.name);
    // The entry found below points into this vector, so the table has to stay alive until the
    // row's checks are done.
    std::vector<MountEntry> table = mount_table_parse (c.table);
    const MountEntry *entry = mount_table_find (table, c.path);
    g_assert_cmpint (entry != nullptr, ==, c.found);
    if (entry != nullptr) {
      g_assert_cmpint (entry->read_only, ==, c.read_only);
      g_assert_cmpstr (entry->fs_type.c_str (), ==, c.fs_type);
    }
  }
}

// "DiskFull" turns on strictly below the floor and off strictly above the
// second threshold; in between it stays as it was.
void
test_full_hysteresis ()
{
  // One observation and what the tracker must say afterwards: `full` is the state, `changed`
  // whether observe () reports something to announce.
  struct Step {
    bool mounted;
    guint64 free;
    bool full;
    bool changed;
  };
  // The steps share one tracker, so their order is part of the test. 150 free bytes appears twice
  // with different outcomes: after 99 it stays full, but after the unmounted step, which cleared
  // the state, it is not full. That last step still counts as a change because the volume is
  // available again.
  const Step steps[] = {
    { true, 100, false, true },   // first observation always announced
    { true, 99, true, true },     // one under the floor
    { true, 150, true, false },   // between: stays full
    { true, 200, true, false },   // exactly at the second threshold: still full
    { true, 201, false, true },   // one above it
    { true, 100, false, false },  // exactly at the floor: not full
    { true, 99, true, true },    { false, 0, false, true },  // gone: neither full nor read-only
    { true, 150, false, true },  // back between the thresholds: not full
  };
  // Floor 100 and second threshold 200, so the rows can sit exactly on each limit and one byte to
  // either side.
  VolumeTracker tracker (100, 200);
  for (gsize i = 0; i < G_N_ELEMENTS (steps); i++) {
    VolumeObservation seen;
    seen.mounted = steps[i].mounted;
    // Free space is known only while mounted; the 0 in the unmounted row is thus not a full
    // volume.
    seen.space_known = steps[i].mounted;
    seen.free_bytes = steps[i].free;
    g_test_message ("step %zu", i);
    g_assert_cmpint (tracker.observe (seen), ==, steps[i].changed);
    g_assert_cmpint (tracker.status ().full, ==, steps[i].full);
    g_assert_cmpint (tracker.status ().available, ==, steps[i].mounted);
    g_assert_cmpint (tracker.status ().removed, ==, !steps[i].mounted);
  }
  // A tracker that has observed nothing has no available volume to take leave of, so exit ()
  // returns false.
  g_assert_false (VolumeTracker (1, 2).exit ());
}

// ---------------------------------------------------------------------
// The program

struct Outcome {
  int status;
  std::string err;
};

// Runs the program with @args until it ends and returns its exit status and its error output. The
// bus address is set for the child alone, so a case can point it at a bus that does not exist
// without touching this process's own connection.
Outcome
run_to_end (const std::vector<std::string> &args, const gchar *bus_address)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_setenv (launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus_address, TRUE);
  // These pointers borrow the strings in @args, and the array must end in a null for the spawn
  // call.
  std::vector<const gchar *> argv = { storaged () };
  for (const std::string &arg : args)
    argv.push_back (arg.c_str ());
  argv.push_back (nullptr);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_assert_no_error (error);
  gchar *err = nullptr;
  // Reads standard error to its end and waits for the child, so a long message cannot fill the
  // pipe and stall it, and the exit status can be asked for below.
  g_assert_true (g_subprocess_communicate_utf8 (process, nullptr, nullptr, nullptr, &err, &error));
  g_assert_no_error (error);
  Outcome outcome = { g_subprocess_get_exit_status (process), err };
  g_free (err);
  g_object_unref (process);
  g_object_unref (launcher);
  return outcome;
}

// A command line the program must refuse, with a piece of the message expected; a piece is enough,
// since it is searched for within the whole error output.
struct RefusedCase {
  std::vector<std::string> args;
  const char *message;
};

// A refused command line ends with status 2, its own message and the hint to --help. A well-formed
// one that cannot reach the bus ends with 3, so the two kinds of failure can be told apart.
void
test_usage_refused ()
{
  const gchar *bus = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  gchar *config = g_build_filename (g_get_tmp_dir (), "storaged-bad.conf", nullptr);
  // The volume group is valid, which leaves [Other] as the thing to refuse.
  g_assert_true (
      g_file_set_contents (config, "[Volume SD]\nMountPath=/mnt/sd\n[Other]\nA=1\n", -1, nullptr));
  const RefusedCase cases[] = {
    { {}, "no volume" },
    { { "--volume", "a/b=/mnt/sd" }, "volume id 'a/b' is not one path component" },
    { { "--volume", "..=/mnt/sd" }, "volume id '..' is not one path component" },
    { { "--volume", "a,b=/mnt/sd" }, "volume id 'a,b' is not one path component" },
    { { "--volume", "=/mnt/sd" }, "volume id '' is not one path component" },
    { { "--volume", "SD=mnt/sd" }, "mount path 'mnt/sd' is not an absolute, normalised path" },
    { { "--volume", "SD=/mnt//sd" }, "mount path '/mnt//sd' is not" },
    { { "--volume", "SD=/mnt/./sd" }, "mount path '/mnt/./sd' is not" },
    { { "--volume", "SD=/mnt/../sd" }, "mount path '/mnt/../sd' is not" },
    { { "--volume", "SD=/mnt/sd/" }, "mount path '/mnt/sd/' is not" },
    { { "--volume", "SD=/" }, "mount path '/' is not" },
    { { "--volume", "SD" }, "'SD' is not ID=MOUNT_PATH" },
    { { "--volume", "SD=/mnt/a", "--volume", "SD=/mnt/b" }, "volume id 'SD' is configured twice" },
    { { "--volume", "A=/mnt/a", "--volume", "B=/mnt/a" },
      "mount path '/mnt/a' is configured twice" },
    { { "--volume", "SD=/mnt/a", "--always-mounted", "XX" }, "names volume 'XX', which is not" },
    { { "--volume", "SD=/mnt/a", "--full-below", "100", "--not-full-above", "100" },
      "must be above the full one" },
    { { "--config", config }, "unknown group [Other]" },
    { { "--bogus" }, "Unknown option --bogus" },
    { { "--volume", "SD=/mnt/a", "surplus" }, "unexpected argument 'surplus'" },
  };
  for (const RefusedCase &c : cases) {
    g_test_message ("case: %s", c.message);
    Outcome outcome = run_to_end (c.args, bus);
    g_assert_cmpint (outcome.status, ==, 2);
    g_assert_nonnull (strstr (outcome.err.c_str (), c.message));
    g_assert_nonnull (
        strstr (outcome.err.c_str (), "Try 'recindex-storaged --help' for more information."));
  }
  g_unlink (config);
  g_free (config);

  for (const char *informative : { "--help", "--version" })
    g_assert_cmpint (run_to_end ({ informative }, bus).status, ==, 0);
  // The arguments are valid here, so the failure can come only from the bus address.
  Outcome no_bus = run_to_end ({ "--volume", "SD=/mnt/sd" }, "unix:path=/nonexistent/bus");
  g_assert_cmpint (no_bus.status, ==, 3);
  g_assert_nonnull (strstr (no_bus.err.c_str (), "recindex-storaged: "));
}

// What a subscriber heard, per volume: "available removed full read-only"
// as the four texts, in arrival order.
struct Heard {
  // Guards `seen`, which hear () appends to while the test may be waiting or counting.
  GMutex lock;
  GCond cond;
  std::vector<std::string> seen;  // "ID Yes No No No"

  Heard ()
  {
    g_mutex_init (&lock);
    g_cond_init (&cond);
  }
  ~Heard ()
  {
    g_mutex_clear (&lock);
    g_cond_clear (&cond);
  }

  // Returns true once @line is among everything heard so far, including what came before the call.
  // It therefore cannot show that a state came back: a second "CARD Yes No No No" would be
  // satisfied by the first.
  bool wait_for (const std::string &line)
  {
    // Fixed once before the loop, so unrelated events and spurious wake-ups do not lengthen the
    // wait.
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock (&lock);
    bool found = false;
    while (!found) {
      for (const std::string &s : seen)
        found = found || s == line;
      if (!found && !g_cond_wait_until (&cond, &lock, deadline))
        break;
    }
    g_mutex_unlock (&lock);
    return found;
  }

  // Counts exact matches; each comparison adds 0 or 1. Zero means only that nothing has arrived
  // yet, so flush the delivery before relying on it.
  guint count_of (const std::string &line)
  {
    g_mutex_lock (&lock);
    guint n = 0;
    for (const std::string &s : seen)
      n += s == line;
    g_mutex_unlock (&lock);
    return n;
  }
};

// Turns an event into a line for Heard, for example "CARD Yes No No Yes" for a card that is
// available and read-only. A missing key becomes "?", but "DiskID" has no such fallback and must
// be present. The handler owns the event and frees it.
void
hear (Event *event, gpointer data)
{
  auto *heard = static_cast<Heard *> (data);
  std::string line = event_get_value (event, "DiskID");
  for (const char *key : { "DiskAvailable", "DiskRemoved", "DiskFull", "DiskReadOnly" }) {
    const gchar *value = event_get_value (event, key);
    line += std::string (" ") + (value != nullptr ? value : "?");
  }
  g_mutex_lock (&heard->lock);
  heard->seen.push_back (line);
  // Wakes the waiter on each event, not just on a wanted one; wait_for () does the comparing
  // itself.
  g_cond_broadcast (&heard->cond);
  g_mutex_unlock (&heard->lock);
  event_free (event);
}

// A subscription to storage status whose lines collect in `heard`. States announced before it was
// made arrive too, so it can be created before or after the daemon.
struct Listener {
  EventConsumer *consumer = event_consumer_new ("storaged test");
  Heard heard;

  Listener ()
  {
    SubscribeExpression *e = subscribe_expression_new ();
    subscribe_expression_add_key_value (e, "Category", "Storage");
    subscribe_expression_add_key_value (e, "EventName", "StorageStatus");
    // The subscription keeps the address of `heard`, which is why a Listener cannot be copied.
    g_assert_cmpint (event_consumer_subscribe (consumer, e, hear, &heard), >, 0);
    subscribe_expression_free (e);
  }
  // Runs before the members are destroyed, so the consumer is freed while the lock and condition
  // of `heard` still exist.
  ~Listener () { event_consumer_free (consumer); }
  Listener (const Listener &) = delete;
  Listener &operator= (const Listener &) = delete;
};

// recindex-storaged running, its output read line by line.
class Daemon {
public:
  // Starts the program with its standard output on a pipe, which wait_line () reads.
  explicit Daemon (const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = { storaged () };
    argv.insert (argv.end (), args.begin (), args.end ());
    process_ = test_spawn_child (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    out_ = g_data_input_stream_new (g_subprocess_get_stdout_pipe (process_));
  }
  ~Daemon ()
  {
    // After terminate () the process is already reaped; otherwise it is killed and waited for, so
    // no daemon outlives the scope of its test.
    if (!ended_) {
      g_subprocess_force_exit (process_);
      g_subprocess_wait (process_, nullptr, nullptr);
    }
    g_object_unref (out_);
    g_object_unref (process_);
  }
  Daemon (const Daemon &) = delete;
  Daemon &operator= (const Daemon &) = delete;

  // Reads its output until a line starts with @prefix. The daemon prints
  // one line per announcement.
  void wait_line (const std::string &prefix)
  {
    for (;;) {
      gchar *line = g_data_input_stream_read_line (out_, nullptr, nullptr, nullptr);
      // A null line means the output ended, so a daemon that exits early fails the test here.
      g_assert_nonnull (line);
      bool found = g_str_has_prefix (line, prefix.c_str ());
      g_free (line);
      if (found)
        return;
    }
  }

  // Returns: its exit status after SIGTERM.
  int terminate ()
  {
    // The daemon has to catch the signal and exit by itself: g_subprocess_get_exit_status () is
    // valid only for a process that ended normally, not for one killed by a signal.
    g_subprocess_send_signal (process_, SIGTERM);
    g_assert_true (g_subprocess_wait (process_, nullptr, nullptr));
    ended_ = true;
    return g_subprocess_get_exit_status (process_);
  }

private:
  GSubprocess *process_ = nullptr;
  GDataInputStream *out_ = nullptr;
  bool ended_ = false;
};

// Plain directories: announced available only with --always-mounted,
// never through a symlink; a subscriber that comes after the
// announcements gets them as states; SIGTERM says "Exiting" for the
// available one only and exits 0.
void
test_directory_volumes ()
{
  gchar *top = g_dir_make_tmp ("storaged-dirs-XXXXXX", nullptr);
  std::string plain = std::string (top) + "/plain";
  std::string bare = std::string (top) + "/bare";
  std::string link = std::string (top) + "/link";
  g_assert_cmpint (g_mkdir (plain.c_str (), 0755), ==, 0);
  g_assert_cmpint (g_mkdir (bare.c_str (), 0755), ==, 0);
  g_assert_cmpint (symlink (plain.c_str (), link.c_str ()), ==, 0);
  {
    Daemon daemon ({ "--volume", "PLAIN=" + plain, "--volume", "BARE=" + bare, "--volume",
                     "LINK=" + link, "--always-mounted", "PLAIN", "--always-mounted", "LINK" });
    // LINK is the last volume on the command line. Its line shows the announcements were made, so
    // the listener created next can learn of them only as states.
    daemon.wait_line ("LINK ");
    Listener late;
    g_assert_true (late.heard.wait_for ("PLAIN Yes No No No"));
    g_assert_true (late.heard.wait_for ("BARE No Yes No No"));
    // LINK is given --always-mounted just like PLAIN; the symlink alone makes the difference.
    g_assert_true (late.heard.wait_for ("LINK No Yes No No"));
    g_assert_cmpint (daemon.terminate (), ==, 0);
    g_assert_true (late.heard.wait_for ("PLAIN Exiting No No No"));
    // Delivery is asynchronous, so flush before checking that something did not arrive.
    event_stand_in_flush ();
    g_assert_cmpuint (late.heard.count_of ("BARE Exiting No No No"), ==, 0);
    g_assert_cmpuint (late.heard.count_of ("LINK Exiting No No No"), ==, 0);
    // Three states and the one "Exiting" of PLAIN; anything more would be an announcement too
    // many.
    g_assert_cmpuint (late.heard.seen.size (), ==, 4);
  }
  g_unlink (link.c_str ());
  g_rmdir (plain.c_str ());
  g_rmdir (bare.c_str ());
  // g_rmdir () removes only an empty directory, so the top one comes last.
  g_rmdir (top);
  g_free (top);
}

// ---------------------------------------------------------------------
// A real card (root)

bool
run_command (const std::string &command)
{
  gint status = -1;
  gchar *err = nullptr;
  gchar *out = nullptr;
  bool ran = g_spawn_command_line_sync (command.c_str (), &out, &err, &status, nullptr);
  g_free (out);
  // A command that could not be started leaves no wait status, so `ran` is tested before the
  // status is decoded.
  bool ok = ran && WIFEXITED (status) && WEXITSTATUS (status) == 0;
  if (!ok)
    g_test_message ("'%s' failed: %s", command.c_str (), err != nullptr ? err : "");
  g_free (err);
  return ok;
}

// Returns: why a loop-mounted ext4 cannot be made here, or "" when it can.
std::string
why_no_loop_mount ()
{
  if (!test_can_mount ())
    return "loop-mounting an ext4 image needs root in a mount namespace of its own: "
           + test_mount_refusal ();
  gchar *mkfs = g_find_program_in_path ("mkfs.ext4");
  bool have_mkfs = mkfs != nullptr;
  g_free (mkfs);
  if (!have_mkfs)
    return "mkfs.ext4 is not installed (e2fsprogs)";
  // Only the exit status counts here; the name of the free device is dropped, as "mount -o loop"
  // picks one itself.
  if (!run_command ("losetup -f"))
    return "no free loop device";
  return "";
}

// Counts calls of on_stop (). The count is read and changed with atomic operations, so the
// callback may run on another thread than the waiting test.
struct Stops {
  gint count = 0;
};

void
on_stop (RecordingEntry *, const gchar *, gpointer data)
{
  g_atomic_int_inc (&static_cast<Stops *> (data)->count);
}

// Polls every 10 ms until at least @n stops were counted, or returns false after WAIT_MS.
bool
wait_stops (Stops &stops, gint n)
{
  gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
  while (g_atomic_int_get (&stops.count) < n) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10000);
  }
  return true;
}

// Bytes to write so that @mount keeps @left free.
guint64
fill_size (const std::string &mount, guint64 left)
{
  struct statvfs fs;
  g_assert_cmpint (statvfs (mount.c_str (), &fs), ==, 0);
  // f_bavail counts blocks of f_frsize bytes: 5120 blocks of 4096 make 20 MiB, so with 4 MiB to be
  // left the result is 16 MiB.
  guint64 free_bytes = (guint64) fs.f_bavail * fs.f_frsize;
  // Both values are unsigned; without this check a card with too little space would wrap round to
  // a huge size.
  g_assert_cmpuint (free_bytes, >, left);
  return free_bytes - left;
}

// The card's story, in a child so that the parent unmounts it however
// the checks end.
void
check_card (const std::string &mount)
{
  constexpr guint64 MIB = 1 << 20;
  // Subscribed before the daemon starts, so the listener hears each change as it comes.
  Listener listener;
  g_assert_true (rec_indexer_init ());
  {
    // The thresholds are 8 MiB and 12 MiB. The short space interval lets the fill and the emptying
    // below be noticed quickly.
    Daemon daemon ({ "--volume", "CARD=" + mount, "--full-below", std::to_string (8 * MIB),
                     "--not-full-above", std::to_string (12 * MIB), "--space-interval-ms", "50" });
    const std::string line = "CARD " + mount + " available=Yes removed=No ";
    daemon.wait_line (line + "full=No read-only=No");
    g_assert_true (listener.heard.wait_for ("CARD Yes No No No"));

    // Remounted read-only, then read-write again.
    g_assert_true (run_command ("mount -o remount,ro " + mount));
    daemon.wait_line (line + "full=No read-only=Yes");
    g_assert_true (listener.heard.wait_for ("CARD Yes No No Yes"));
    g_assert_true (run_command ("mount -o remount,rw " + mount));
    // Checked in the daemon's output alone: the listener already holds "CARD Yes No No No" from
    // the start, so waiting for it again would prove nothing. The same goes for the emptied card
    // below.
    daemon.wait_line (line + "full=No read-only=No");

    // Filled under the floor, then emptied above the second threshold.
    std::string filler = mount + "/filler";
    // Leaves 4 MiB free, under the floor of 8 MiB. fallocate reserves the blocks without writing
    // data, so filling takes little time.
    g_assert_true (
        run_command ("fallocate -l " + std::to_string (fill_size (mount, 4 * MIB)) + " " + filler));
    daemon.wait_line (line + "full=Yes read-only=No");
    g_assert_true (listener.heard.wait_for ("CARD Yes No Yes No"));
    g_assert_cmpint (g_unlink (filler.c_str ()), ==, 0);
    daemon.wait_line (line + "full=No read-only=No");

    // Unmounted while a producer records on it: its "stop_recording" fires.
    gint64 deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
    // The indexer in this process learns of the card through events of its own, which may arrive
    // later than the daemon's line or the listener's.
    while (!rec_indexer_is_writable ("CARD") && g_get_monotonic_time () < deadline)
      g_usleep (10000);
    GTimeVal start = { (glong) (g_get_real_time () / G_USEC_PER_SEC), 0 };
    RecordingEntry *entry = rec_indexer_new_recording ("R_CARD", "CARD", &start);
    g_assert_nonnull (entry);
    Stops stops;
    gulong handler =
        rec_indexer_add_recording_entry_stop_recording_callback (entry, on_stop, &stops, nullptr);
    // A lazy unmount detaches the card at once even while the recording keeps files open on it; a
    // plain one could be refused as busy.
    g_assert_true (run_command ("umount -l " + mount));
    daemon.wait_line ("CARD " + mount + " available=No removed=Yes");
    g_assert_true (listener.heard.wait_for ("CARD No Yes No No"));
    g_assert_true (wait_stops (stops, 1));
    // The callback holds the address of `stops`, a local, so it is removed before that goes out of
    // scope.
    rec_indexer_remove_recording_entry_stop_recording_callback (entry, handler);
    g_object_unref (entry);
    g_assert_cmpint (daemon.terminate (), ==, 0);
  }
  g_assert_true (rec_indexer_cleanup ());
  g_test_message ("card: read-only, full and unmounted were announced; the recording stopped");
}

// Runs twice: the parent makes and mounts the card, then starts this same test again as a
// subprocess, which takes the first branch and finds the mount path in the environment. Unmounting
// and removing are left to the parent.
void
test_loop_mounted_card ()
{
  const gchar *mount_variable = "RECINDEX_STORAGED_CARD";
  if (g_test_subprocess ()) {
    check_card (g_getenv (mount_variable));
    return;
  }
  std::string why = why_no_loop_mount ();
  if (!why.empty ()) {
    g_test_skip (why.c_str ());
    return;
  }
  gchar *top = g_dir_make_tmp ("storaged-card-XXXXXX", nullptr);
  std::string image = std::string (top) + "/card.img";
  std::string mount = std::string (top) + "/card";
  g_assert_cmpint (g_mkdir (mount.c_str (), 0755), ==, 0);
  // A sparse file of 32 MiB, large enough for the free space to pass the 12 MiB threshold again
  // once the filler is gone.
  g_assert_true (run_command ("truncate -s 32M " + image));
  // -F lets mkfs accept a regular file. -m 0 reserves no blocks for root, so the space root can
  // fill is the same that f_bavail reports.
  g_assert_true (run_command ("mkfs.ext4 -q -F -m 0 " + image));
  g_assert_true (run_command ("mount -o loop " + image + " " + mount));
  test_assert_mount_private (mount);
  g_setenv (mount_variable, mount.c_str (), TRUE);
  // The null path means this same test, and the limit is given in microseconds: 100 s for the
  // whole story.
  g_test_trap_subprocess (
      nullptr, 100 * G_USEC_PER_SEC,
      (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT | G_TEST_SUBPROCESS_INHERIT_STDERR));
  // The child unmounts it lazily; anything it left mounted goes here.
  while (run_command ("mountpoint -q " + mount))
    run_command ("umount -l " + mount);
  g_unlink (image.c_str ());
  g_rmdir (mount.c_str ());
  g_rmdir (top);
  g_free (top);
  // Comes last because a failed assertion ends the program: checked any earlier, it would leave
  // the mount and the image behind.
  g_test_trap_assert_passed ();
}

}  // namespace

int
main (int argc, char **argv)
{
  // The subprocess of the card test passes through here as well. It finds the marker its parent
  // set in the environment and stays in the parent's namespace, where the card is mounted.
  test_private_mount_namespace ();
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/storaged/mount-table", test_mount_table);
  g_test_add_func ("/storaged/full-hysteresis", test_full_hysteresis);
  g_test_add_func ("/storaged/usage-refused", test_usage_refused);
  g_test_add_func ("/storaged/directory-volumes", test_directory_volumes);
  g_test_add_func ("/storaged/loop-mounted-card", test_loop_mounted_card);
  return g_test_run ();
}
