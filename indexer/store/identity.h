/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which volume an index belongs to: a random stamp written into the
// database and into the volume's identity file on first use. A database
// whose volume id or stamp disagrees with the volume is not served.
#pragma once

#include <glib.h>

#include <string>

#include "store/database.h"

namespace indexer {

struct IdentityCheck {
  bool matches = false;
  std::string mismatch;  // what disagreed, for the WARNING
};

// Stamps a new database (and the identity file, when @identity_path is
// not empty) for @volume_id. A file that cannot be written is logged and
// not fatal: the index stays usable, the next open rebuilds it.
bool identity_stamp (Database &db, const std::string &volume_id,
                     const std::string &identity_path, GError **error);
// Compares an existing database with @volume_id and the identity file.
bool identity_check (Database &db, const std::string &volume_id,
                     const std::string &identity_path, IdentityCheck *check, GError **error);

}  // namespace indexer
