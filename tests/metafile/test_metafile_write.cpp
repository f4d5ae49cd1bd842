// SPDX-License-Identifier: LGPL-2.1-or-later
// The locked, atomic metafile write on a real temporary volume: what it
// leaves on the volume, and how each failure is logged and reported.
//
// write() and fdatasync() are interposed here: while a fault mode is set,
// calls on a ".temp" file are cut into small pieces, interrupted, made to
// block or made to fail (as on a full volume); every other descriptor is
// left alone. fsync() is interposed to record which directories a write
// syncs (and to fail those syncs on demand). flock() is interposed only to
// count the attempts that found the lock taken.
//
// Everything the tests write lies in one temporary tree of their own (the
// volume and whatever a faulty write could put beside it), removed at the
// end.
#include <dlfcn.h>
#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr.h>
#include <storagemgr_control.h>

#include "assert_text.h"
#include "metafile.h"
#include "metafile_test_support.h"
#include "util/glib_ptr.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

enum class Fault { NONE, PIECES, WRITE_FAILS, NO_SPACE, SYNC_FAILS, DIRECTORY_SYNC_FAILS };

Fault fault = Fault::NONE;
int write_calls = 0;
int blocked_passes = 0;
gint contended_flocks = 0;
// Directories synced by fsync(), each with the entries it held then.
std::vector<std::pair<std::string, std::vector<std::string>>> synced_directories;

using WriteFn = ssize_t (*) (int, const void *, size_t);
using SyncFn = int (*) (int);
using FlockFn = int (*) (int, int);

WriteFn
real_write ()
{
  static WriteFn fn = (WriteFn) dlsym (RTLD_NEXT, "write");
  return fn;
}

SyncFn
real_fdatasync ()
{
  static SyncFn fn = (SyncFn) dlsym (RTLD_NEXT, "fdatasync");
  return fn;
}

SyncFn
real_fsync ()
{
  static SyncFn fn = (SyncFn) dlsym (RTLD_NEXT, "fsync");
  return fn;
}

FlockFn
real_flock ()
{
  static FlockFn fn = (FlockFn) dlsym (RTLD_NEXT, "flock");
  return fn;
}

std::string
path_of (int fd)
{
  char link[64];
  char target[4096];
  g_snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink (link, target, sizeof target - 1);
  if (n <= 0)
    return std::string ();
  target[n] = '\0';
  return target;
}

bool
is_temp_file (int fd)
{
  return g_str_has_suffix (path_of (fd).c_str (), ".temp");
}

std::vector<std::string> entries_of (const std::string &dir);

}  // namespace

extern "C" ssize_t
write (int fd, const void *buf, size_t count)
{
  if (fault == Fault::NONE || !is_temp_file (fd))
    return real_write () (fd, buf, count);
  write_calls++;
  if (fault == Fault::WRITE_FAILS || fault == Fault::NO_SPACE) {
    errno = fault == Fault::NO_SPACE ? ENOSPC : EIO;
    return -1;
  }
  if (write_calls % 4 == 0) {
    errno = EINTR;
    return -1;
  }
  if (write_calls % 7 == 0) {
    blocked_passes++;
    errno = EAGAIN;
    return -1;
  }
  return real_write () (fd, buf, std::min<size_t> (count, 13));
}

extern "C" int
fdatasync (int fd)
{
  if (fault == Fault::SYNC_FAILS && is_temp_file (fd)) {
    errno = EIO;
    return -1;
  }
  return real_fdatasync () (fd);
}

extern "C" int
fsync (int fd)
{
  struct stat st;
  if (fstat (fd, &st) == 0 && S_ISDIR (st.st_mode)) {
    std::string dir = path_of (fd);
    synced_directories.emplace_back (dir, entries_of (dir));
    if (fault == Fault::DIRECTORY_SYNC_FAILS) {
      errno = EIO;
      return -1;
    }
  }
  return real_fsync () (fd);
}

extern "C" int
flock (int fd, int operation)
{
  int result = real_flock () (fd, operation);
  if (result != 0 && errno == EWOULDBLOCK)
    g_atomic_int_inc (&contended_flocks);
  return result;
}

namespace {

// The tests' own temporary tree: the volumes lie inside it.
gchar *root;
TestVolume *volume;
const gchar *const VOLUME_ID = "metafile-volume";

std::string
in_root (const std::string &relative)
{
  return std::string (root) + "/" + relative;
}

const gchar *
mount ()
{
  return test_volume_mount_path (volume);
}

std::string
on_volume (const std::string &relative)
{
  return std::string (mount ()) + "/" + relative;
}

std::vector<std::string>
entries_of (const std::string &dir)
{
  std::vector<std::string> names;
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d == nullptr)
    return names;
  while (const gchar *name = g_dir_read_name (d))
    names.push_back (name);
  g_dir_close (d);
  std::sort (names.begin (), names.end ());
  return names;
}

gboolean
write_text (const gchar *directory, const gchar *name, const std::string &content)
{
  return metafile_write_file (VOLUME_ID, directory, name, content.data (), content.size ());
}

// Counts the read/write error reports a block of code makes.
class ErrorReports {
public:
  explicit ErrorReports (const gchar *storage_id)
      : id_ (storage_id), before_ (storage_stand_in_read_write_errors (storage_id))
  {
  }
  guint made () const { return storage_stand_in_read_write_errors (id_) - before_; }

private:
  const gchar *id_;
  guint before_;
};

void
expect_info (const std::string &pattern)
{
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, pattern.c_str ());
}

void
test_unknown_storage_writes_nothing ()
{
  ErrorReports reports ("no-such-volume");
  expect_info ("Failed to get the mount path of no-such-volume");
  expect_info ("Could not save metafile 'unknown/dir' due to error: *");
  g_assert_false (metafile_write_file ("no-such-volume", "unknown/dir", "recording", "x", 1));
  g_test_assert_expected_messages ();
  g_assert_cmpuint (reports.made (), ==, 1);
  g_assert_false (g_file_test (on_volume ("unknown").c_str (), G_FILE_TEST_EXISTS));
}

void
test_zero_length_gives_empty_file ()
{
  g_assert_true (metafile_write_file (VOLUME_ID, "empty", "recording", "", 0));
  g_assert_true (g_file_test (on_volume ("empty/recording.xml").c_str (), G_FILE_TEST_IS_REGULAR));
  assert_text (file_contents (on_volume ("empty/recording.xml").c_str ()).c_str (), "");
}

void
count_debug (const gchar *, GLogLevelFlags, const gchar *, gpointer data)
{
  g_atomic_int_inc (static_cast<gint *> (data));
}

// G_MESSAGES_DEBUG is unset here: a write makes no g_debug call at all,
// so nothing is formatted or timed for a trace nobody sees.
void
test_no_trace_without_debug_output ()
{
  gint debug_messages = 0;
  guint handler = g_log_set_handler (nullptr, G_LOG_LEVEL_DEBUG, count_debug, &debug_messages);
  g_assert_true (write_text ("quiet", "recording", "<quiet/>"));
  g_log_remove_handler (nullptr, handler);
  g_assert_cmpint (g_atomic_int_get (&debug_messages), ==, 0);
  assert_text (file_contents (on_volume ("quiet/recording.xml").c_str ()).c_str (), "<quiet/>");
}

void
test_rewrite_leaves_one_file ()
{
  g_assert_true (write_text ("twice", "recording", "<first version, the longer one/>"));
  g_assert_true (write_text ("twice", "recording", "<second/>"));
  std::string content = file_contents (on_volume ("twice/recording.xml").c_str ());
  g_assert_cmpstr (content.c_str (), ==, "<second/>");
  std::vector<std::string> names = entries_of (on_volume ("twice"));
  g_assert_cmpuint (names.size (), ==, 1);
  g_assert_cmpstr (names[0].c_str (), ==, "recording.xml");
}

void
test_missing_directories_made_0775 ()
{
  mode_t old_mask = umask (0);
  gboolean written = write_text ("20160101/00/REC", "recording", "<r/>");
  umask (old_mask);
  g_assert_true (written);
  for (const char *dir : { "20160101", "20160101/00", "20160101/00/REC" }) {
    GStatBuf st;
    g_assert_cmpint (g_stat (on_volume (dir).c_str (), &st), ==, 0);
    g_assert_cmpint (st.st_mode & 07777, ==, 0775);
  }
  GStatBuf st;
  g_assert_cmpint (g_stat (on_volume ("20160101/00/REC/recording.xml").c_str (), &st), ==, 0);
  g_assert_cmpint (st.st_mode & 07777, ==, 0664);
}

// What a power cut may take back is what no synced directory holds yet:
// the parents of the directories made and the directory of the renamed
// file are synced before the write returns, the file already in place.
void
test_new_entries_synced_in_their_directories ()
{
  synced_directories.clear ();
  g_assert_true (write_text ("20170101/00/REC", "recording", "<r/>"));
  auto synced_with = [] (const std::string &dir, const std::string &entry) {
    for (const auto &[path, entries] : synced_directories) {
      if (path == dir && std::find (entries.begin (), entries.end (), entry) != entries.end ())
        return true;
    }
    return false;
  };
  g_assert_true (synced_with (mount (), "20170101"));
  g_assert_true (synced_with (on_volume ("20170101"), "00"));
  g_assert_true (synced_with (on_volume ("20170101/00"), "REC"));
  g_assert_true (synced_with (on_volume ("20170101/00/REC"), "recording.xml"));

  // A rewrite makes no directory: only its own is synced again.
  synced_directories.clear ();
  g_assert_true (write_text ("20170101/00/REC", "recording", "<r2/>"));
  g_assert_cmpuint (synced_directories.size (), ==, 1);
  g_assert_true (synced_with (on_volume ("20170101/00/REC"), "recording.xml"));

  // A directory that cannot be synced fails the write through the failure
  // step: the file may be in place, but nothing promises it survives.
  ErrorReports reports (VOLUME_ID);
  std::string final_name = on_volume ("20170101/00/REC/recording.xml");
  expect_info ("Failed to sync directory (" + on_volume ("20170101/00/REC") + ")");
  expect_info ("Could not save metafile '" + final_name + "' due to error: " + g_strerror (EIO));
  fault = Fault::DIRECTORY_SYNC_FAILS;
  gboolean written = write_text ("20170101/00/REC", "recording", "<r3/>");
  fault = Fault::NONE;
  g_test_assert_expected_messages ();
  g_assert_false (written);
  g_assert_cmpuint (reports.made (), ==, 1);
  g_assert_false (
      g_file_test (on_volume ("20170101/00/REC/recording.temp").c_str (), G_FILE_TEST_EXISTS));
}

std::string
pattern_of (gsize length)
{
  std::string content;
  for (gsize i = 0; i < length; i++)
    content.push_back ((char) ('a' + i % 26));
  return content;
}

void
test_content_in_many_passes ()
{
  std::string content = pattern_of (4000);
  write_calls = 0;
  blocked_passes = 0;
  fault = Fault::PIECES;
  gboolean written = write_text ("pieces", "recording", content);
  fault = Fault::NONE;
  g_assert_true (written);
  g_assert_cmpint (blocked_passes, >, 0);
  g_assert_cmpint (write_calls, >, (int) (content.size () / 13));
  std::string back = file_contents (on_volume ("pieces/recording.xml").c_str ());
  g_assert_true (back == content);
}

void
test_write_failure_keeps_old_file ()
{
  g_assert_true (write_text ("fails", "recording", "<old/>"));
  std::string temp = on_volume ("fails/recording.temp");
  std::string final_name = on_volume ("fails/recording.xml");

  ErrorReports reports (VOLUME_ID);
  expect_info ("Failed to write content to file (" + temp + ") with file descriptor'*'");
  expect_info ("Could not save metafile '" + final_name + "' due to error: " + g_strerror (EIO));
  fault = Fault::WRITE_FAILS;
  gboolean written = write_text ("fails", "recording", "<new/>");
  fault = Fault::NONE;
  g_test_assert_expected_messages ();
  g_assert_false (written);
  g_assert_cmpuint (reports.made (), ==, 1);
  assert_text (file_contents (final_name.c_str ()).c_str (), "<old/>");
  // The failed write took its temporary file away; the next one makes its own.
  g_assert_false (g_file_test (temp.c_str (), G_FILE_TEST_EXISTS));
  g_assert_true (write_text ("fails", "recording", "<newer/>"));
  assert_text (file_contents (final_name.c_str ()).c_str (), "<newer/>");
  g_assert_false (g_file_test (temp.c_str (), G_FILE_TEST_EXISTS));
}

void
test_sync_failure_keeps_old_file ()
{
  g_assert_true (write_text ("unsynced", "recording", "<old/>"));
  std::string temp = on_volume ("unsynced/recording.temp");
  std::string final_name = on_volume ("unsynced/recording.xml");

  ErrorReports reports (VOLUME_ID);
  expect_info ("Failed to sync file (" + temp + ") with file descriptor '*'");
  expect_info ("Could not save metafile '" + final_name + "' due to error: " + g_strerror (EIO));
  fault = Fault::SYNC_FAILS;
  gboolean written = write_text ("unsynced", "recording", "<new/>");
  fault = Fault::NONE;
  g_test_assert_expected_messages ();
  g_assert_false (written);
  g_assert_cmpuint (reports.made (), ==, 1);
  assert_text (file_contents (final_name.c_str ()).c_str (), "<old/>");
}

struct FailedWrite {
  const char *directory;
  Fault fault;
  int error;
  const char *step_message;  // printf-style, with the temporary name
  bool old_metafile;         // a rewrite, or a new block's first write
};

// A failed write leaves the volume as it found it: the old metafile (or
// none) and no temporary file. A full volume fails every new block's
// write, each under a new name.
void
test_failed_write_removes_its_temp_file ()
{
  const FailedWrite cases[] = {
    { "gone-write", Fault::WRITE_FAILS, EIO,
      "Failed to write content to file (%s) with file descriptor'*'", true },
    { "gone-full", Fault::NO_SPACE, ENOSPC,
      "Failed to write content to file (%s) with file descriptor'*'", true },
    { "gone-sync", Fault::SYNC_FAILS, EIO, "Failed to sync file (%s) with file descriptor '*'",
      true },
    { "gone-new-write", Fault::WRITE_FAILS, EIO,
      "Failed to write content to file (%s) with file descriptor'*'", false },
    { "gone-new-full", Fault::NO_SPACE, ENOSPC,
      "Failed to write content to file (%s) with file descriptor'*'", false },
    { "gone-new-sync", Fault::SYNC_FAILS, EIO, "Failed to sync file (%s) with file descriptor '*'",
      false },
  };
  for (const FailedWrite &c : cases) {
    const std::string dir = c.directory;
    const std::string temp = on_volume (dir + "/20160101_000000_ABCD.temp");
    const std::string final_name = on_volume (dir + "/20160101_000000_ABCD.xml");
    if (c.old_metafile)
      g_assert_true (write_text (c.directory, "20160101_000000_ABCD", "<old/>"));

    ErrorReports reports (VOLUME_ID);
    GCharPtr step (g_strdup_printf (c.step_message, temp.c_str ()));
    expect_info (step.get ());
    expect_info ("Could not save metafile '" + final_name
                 + "' due to error: " + g_strerror (c.error));
    fault = c.fault;
    gboolean written = write_text (c.directory, "20160101_000000_ABCD", "<new/>");
    fault = Fault::NONE;
    g_test_assert_expected_messages ();
    g_assert_false (written);
    g_assert_cmpuint (reports.made (), ==, 1);

    std::vector<std::string> left = entries_of (on_volume (dir));
    std::vector<std::string> expected;
    if (c.old_metafile)
      expected.push_back ("20160101_000000_ABCD.xml");
    g_assert_true (left == expected);
    if (c.old_metafile)
      assert_text (file_contents (final_name.c_str ()).c_str (), "<old/>");
  }
}

void
test_temp_symlink_not_followed ()
{
  GCharPtr outside (g_build_filename (root, "outside-XXXXXX", nullptr));
  g_assert_nonnull (g_mkdtemp (outside.get ()));
  std::string target = std::string (outside.get ()) + "/precious";
  g_assert_true (g_file_set_contents (target.c_str (), "precious", -1, nullptr));
  g_assert_cmpint (g_mkdir_with_parents (on_volume ("planted").c_str (), 0775), ==, 0);
  std::string temp = on_volume ("planted/recording.temp");
  g_assert_cmpint (symlink (target.c_str (), temp.c_str ()), ==, 0);

  ErrorReports reports (VOLUME_ID);
  expect_info ("Failed to open file (" + temp + ")");
  expect_info ("Could not save metafile '" + on_volume ("planted/recording.xml")
               + "' due to error: " + g_strerror (ELOOP));
  g_assert_false (write_text ("planted", "recording", "<evil/>"));
  g_test_assert_expected_messages ();
  g_assert_cmpuint (reports.made (), ==, 1);
  assert_text (file_contents (target.c_str ()).c_str (), "precious");
  g_assert_false (g_file_test (on_volume ("planted/recording.xml").c_str (), G_FILE_TEST_EXISTS));

  g_unlink (target.c_str ());
  g_rmdir (outside.get ());
}

void
test_directory_and_rename_failures ()
{
  // A file where a directory must be made.
  g_assert_true (g_file_set_contents (on_volume ("blocker").c_str (), "", 0, nullptr));
  // A directory, not empty, where the final file must go.
  g_assert_cmpint (g_mkdir_with_parents (on_volume ("occupied/recording.xml/x").c_str (), 0775), ==,
                   0);

  {
    ErrorReports reports (VOLUME_ID);
    expect_info ("Failed to create path (" + on_volume ("blocker/sub") + ")");
    expect_info ("Could not save metafile '" + on_volume ("blocker/sub/recording.xml")
                 + "' due to error: " + g_strerror (ENOTDIR));
    g_assert_false (write_text ("blocker/sub", "recording", "<r/>"));
    g_test_assert_expected_messages ();
    g_assert_cmpuint (reports.made (), ==, 1);
  }
  {
    ErrorReports reports (VOLUME_ID);
    std::string temp = on_volume ("occupied/recording.temp");
    std::string final_name = on_volume ("occupied/recording.xml");
    expect_info ("Failed to rename " + temp + " to " + final_name);
    expect_info ("Could not save metafile '" + final_name + "' due to error: *");
    g_assert_false (write_text ("occupied", "recording", "<r/>"));
    g_test_assert_expected_messages ();
    g_assert_cmpuint (reports.made (), ==, 1);
    g_assert_false (g_file_test (temp.c_str (), G_FILE_TEST_EXISTS));
    g_assert_true (g_file_test ((final_name + "/x").c_str (), G_FILE_TEST_IS_DIR));
  }
}

void
test_unsafe_names_refused ()
{
  // Where an escaping write would land: beside the volume, in the tests'
  // own tree.
  const std::string absolute = in_root ("recindex-escape");
  struct {
    const char *directory;
    const char *name;
  } cases[] = {
    { "../recindex-escape", "recording" },
    { absolute.c_str (), "recording" },
    { "a/../../recindex-escape", "recording" },
    { "a//b", "recording" },
    { "a/./b", "recording" },
    { "", "recording" },
    { nullptr, "recording" },
    { "safe", "../recindex-escape" },
    { "safe", "x/y" },
    { "safe", ".." },
    { "safe", "" },
    { "safe", nullptr },
  };
  for (const auto &c : cases) {
    ErrorReports reports (VOLUME_ID);
    expect_info ("Refusing metafile*");
    expect_info ("Could not save metafile * due to error: *");
    g_assert_false (metafile_write_file (VOLUME_ID, c.directory, c.name, "x", 1));
    g_test_assert_expected_messages ();
    g_assert_cmpuint (reports.made (), ==, 1);
  }
  g_assert_false (g_file_test (on_volume ("../recindex-escape").c_str (), G_FILE_TEST_EXISTS));
  g_assert_false (g_file_test (absolute.c_str (), G_FILE_TEST_EXISTS));
  g_assert_false (g_file_test (on_volume ("safe").c_str (), G_FILE_TEST_EXISTS));
  // Nothing but the volume in the tree.
  std::vector<std::string> beside = entries_of (root);
  g_assert_cmpuint (beside.size (), ==, 1);
  const std::string only = in_root (beside[0]);
  g_assert_cmpstr (only.c_str (), ==, mount ());
}

// A lazily unmounted volume (a pulled card, "umount -l") leaves its mount
// path on the file system underneath. Simulated without privileges: the
// mount directory is moved away and a new one made at its path.
void
test_other_directory_at_mount_path_refused ()
{
  TestVolume *swapped = test_volume_new_in ("identity-volume", root);
  const std::string mount_path = test_volume_mount_path (swapped);
  const std::string away = mount_path + "-away";
  g_assert_true (metafile_write_file ("identity-volume", "dir", "recording", "<old/>", 6));

  g_assert_cmpint (g_rename (mount_path.c_str (), away.c_str ()), ==, 0);
  g_assert_cmpint (g_mkdir (mount_path.c_str (), 0775), ==, 0);
  {
    ErrorReports reports ("identity-volume");
    expect_info ("Mount path " + mount_path
                 + " of identity-volume is no longer the volume that was set up");
    expect_info ("Could not save metafile '" + mount_path
                 + "/dir/recording.xml' due to error: " + g_strerror (ENODEV));
    g_assert_false (metafile_write_file ("identity-volume", "dir", "recording", "<new/>", 6));
    g_test_assert_expected_messages ();
    g_assert_cmpuint (reports.made (), ==, 1);
  }
  // Nothing written on the stand-in, nothing changed on the volume.
  g_assert_true (entries_of (mount_path).empty ());
  assert_text (file_contents ((away + "/dir/recording.xml").c_str ()).c_str (), "<old/>");
  g_assert_true (entries_of (away + "/dir") == std::vector<std::string>{ "recording.xml" });

  // The volume back at its place is written to again.
  g_assert_cmpint (g_rmdir (mount_path.c_str ()), ==, 0);
  g_assert_cmpint (g_rename (away.c_str (), mount_path.c_str ()), ==, 0);
  g_assert_true (metafile_write_file ("identity-volume", "dir", "recording", "<new/>", 6));
  assert_text (file_contents ((mount_path + "/dir/recording.xml").c_str ()).c_str (), "<new/>");

  // A card pulled and put back while in use: announced gone, then usable
  // again, it is what the mount path holds now.
  volume_manager_used_storage (volume_manager (), "identity-volume");
  g_assert_cmpint (g_rename (mount_path.c_str (), away.c_str ()), ==, 0);
  g_assert_cmpint (g_mkdir (mount_path.c_str (), 0775), ==, 0);
  TestStorageStatus status = test_volume_status (swapped);
  status.available = "No";
  test_send_storage_status (&status);
  status.available = "Yes";
  test_send_storage_status (&status);
  event_stand_in_flush ();
  g_assert_true (metafile_write_file ("identity-volume", "dir", "recording", "<back/>", 7));
  assert_text (file_contents ((mount_path + "/dir/recording.xml").c_str ()).c_str (), "<back/>");
  assert_text (file_contents ((away + "/dir/recording.xml").c_str ()).c_str (), "<new/>");
  volume_manager_unused_storage (volume_manager (), "identity-volume");
  test_remove_tree (away.c_str ());
  test_volume_free (swapped);
}

void
test_contended_lock_is_waited_for ()
{
  gint64 started;
  {
    LockHolder holder (mount (), 1500);
    started = g_get_monotonic_time ();
    g_assert_true (write_text ("contended", "recording", "<r/>"));
  }
  g_assert_cmpint (g_get_monotonic_time () - started, >=, G_USEC_PER_SEC);
  assert_text (file_contents (on_volume ("contended/recording.xml").c_str ()).c_str (), "<r/>");
}

struct HeldWrite {
  gint finished;
  gboolean written;
};

gpointer
write_while_held (gpointer data)
{
  auto *w = static_cast<HeldWrite *> (data);
  w->written = write_text ("held", "recording", "<r/>");
  g_atomic_int_set (&w->finished, 1);
  return nullptr;
}

// A reader holding the lock shared shuts a write out as much as another
// writer does: the write's lock is exclusive.
void
test_held_lock_makes_write_wait ()
{
  for (int operation : { LOCK_EX, LOCK_SH }) {
    g_remove (on_volume ("held/recording.xml").c_str ());
    HeldWrite w = { 0, FALSE };
    GThread *writer;
    {
      LockHolder holder (mount (), -1, operation);
      g_atomic_int_set (&contended_flocks, 0);
      writer = g_thread_new ("held-writer", write_while_held, &w);
      g_assert_true (wait_for ([&] {
        return g_atomic_int_get (&contended_flocks) > 0 || g_atomic_int_get (&w.finished);
      }));
      g_assert_false (g_atomic_int_get (&w.finished));
      g_assert_false (g_file_test (on_volume ("held/recording.xml").c_str (), G_FILE_TEST_EXISTS));
    }
    g_thread_join (writer);
    g_assert_true (w.written);
    assert_text (file_contents (on_volume ("held/recording.xml").c_str ()).c_str (), "<r/>");
  }
}

void
test_lock_file_errors ()
{
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO,
                         "Failed to open '/nonexistent-recindex/dir', No such file or directory");
  g_assert_cmpint (lock_file ("/nonexistent-recindex/dir"), ==, -1);
  g_test_assert_expected_messages ();

  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*lock_file*file != NULL*");
  g_assert_cmpint (lock_file (nullptr), ==, -1);
  g_test_assert_expected_messages ();

  unlock_file (-1);
  int fd = lock_file (mount ());
  g_assert_cmpint (fd, >=, 0);
  // Never inherited by a child process.
  g_assert_cmpint (fcntl (fd, F_GETFD) & FD_CLOEXEC, !=, 0);
  unlock_file (fd);
}

}  // namespace

int
main (int argc, char **argv)
{
  // The library's traces stay off, as at a device's default verbosity.
  g_unsetenv ("G_MESSAGES_DEBUG");
  g_test_init (&argc, &argv, nullptr);
  // Resolved before any fork: the lock-holding child must not call dlsym.
  real_write ();
  real_fdatasync ();
  real_flock ();

  init_lib_storage_manager ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  root = g_dir_make_tmp ("recindex-metafile-write-XXXXXX", nullptr);
  g_assert_nonnull (root);
  volume = test_volume_new_in (VOLUME_ID, root);

  g_test_add_func ("/metafile-write/unknown-storage-writes-nothing",
                   test_unknown_storage_writes_nothing);
  g_test_add_func ("/metafile-write/zero-length-gives-empty-file",
                   test_zero_length_gives_empty_file);
  g_test_add_func ("/metafile-write/rewrite-leaves-one-file", test_rewrite_leaves_one_file);
  g_test_add_func ("/metafile-write/no-trace-without-debug-output",
                   test_no_trace_without_debug_output);
  g_test_add_func ("/metafile-write/missing-directories-made-0775",
                   test_missing_directories_made_0775);
  g_test_add_func ("/metafile-write/new-entries-synced-in-their-directories",
                   test_new_entries_synced_in_their_directories);
  g_test_add_func ("/metafile-write/content-in-many-passes", test_content_in_many_passes);
  g_test_add_func ("/metafile-write/write-failure-keeps-old-file",
                   test_write_failure_keeps_old_file);
  g_test_add_func ("/metafile-write/sync-failure-keeps-old-file", test_sync_failure_keeps_old_file);
  g_test_add_func ("/metafile-write/failed-write-removes-its-temp-file",
                   test_failed_write_removes_its_temp_file);
  g_test_add_func ("/metafile-write/temp-symlink-not-followed", test_temp_symlink_not_followed);
  g_test_add_func ("/metafile-write/directory-and-rename-failures",
                   test_directory_and_rename_failures);
  g_test_add_func ("/metafile-write/unsafe-names-refused", test_unsafe_names_refused);
  g_test_add_func ("/metafile-write/other-directory-at-mount-path-refused",
                   test_other_directory_at_mount_path_refused);
  g_test_add_func ("/metafile-write/contended-lock-is-waited-for",
                   test_contended_lock_is_waited_for);
  g_test_add_func ("/metafile-write/held-lock-shared-or-exclusive-makes-write-wait",
                   test_held_lock_makes_write_wait);
  g_test_add_func ("/metafile-write/lock-file-errors", test_lock_file_errors);
  int result = g_test_run ();

  test_volume_free (volume);
  test_remove_tree (root);
  g_free (root);
  g_object_unref (volume_manager);
  uninit_lib_storage_manager ();
  return result;
}
