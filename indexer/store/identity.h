/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which card an index belongs to: a random stamp (a UUID) written into the
// database and into the card's identity file, ".recindex/identity". The
// stamp, not the storage id, is the card's identity: a card moved to
// another slot keeps it, another card in the same slot has its own.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "store/database.h"

namespace indexer {

struct VolumeIdentity {
  std::string volume_id;  // the storage id the stamp was first given under
  std::string stamp;
};

// A new random stamp.
std::string identity_new_stamp ();
// A stamp names a database file ("index-<stamp>.db"): only a UUID is one.
bool identity_stamp_is_valid (const std::string &stamp);

enum class IdentityFile { ABSENT, FOUND, UNUSABLE };
// Reads "identity" in the directory @recindex_fd without following a
// link. UNUSABLE, with @problem, for a link, a special or oversized file,
// or one that is not an identity file with a valid stamp.
IdentityFile identity_file_read (int recindex_fd, VolumeIdentity *identity, std::string *problem);
// Writes it (owner-only) through a temporary file renamed into place,
// never following a link; @display_dir names the directory in @error.
bool identity_file_write (int recindex_fd, const std::string &display_dir,
                          const VolumeIdentity &identity, GError **error);

// The database's copy: written once, when the database is made.
bool identity_stamp (Database &db, const VolumeIdentity &identity, GError **error);
// @found false when the database carries none.
bool identity_read (Database &db, VolumeIdentity *identity, bool *found, GError **error);

// A look at an index without opening it as a store (nothing is written,
// no schema is migrated): what the service needs to decide whether the
// card at a mount point is the one the index belongs to.
struct DatabasePeek {
  enum class State { ABSENT, UNREADABLE, KNOWN };
  State state = State::ABSENT;
  std::string problem;                    // UNREADABLE: why
  VolumeIdentity identity;                // KNOWN: stamp "" when it carries none
  gint64 recordings = 0;                  // KNOWN: how many recordings it indexes
  std::vector<std::string> recent_paths;  // KNOWN: base paths of the newest ones
};
void database_peek (const DatabaseFile &file, guint recent_paths, DatabasePeek *peek);

// How a database that may only be read is opened: immutable when SQLite
// would have to create the files a WAL reader needs (none are there).
Database::Mode database_read_mode (const DatabaseFile &file);

}  // namespace indexer
