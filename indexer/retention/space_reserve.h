/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Room kept for the deletions' own commits. With its database on the
// volume, a card filled to the last byte by a writer the service does not
// know (or one that arrives full) would leave retention unable to commit
// the intent of the deletion that would free it: every pass would fail
// with "database or disk is full" and the card would stay full. So the
// service keeps a small file of allocated space, "reserve", beside the
// database; a pass that finds the database's file system (almost) full
// gives it up just before its intent commit, and takes it back once its
// deletions have freed the room (or at a later pass). The file is the
// service's own, in its own directory: nothing else reads or deletes it.
//
// Threads: used on the thread that owns the databases.
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

class SpaceReserve {
public:
  // The space a pass's intent commit may need: a few hundred pages of
  // write-ahead log.
  static constexpr guint64 BYTES = 2 * 1024 * 1024;

  // @directory: the directory of the database ("<mount>/.recindex").
  explicit SpaceReserve (std::string directory) : directory_ (std::move (directory)) {}

  // Allocates the reserve when it is missing or short; FALSE (and
  // @problem) when the file system has not the room yet.
  bool take (std::string *problem);
  // Gives the reserve up when its file system has less than BYTES
  // free; TRUE when it was given up (the caller then commits in it).
  bool give_up_if_short (std::string *problem);

private:
  std::string directory_;
};

}  // namespace indexer
