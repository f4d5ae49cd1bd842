/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Where an index database lives: a file inside a directory the service
// holds open by descriptor, so that nothing renamed or planted under the
// directory's name (a ".recindex" symbolic link on a card) can send the
// database, its WAL or its identity file anywhere else.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "util/unique_fd.h"

namespace indexer {

// How a connection opens its database.
enum class DatabaseMode {
  READ_WRITE,  // created when missing
  READ_ONLY,   // nothing is written, not even a journal
  // Read-only where SQLite cannot make the files a WAL reader needs (a
  // read-only card whose index was closed cleanly): the file is taken as
  // unchanging, its WAL (there is none) ignored.
  IMMUTABLE,
};

class DatabaseDirectory {
public:
  // Opens @name (one component) below the directory @parent_fd with
  // O_DIRECTORY|O_NOFOLLOW; with @create, makes it (owner-only) first
  // when it is missing. @display_path names it in messages. nullptr with
  // @error (STORE_ERROR_FAILED, naming the directory) otherwise: a
  // symbolic link or a file in its place is refused.
  static std::shared_ptr<DatabaseDirectory> open_at (int parent_fd, const std::string &name,
                                                     const std::string &display_path, bool create,
                                                     GError **error);
  // The same for an absolute @path, each of its missing directories
  // made when @create; only its last component is not followed (the
  // directories above are the service's own or the mount's).
  static std::shared_ptr<DatabaseDirectory> open_path (const std::string &path, bool create,
                                                       GError **error);

  int fd () const { return fd_.get (); }
  const std::string &display_path () const { return display_path_; }
  // Whether @name exists in the directory (not following a link).
  bool has (const std::string &name) const;

private:
  DatabaseDirectory (UniqueFd fd, std::string display_path)
      : fd_ (std::move (fd)), display_path_ (std::move (display_path))
  {
  }
  UniqueFd fd_;
  std::string display_path_;
};

struct DatabaseFile {
  std::shared_ptr<const DatabaseDirectory> directory;  // held while the database is open
  std::string name;                                    // e.g. "index.db"

  // The name SQLite opens: through the directory's descriptor (see
  // database_file.cpp for why that cannot be redirected).
  std::string sqlite_path () const;
  // "<directory>/<name>", for messages.
  std::string display_path () const;
};

// Makes SQLite keep "/proc/self/fd/N/..." paths as they are; called once
// before the first database opens (Database::open does).
void database_file_register_vfs ();

}  // namespace indexer
