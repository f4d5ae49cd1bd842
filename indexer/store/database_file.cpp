// SPDX-License-Identifier: LGPL-2.1-or-later
// SQLite opens its files by name (the database, "-wal", "-shm",
// "-journal"), never from a descriptor. Checking a name first and
// opening it afterwards leaves a window in which whoever owns the mount
// directory swaps ".recindex" for a link. The names SQLite gets are
// therefore "/proc/self/fd/<N>/index.db", N being our descriptor of the
// directory: the kernel resolves that magic link to the very directory
// the descriptor holds, whatever is renamed or planted under its old name
// afterwards, and SQLite opens each final name with O_NOFOLLOW, so a link
// planted inside is refused too. One more step is needed: SQLite's own
// full-path step reads links back into names ("/proc/self/fd/7" becomes
// the directory's path text, looked up again later), which would undo
// all of it; the VFS registered here keeps such paths exactly as given
// and leaves every other one to the default VFS.
#include "store/database_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "store/store_error.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

constexpr const char *FD_PREFIX = "/proc/self/fd/";

sqlite3_vfs fd_path_vfs;
sqlite3_vfs *default_vfs = nullptr;

int
fd_path_full_pathname (sqlite3_vfs *, const char *path, int out_size, char *out)
{
  if (std::strncmp (path, FD_PREFIX, std::strlen (FD_PREFIX)) != 0)
    return default_vfs->xFullPathname (default_vfs, path, out_size, out);
  if ((int) std::strlen (path) >= out_size)
    return SQLITE_CANTOPEN;
  std::strcpy (out, path);
  return SQLITE_OK;
}

}  // namespace

void
database_file_register_vfs ()
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    default_vfs = sqlite3_vfs_find (nullptr);
    // A copy of the default VFS (its app data and sizes included) that
    // differs in the one step; made the default so that every connection
    // of the process, readers included, opens such paths the same way.
    fd_path_vfs = *default_vfs;
    fd_path_vfs.zName = "recindex-fd-path";
    fd_path_vfs.xFullPathname = fd_path_full_pathname;
    sqlite3_vfs_register (&fd_path_vfs, 1);
    g_once_init_leave (&done, 1);
  }
}

std::shared_ptr<DatabaseDirectory>
DatabaseDirectory::open_at (int parent_fd, const std::string &name, const std::string &display_path,
                            bool create, GError **error)
{
  if (create && mkdirat (parent_fd, name.c_str (), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not create the index directory '%s' - %s", display_path.c_str (),
                 g_strerror (err));
    return nullptr;
  }
  UniqueFd fd (openat (parent_fd, name.c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid ()) {
    int err = errno;
    // O_NOFOLLOW on a link fails with ELOOP, or ENOTDIR with O_DIRECTORY.
    struct stat st;
    bool link =
        fstatat (parent_fd, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (st.st_mode);
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open the index directory '%s' - %s", display_path.c_str (),
                 link ? "it is a symbolic link, not followed" : g_strerror (err));
    return nullptr;
  }
  return std::shared_ptr<DatabaseDirectory> (new DatabaseDirectory (std::move (fd), display_path));
}

std::shared_ptr<DatabaseDirectory>
DatabaseDirectory::open_path (const std::string &path, bool create, GError **error)
{
  GCharPtr parent (g_path_get_dirname (path.c_str ()));
  GCharPtr base (g_path_get_basename (path.c_str ()));
  if (create && g_mkdir_with_parents (parent.get (), 0700) != 0) {
    int err = errno;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not create the index directory '%s' - %s", parent.get (), g_strerror (err));
    return nullptr;
  }
  UniqueFd parent_fd (open (parent.get (), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid ()) {
    int err = errno;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not open the directory '%s' - %s", parent.get (), g_strerror (err));
    return nullptr;
  }
  return open_at (parent_fd.get (), base.get (), path, create, error);
}

bool
DatabaseDirectory::has (const std::string &name) const
{
  struct stat st;
  return fstatat (fd_.get (), name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string
DatabaseFile::sqlite_path () const
{
  return std::string (FD_PREFIX) + std::to_string (directory->fd ()) + "/" + name;
}

std::string
DatabaseFile::display_path () const
{
  GCharPtr path (g_build_filename (directory->display_path ().c_str (), name.c_str (), nullptr));
  return path.get ();
}

}  // namespace indexer
