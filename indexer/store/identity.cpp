// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/statement.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/unique_fd.h"

namespace indexer {

namespace {

constexpr const char *FILE_NAME = "identity";
// Lies in the same directory as the final file, so the rename that publishes it stays within one
// file system and replaces the old file in one step.
constexpr const char *TEMP_NAME = "identity.temp";
constexpr const char *GROUP = "Index";
constexpr const char *KEY_VOLUME = "VolumeId";
constexpr const char *KEY_STAMP = "Stamp";
// An identity file is two short keys; anything larger is not one.
constexpr gsize MAX_FILE_SIZE = 4096;

struct GKeyFileDeleter {
  void operator() (GKeyFile *k) const { g_key_file_unref (k); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

bool
read_small_file (int fd, std::string *text)
{
  // One byte more than the largest accepted file. With exactly 4096 bytes read there is still room
  // for one, so the next read can return 0 for the end; a 4097th byte proves the file too large,
  // and the loop leaves before it could ask for zero bytes.
  char buffer[MAX_FILE_SIZE + 1];
  gsize total = 0;
  for (;;) {
    ssize_t n = read (fd, buffer + total, sizeof buffer - total);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    total += (gsize) n;
    if (total > MAX_FILE_SIZE)
      return false;
  }
  text->assign (buffer, total);
  return true;
}

bool
write_all (int fd, const gchar *data, gsize length)
{
  // A write may take fewer bytes than it was given, so each round goes on from the first unwritten
  // byte. A result of 0 counts as failure, or the loop could spin without progress.
  while (length > 0) {
    ssize_t n = write (fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= (gsize) n;
  }
  return true;
}

// Runs @sql (fixed text of ours) and hands each row's first columns to
// @row; false with @problem when SQLite fails. Not a Statement: on a
// damaged file even the prepare may fail, and that is an answer here.
bool
query_rows (sqlite3 *db, const char *sql, int (*row) (void *, int, char **, char **), void *data,
            std::string *problem)
{
  char *message = nullptr;
  if (sqlite3_exec (db, sql, row, data, &message) == SQLITE_OK)
    return true;
  *problem = or_text (message, sqlite3_errmsg (db));
  sqlite3_free (message);
  return false;
}

// SQLite passes a NULL column as a null pointer. Both that and a column the row does not have
// become "", so the callbacks can build strings from the result, and count_row() parses it as 0.
const char *
column (char **values, int n, int i)
{
  return i < n && values[i] != nullptr ? values[i] : "";
}

// Returning 0 lets sqlite3_exec go on; any other value would abort the query and turn it into an
// error. Without a row this never runs, and the identity keeps the values it had.
int
identity_row (void *data, int n, char **values, char **)
{
  auto *identity = static_cast<VolumeIdentity *> (data);
  identity->volume_id = column (values, n, 0);
  identity->stamp = column (values, n, 1);
  return 0;
}

// sqlite3_exec hands every value over as text, so the count is parsed back from its decimal
// digits.
int
count_row (void *data, int n, char **values, char **)
{
  *static_cast<gint64 *> (data) = g_ascii_strtoll (column (values, n, 0), nullptr, 10);
  return 0;
}

int
path_row (void *data, int n, char **values, char **)
{
  static_cast<std::vector<std::string> *> (data)->emplace_back (column (values, n, 0));
  return 0;
}

}  // namespace

std::string
identity_new_stamp ()
{
  GCharPtr stamp (g_uuid_string_random ());
  return stamp.get ();
}

// A UUID is made of hexadecimal digits and hyphens, so a stamp that passes brings no slash or dot
// into the file name built from it.
bool
identity_stamp_is_valid (const std::string &stamp)
{
  return g_uuid_string_is_valid (stamp.c_str ());
}

IdentityFile
identity_file_read (int recindex_fd, VolumeIdentity *identity, std::string *problem)
{
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // below then refuses it. O_NOFOLLOW makes a link fail with ELOOP, which gets its own message.
  UniqueFd fd (openat (recindex_fd, FILE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid ()) {
    // Only a missing name is ABSENT. Any other failure is UNUSABLE, so a caller can tell a card
    // without an identity from one whose identity cannot be read.
    if (errno == ENOENT)
      return IdentityFile::ABSENT;
    *problem = errno == ELOOP ? "it is a symbolic link, not followed" : g_strerror (errno);
    return IdentityFile::UNUSABLE;
  }
  struct stat st;
  std::string text;
  // Asks the open descriptor, not the name, so the file tested is the very one read afterwards.
  if (fstat (fd.get (), &st) != 0 || !S_ISREG (st.st_mode)) {
    *problem = "it is not a regular file";
    return IdentityFile::UNUSABLE;
  }
  if (!read_small_file (fd.get (), &text)) {
    *problem = "it cannot be read or is larger than an identity file";
    return IdentityFile::UNUSABLE;
  }
  GKeyFilePtr file (g_key_file_new ());
  if (!g_key_file_load_from_data (file.get (), text.data (), text.size (), G_KEY_FILE_NONE,
                                  nullptr)) {
    *problem = "it is not a key file";
    return IdentityFile::UNUSABLE;
  }
  GCharPtr volume (g_key_file_get_string (file.get (), GROUP, KEY_VOLUME, nullptr));
  GCharPtr stamp (g_key_file_get_string (file.get (), GROUP, KEY_STAMP, nullptr));
  // The stamp is required; a missing volume id is accepted and becomes "" below.
  if (stamp == nullptr || !identity_stamp_is_valid (stamp.get ())) {
    *problem = "it holds no valid stamp";
    return IdentityFile::UNUSABLE;
  }
  // Reached after all the checks, so ABSENT and UNUSABLE leave @identity as the caller passed it.
  identity->volume_id = volume != nullptr ? volume.get () : "";
  identity->stamp = stamp.get ();
  return IdentityFile::FOUND;
}

// Writes and syncs the whole text under the temporary name before renaming it, so a reader of the
// final name finds the old file or the new one, not a half-written one.
bool
identity_file_write (int recindex_fd, const std::string &display_dir,
                     const VolumeIdentity &identity, GError **error)
{
  GKeyFilePtr file (g_key_file_new ());
  g_key_file_set_string (file.get (), GROUP, KEY_VOLUME, identity.volume_id.c_str ());
  g_key_file_set_string (file.get (), GROUP, KEY_STAMP, identity.stamp.c_str ());
  gsize length = 0;
  GCharPtr data (g_key_file_to_data (file.get (), &length, nullptr));
  // A temporary a killed write left is ours to replace; a link there is
  // not followed (unlinkat removes the link itself).
  unlinkat (recindex_fd, TEMP_NAME, 0);
  // O_EXCL creates a new file or fails, so the text cannot land in something that took the name
  // after the unlink.
  UniqueFd fd (
      openat (recindex_fd, TEMP_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = fd.valid () && write_all (fd.get (), data.get (), length) && fsync (fd.get ()) == 0;
  // Saved before reset(), because closing the descriptor may change errno.
  int err = errno;
  fd.reset ();
  if (ok && renameat (recindex_fd, TEMP_NAME, recindex_fd, FILE_NAME) == 0) {
    // Asks for the directory entry to reach the card as well. The result does not matter to the
    // caller: the new file is already in place.
    fsync (recindex_fd);
    return true;
  }
  // The text was written and the rename failed, so errno is the rename's; otherwise err keeps the
  // earlier failure.
  if (ok)
    err = errno;
  unlinkat (recindex_fd, TEMP_NAME, 0);
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "could not write the identity file '%s/%s' - %s", display_dir.c_str (), FILE_NAME,
               g_strerror (err));
  return false;
}

// Clears the table first so that it holds one row, which identity_read() relies on when it takes
// the first it finds. No transaction is opened here: delete and insert are one unit only inside
// the caller's.
bool
identity_stamp (Database &db, const VolumeIdentity &identity, GError **error)
{
  Statement clear (db.handle (), "DELETE FROM identity");
  Statement insert (db.handle (), "INSERT INTO identity (volume_id, stamp) VALUES (?1, ?2)");
  insert.bind (1, identity.volume_id).bind (2, identity.stamp);
  if (!clear.step_done () || !insert.step_done ()) {
    set_sqlite_error (error, db.handle (), "identity stamp");
    return false;
  }
  return true;
}

bool
identity_read (Database &db, VolumeIdentity *identity, bool *found, GError **error)
{
  Statement select (db.handle (), "SELECT volume_id, stamp FROM identity LIMIT 1");
  *found = select.step ();
  // step() gives false both at the end and on an error; failed() separates an empty table, which
  // is success with @found false, from a read that broke.
  if (select.failed ()) {
    set_sqlite_error (error, db.handle (), "identity read");
    return false;
  }
  if (*found) {
    identity->volume_id = select.string (0);
    identity->stamp = select.string (1);
  }
  return true;
}

// Either side file is enough for READ_ONLY: "index.db" beside "index.db-wal" is opened that way,
// while "index.db" alone is IMMUTABLE.
Database::Mode
database_read_mode (const DatabaseFile &file)
{
  const bool reader_files =
      file.directory->has (file.name + "-wal") || file.directory->has (file.name + "-shm");
  return reader_files ? Database::Mode::READ_ONLY : Database::Mode::IMMUTABLE;
}

void
database_peek (const DatabaseFile &file, guint recent_paths, DatabasePeek *peek)
{
  *peek = DatabasePeek ();
  if (!file.directory->has (file.name))
    return;
  // Set before anything can fail, so each early return below already carries the right state;
  // KNOWN replaces it only after all three queries have succeeded.
  peek->state = DatabasePeek::State::UNREADABLE;
  bool corrupt = false;
  GError *raw = nullptr;
  std::unique_ptr<Database> db = Database::open (file, database_read_mode (file), &corrupt, &raw);
  if (db == nullptr) {
    GErrorPtr error (raw);
    peek->problem = error->message;
    return;
  }
  // The limit is a number of ours, written into the text.
  GCharPtr recent (g_strdup_printf (
      "SELECT base_path FROM recordings ORDER BY start_us DESC LIMIT %u", recent_paths));
  // The first failing query stops the chain, but fields filled by earlier ones keep their values,
  // so they count only when the state is KNOWN. A table without an identity row is no failure and
  // leaves the stamp empty.
  if (!query_rows (db->handle (), "SELECT volume_id, stamp FROM identity LIMIT 1", identity_row,
                   &peek->identity, &peek->problem)
      || !query_rows (db->handle (), "SELECT COUNT(*) FROM recordings", count_row,
                      &peek->recordings, &peek->problem)
      || !query_rows (db->handle (), recent.get (), path_row, &peek->recent_paths, &peek->problem))
    return;
  peek->state = DatabasePeek::State::KNOWN;
}

}  // namespace indexer
