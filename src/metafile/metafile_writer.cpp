// SPDX-License-Identifier: LGPL-2.1-or-later
// The atomic write of one metafile: "<name>.temp" is written, synced and
// renamed over "<name>.xml" under the volume's file lock, so a reader that
// takes the same lock, or a volume that loses power, sees either the old
// complete file or the new one. The directories that gained an entry (the
// renamed file, a directory made for it) are synced before the write is
// reported done, so a power cut cannot take back a write that succeeded.
// A failed write removes its temporary file and leaves the old metafile as
// it was.
//
// Lock order: docs/lock-order.md (the caller's object lock, the turn,
// the file lock taken here, briefly the volume manager's lock).
// The turn and the file lock together are waited for about 30 seconds at
// most.
#include "metafile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "metafile/failure_note.h"
#include "metafile/file_lock_private.h"
#include "metafile/metafile_failure.h"
#include "metafile/metafile_write_private.h"
#include "metafile/volume_turn.h"
#include "rec_indexer_storage.h"
#include "storage/volume_identity.h"
#include "storagemgr.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/path_safety.h"
#include "util/unique_fd.h"

namespace {

constexpr int POLL_TIMEOUT_MS = 1000;
constexpr int DIRECTORY_MODE = 0775;
constexpr int FILE_MODE = 0664;

// The state of one write, so the failure step can undo exactly what was
// done. errno of the failing call is kept here: logging and the
// notification below may change the live errno before it is reported.
struct MetafileWrite {
  const gchar *storage_id;
  const gchar *directory;
  GCharPtr mount_path;
  GCharPtr work_dir;
  GCharPtr final_name;
  GCharPtr temp_name;
  // Given up after the file lock (the destructor's body runs first), so
  // the next writer of this process finds the lock free.
  std::optional<VolumeTurn> turn;
  int lock_fd = -1;
  int temp_fd = -1;
  // This write made or truncated the temporary file: it is ours to remove.
  bool temp_opened = false;
  // Where the room the synced file takes goes, when the caller asks.
  guint64 *file_bytes = nullptr;
  int saved_errno = 0;

  ~MetafileWrite () { unlock_file (lock_fd); }
};

bool
names_are_safe (const gchar *directory, const gchar *name)
{
  return path_is_safe_relative (directory) && path_is_single_component (name);
}

void
save_errno (MetafileWrite &w)
{
  w.saved_errno = errno;
}

// Runs with the file lock still held (it is released when @w goes), so no
// other writer can have taken the temporary name over in between.
void
remove_temp (MetafileWrite &w)
{
  if (!w.temp_opened)
    return;
  if (unlink (w.temp_name.get ()) != 0 && errno != ENOENT) {
    int unlink_errno = errno;
    g_info ("Could not remove temporary file '%s' due to error: %s", w.temp_name.get (),
            g_strerror (unlink_errno));
  }
}

gboolean
fail (MetafileWrite &w)
{
  const gchar *reported = w.final_name ? w.final_name.get () : or_text (w.directory, "(null)");
  metafile_write_failed (w.storage_id, reported, w.saved_errno);
  if (w.temp_fd >= 0) {
    if (close (w.temp_fd) != 0) {
      int close_errno = errno;
      g_info ("Could not close metafile '%s' due to error: %s", w.final_name.get (),
              g_strerror (close_errno));
    }
    w.temp_fd = -1;
  }
  // Every failed write of a new block would leave one more behind, on a
  // volume that is often failing for want of space.
  remove_temp (w);
  return FALSE;
}

// This process's writers of the volume queue for their turn, so that
// only one of them at a time contends for the file lock with other
// processes; the 30 seconds count from the writer's arrival.
bool
lock_volume (MetafileWrite &w)
{
  const gint64 deadline = g_get_monotonic_time () + LOCK_WAIT_LIMIT_USEC;
  w.turn.emplace (w.mount_path.get (), deadline);
  if (!w.turn->held ()) {
    g_info ("Failed to lock '%s': time out", w.mount_path.get ());
    w.saved_errno = EWOULDBLOCK;
    return false;
  }
  w.lock_fd = lock_file_within (w.mount_path.get (), deadline - g_get_monotonic_time ());
  if (w.lock_fd < 0) {
    save_errno (w);
    return false;
  }
  return true;
}

// The lock is held on the directory now at the mount path; after a lazy
// unmount that is the file system underneath, not the volume.
bool
locked_volume_is_set_up_one (MetafileWrite &w)
{
  if (volume_manager_mounted_as_set_up (volume_manager (), w.storage_id, w.mount_path.get (),
                                        w.lock_fd))
    return true;
  w.saved_errno = ENODEV;
  g_info ("Mount path %s of %s is no longer the volume that was set up", w.mount_path.get (),
          or_text (w.storage_id, "(null)"));
  return false;
}

// Waits until the descriptor takes more bytes; false when it will not.
bool
wait_writable (MetafileWrite &w)
{
  struct pollfd pfd = {};
  pfd.fd = w.temp_fd;
  pfd.events = POLLOUT | POLLERR | POLLHUP;
  int ready;
  do {
    ready = poll (&pfd, 1, POLL_TIMEOUT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    save_errno (w);
    return false;
  }
  if (ready == 0) {
    w.saved_errno = ETIMEDOUT;
    return false;
  }
  if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    w.saved_errno = EIO;
    return false;
  }
  return true;
}

// One pass: writes until everything is written or the descriptor would
// block. False on any other error.
bool
write_pass (MetafileWrite &w, const gchar *content, gsize length, gsize *written)
{
  while (*written < length) {
    ssize_t n = write (w.temp_fd, content + *written, length - *written);
    if (n > 0) {
      *written += (gsize) n;
      continue;
    }
    if (n == 0)
      return true;  // nothing taken: wait for the descriptor again
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return true;
    save_errno (w);
    return false;
  }
  return true;
}

bool
write_content (MetafileWrite &w, const gchar *content, gsize length)
{
  gsize written = 0;
  while (written < length) {
    if (!wait_writable (w) || !write_pass (w, content, length, &written)) {
      g_info ("Failed to write content to file (%s) with file descriptor'%d'", w.temp_name.get (),
              w.temp_fd);
      return false;
    }
  }
  return true;
}

// The data must be on the volume before the rename makes it the metafile,
// or a power cut could leave an empty file under the final name.
bool
sync_and_close_temp (MetafileWrite &w)
{
  if (fdatasync (w.temp_fd) != 0) {
    save_errno (w);
    g_info ("Failed to sync file (%s) with file descriptor '%d'", w.temp_name.get (), w.temp_fd);
    return false;
  }
  struct stat st;
  if (w.file_bytes != nullptr && fstat (w.temp_fd, &st) == 0)
    *w.file_bytes = st.st_blocks != 0 ? static_cast<guint64> (st.st_blocks) * 512
                                      : static_cast<guint64> (st.st_size);
  int fd = w.temp_fd;
  // A failed close has released the descriptor all the same.
  w.temp_fd = -1;
  if (close (fd) != 0) {
    save_errno (w);
    g_info ("Failed to close file (%s) with file descriptor '%d'", w.temp_name.get (), fd);
    return false;
  }
  return true;
}

// A new entry is durable only once the directory holding it is synced:
// without this a power cut can lose a file (or a directory) whose write was
// already reported done.
bool
sync_directory (MetafileWrite &w, const std::string &path)
{
  UniqueFd fd (open (path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid () || fsync (fd.get ()) != 0) {
    save_errno (w);
    fd.reset ();
    g_info ("Failed to sync directory (%s)", path.c_str ());
    return false;
  }
  return true;
}

// The directories below the mount path that do not exist yet, innermost
// first: the ones g_mkdir_with_parents() is about to make.
std::vector<std::string>
missing_directories (const MetafileWrite &w)
{
  std::vector<std::string> missing;
  const std::string mount = w.mount_path.get ();
  std::string dir = w.work_dir.get ();
  struct stat st;
  while (dir.size () > mount.size () && lstat (dir.c_str (), &st) != 0 && errno == ENOENT) {
    missing.push_back (dir);
    dir.erase (dir.rfind ('/'));
  }
  return missing;
}

// Makes the write's directory and syncs the parent of every directory made,
// so the new directories survive a power cut along with the file.
bool
make_work_dir (MetafileWrite &w)
{
  std::vector<std::string> missing = missing_directories (w);
  if (g_mkdir_with_parents (w.work_dir.get (), DIRECTORY_MODE) != 0) {
    save_errno (w);
    g_info ("Failed to create path (%s)", w.work_dir.get ());
    return false;
  }
  for (const std::string &dir : missing) {
    if (!sync_directory (w, dir.substr (0, dir.rfind ('/'))))
      return false;
  }
  return true;
}

// O_NOFOLLOW: a link planted at the temporary name must not redirect the
// write outside the volume. O_CLOEXEC: no child inherits the file.
int
open_temp_file (const MetafileWrite &w)
{
  return open (w.temp_name.get (), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
}

// The directory is there for every block but the first of its hour: the
// temporary file is opened first, and the directories are made only when
// the open says they are missing (or are not directories).
bool
open_temp (MetafileWrite &w)
{
  w.temp_fd = open_temp_file (w);
  if (w.temp_fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (!make_work_dir (w))
      return false;
    w.temp_fd = open_temp_file (w);
  }
  if (w.temp_fd < 0) {
    save_errno (w);
    g_info ("Failed to open file (%s)", w.temp_name.get ());
    return false;
  }
  w.temp_opened = true;
  return true;
}

}  // namespace

gboolean
metafile_write_failed (const gchar *storage_id, const gchar *reported, int error)
{
  g_info ("Could not save metafile '%s' due to error: %s", or_text (reported, "(null)"),
          g_strerror (error));
  metafile_failure_note (reported, error);
  storage_notify_read_write_error (storage_id);
  return FALSE;
}

namespace {

gboolean
write_file (MetafileWrite &w, const gchar *name, const gchar *content, gsize length)
{
  const gint64 started_us = debug_trace_enabled () ? g_get_monotonic_time () : 0;
  const gchar *storage_id = w.storage_id;
  const gchar *directory = w.directory;

  if (!names_are_safe (directory, name)) {
    g_info ("Refusing metafile '%s' in '%s': not a path inside the volume",
            or_text (name, "(null)"), or_text (directory, "(null)"));
    w.saved_errno = EINVAL;
    return fail (w);
  }

  w.mount_path.reset (rec_indexer_get_mount_path (storage_id));
  if (!w.mount_path) {
    save_errno (w);
    g_info ("Failed to get the mount path of %s", or_text (storage_id, "(null)"));
    return fail (w);
  }

  w.work_dir.reset (g_strconcat (w.mount_path.get (), "/", directory, nullptr));
  w.final_name.reset (g_strconcat (w.work_dir.get (), "/", name, ".xml", nullptr));
  w.temp_name.reset (g_strconcat (w.work_dir.get (), "/", name, ".temp", nullptr));

  if (!lock_volume (w))
    return fail (w);
  if (!locked_volume_is_set_up_one (w))
    return fail (w);

  if (!open_temp (w))
    return fail (w);

  if (length > 0 && !write_content (w, content, length))
    return fail (w);

  if (!sync_and_close_temp (w))
    return fail (w);

  if (rename (w.temp_name.get (), w.final_name.get ()) != 0) {
    save_errno (w);
    g_info ("Failed to rename %s to %s", w.temp_name.get (), w.final_name.get ());
    return fail (w);
  }
  // The temporary name is gone: nothing of this write is left to remove.
  w.temp_opened = false;
  if (!sync_directory (w, w.work_dir.get ()))
    return fail (w);
  if (debug_trace_enabled ())
    g_debug ("Metafile '%s' of storage '%s' written: %" G_GSIZE_FORMAT " bytes in %" G_GINT64_FORMAT
             " us",
             w.final_name.get (), storage_id, length, g_get_monotonic_time () - started_us);
  return TRUE;
}

}  // namespace

gboolean
metafile_write_file (const gchar *storage_id, const gchar *directory, const gchar *name,
                     const gchar *content, gsize length)
{
  MetafileWrite w;
  w.storage_id = storage_id;
  w.directory = directory;
  return write_file (w, name, content, length);
}

gboolean
metafile_write_file_measured (const gchar *storage_id, const gchar *directory, const gchar *name,
                              const gchar *content, gsize length, guint64 *file_bytes)
{
  *file_bytes = METAFILE_NOT_MEASURED;
  MetafileWrite w;
  w.storage_id = storage_id;
  w.directory = directory;
  w.file_bytes = file_bytes;
  if (write_file (w, name, content, length))
    return TRUE;
  *file_bytes = METAFILE_NOT_MEASURED;
  return FALSE;
}
