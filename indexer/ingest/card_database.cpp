// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/card_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan/volume_walk.h"
#include "util/path_safety.h"

namespace indexer {

namespace {

// Decides which database file goes with a card, in two steps: card_facts_read looks at the card,
// then card_database_choose decides from the facts. The caller must fill facts->first,
// database_on_volume and read_only itself, the first of them before card_facts_read, which depends
// on it. A usable identity file settles the choice by its stamp, an unusable one refuses the card,
// and a missing one leaves it to the other evidence.
CardChoice
open_database (const std::string &file_name, const std::string &stamp)
{
  CardChoice choice;
  choice.action = CardChoice::Action::OPEN;
  choice.file_name = file_name;
  choice.stamp = stamp;
  return choice;
}

CardChoice
not_opened (CardChoice::Action action, std::string reason)
{
  CardChoice choice;
  choice.action = action;
  choice.reason = std::move (reason);
  return choice;
}

// The card names its stamp: the database that carries it.
CardChoice
choose_by_identity (const CardFacts &facts)
{
  const std::string &stamp = facts.identity.stamp;
  const DatabasePeek &first = facts.first;
  // A damaged first database is the store's to move aside; one without a
  // stamp of its own takes the card's.
  if (first.state != DatabasePeek::State::KNOWN || first.identity.stamp.empty ()
      || first.identity.stamp == stamp)
    return open_database (FIRST_DATABASE_NAME, stamp);
  // If the first database carries "a1" and the card names "b2", the card gets "index-b2.db" and
  // the first database is left alone.
  return open_database (std::string ("index-") + stamp + ".db", stamp);
}

// The card carries no identity: is it the first database's card, a fresh
// one, another one, or no card at all?
CardChoice
choose_without_identity (const CardFacts &facts)
{
  const DatabasePeek &first = facts.first;
  // Any one of these is enough. With no recordings indexed, the first database has nothing that
  // could belong to another card.
  const bool first_is_the_card = first.state != DatabasePeek::State::KNOWN || first.recordings == 0
                                 || facts.database_on_volume || facts.holds_first_recordings;
  if (first_is_the_card) {
    CardChoice choice = open_database (FIRST_DATABASE_NAME, "");
    // The empty stamp leaves the stamp to the database, so the card can be given it only after the
    // opening.
    choice.identity_after = !facts.read_only;
    return choice;
  }
  // Tested before read_only, so an empty mount point that is read-only waits for its card instead
  // of being refused.
  if (!facts.holds_layout)
    return not_opened (CardChoice::Action::WAIT,
                       "holds neither the volume's identity nor any recording directory, "
                       "and the database indexes "
                           + std::to_string (first.recordings)
                           + " recordings (is the card not mounted yet?); trying again at the "
                             "next status event");
  if (facts.read_only)
    return not_opened (CardChoice::Action::REFUSE,
                       "it holds recordings but no identity, none of the recordings the "
                       "database indexes, and it is read-only, so it cannot be given an "
                       "identity of its own");
  // The same stamp goes into the file name and onto the card, so the next mount finds this
  // database through choose_by_identity.
  std::string stamp = indexer::identity_new_stamp ();
  CardChoice choice = open_database ("index-" + stamp + ".db", stamp);
  choice.identity_before = true;
  return choice;
}

bool
is_directory_at (int dir_fd, const char *path)
{
  struct stat st;
  // A symbolic link in the last component is not followed, so it does not count as a directory.
  return fstatat (dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR (st.st_mode);
}

bool
holds_any (int mount_fd, const std::vector<std::string> &paths)
{
  for (const std::string &path : paths)
    if (path_is_safe_relative (path.c_str ()) && is_directory_at (mount_fd, path.c_str ()))
      return true;
  return false;
}

bool
holds_date_directory (int mount_fd)
{
  // closedir also closes the descriptor it was given, so the directory is opened anew and
  // @mount_fd stays open for the caller.
  int fd = openat (mount_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir (fd) : nullptr;
  if (dir == nullptr) {
    // A failed fdopendir does not take the descriptor over, so it is closed here.
    if (fd >= 0)
      close (fd);
    return false;
  }
  bool found = false;
  while (!found) {
    struct dirent *entry = readdir (dir);
    if (entry == nullptr)
      break;
    found = layout_is_date_dir (entry->d_name) && is_directory_at (mount_fd, entry->d_name);
  }
  closedir (dir);
  return found;
}

}  // namespace

CardChoice
card_database_choose (const CardFacts &facts)
{
  switch (facts.identity_file) {
  case IdentityFile::FOUND:
    return choose_by_identity (facts);
  case IdentityFile::UNUSABLE:
    return not_opened (CardChoice::Action::REFUSE,
                       "its identity file '.recindex/identity' is not usable ("
                           + facts.identity_problem + ")");
  case IdentityFile::ABSENT:
    break;
  }
  return choose_without_identity (facts);
}

void
card_facts_read (int mount_fd, int recindex_fd, CardFacts *facts)
{
  facts->identity_file = IdentityFile::ABSENT;
  if (recindex_fd >= 0)
    facts->identity_file =
        indexer::identity_file_read (recindex_fd, &facts->identity, &facts->identity_problem);
  // In these cases card_database_choose decides without the two flags below, so the card's
  // directories are not searched.
  if (facts->identity_file != IdentityFile::ABSENT
      || facts->first.state != DatabasePeek::State::KNOWN || facts->first.recordings == 0)
    return;
  facts->holds_first_recordings = holds_any (mount_fd, facts->first.recent_paths);
  facts->holds_layout = facts->holds_first_recordings || holds_date_directory (mount_fd);
}

}  // namespace indexer
