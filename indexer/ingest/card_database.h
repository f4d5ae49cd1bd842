/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which database the card at a mount point gets, and whether the mount
// point holds the card at all. A storage daemon may announce a volume
// before its card is mounted (the mount point is then an empty
// directory), a slot may hold another card than last time, and a card
// may come back read-only; none of that may cost the index anything:
//   - the card's identity file names its stamp: the database carrying that
//     stamp is opened, "index.db" or, for a card that is not the first one
//     seen under this storage id, "index-<stamp>.db" beside it;
//   - a card without an identity file is the first one's when it holds one
//     of that database's recordings, or when the database is on it; an
//     empty mount point (no identity, no layout directory at all) while
//     the database indexes recordings is not opened: the service waits for
//     the next status event;
//   - a fresh volume (nothing indexed yet) is set up, plain directories
//     included, and stamped.
// Nothing is written to a read-only card, and no database is ever moved
// aside for belonging to another card (only a damaged one is).
#pragma once

#include <glib.h>

#include <string>

#include "store/identity.h"

namespace indexer {

struct CardFacts {
  bool database_on_volume = false;  // the database directory is the card's ".recindex"
  bool read_only = false;
  indexer::IdentityFile identity_file = indexer::IdentityFile::ABSENT;
  indexer::VolumeIdentity identity;     // the card's, when found
  std::string identity_problem;         // when unusable
  indexer::DatabasePeek first;          // "index.db" of the database directory
  bool holds_first_recordings = false;  // a directory of one of first.recent_paths is there
  bool holds_layout = false;            // a date directory of the layout is there
};

struct CardChoice {
  enum class Action { OPEN, WAIT, REFUSE };
  Action action = Action::REFUSE;
  std::string reason;     // WAIT, REFUSE: why, for the log
  std::string file_name;  // OPEN: the database file in the database directory
  std::string stamp;      // OPEN: the stamp it must carry ("": the one it has, or a new one)
  // OPEN: the card is given this identity before the database is made
  // (a card of its own), or the opened database's once it is open.
  bool identity_before = false;
  bool identity_after = false;
};

// How many of the newest recordings' directories are looked for.
constexpr guint CARD_RECENT_RECORDINGS = 64;

constexpr const char *FIRST_DATABASE_NAME = "index.db";

CardChoice card_database_choose (const CardFacts &facts);

// Fills the facts that come from the card itself: its identity file (in
// @recindex_fd, -1 when the card has no ".recindex"), and, when the first
// database is known, whether the card holds its recordings or any layout.
void card_facts_read (int mount_fd, int recindex_fd, CardFacts *facts);

}  // namespace indexer
