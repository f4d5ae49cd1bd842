// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/volume_set.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

#include "ingest/card_database.h"
#include "store/block_files.h"
#include "util/glib_ptr.h"
#include "util/unique_fd.h"

namespace indexer {

namespace {

// Keeps the set of open stores in step with status events. An event enters through apply, which
// closes a volume that has changed before opening it again; open vets the id, has the database's
// location worked out, and leaves the file work to open_store, with no lock held. open_store
// collects facts about the mount, the card directory and an existing database, lets
// card_database_choose decide on them, and only then opens the store. Stores are shared pointers,
// so one still in use outlives its entry in the map.
constexpr const char *CARD_DIRECTORY = ".recindex";

// Device and inode are compared instead of the path text, so a bind mount of the root under
// another name is recognised too.
bool
is_root_directory (int fd)
{
  struct stat mount, root;
  return fstat (fd, &mount) == 0 && stat ("/", &root) == 0 && mount.st_dev == root.st_dev
         && mount.st_ino == root.st_ino;
}

// A failed fstatvfs counts as not read-only, which leaves the event's own flag to decide in
// open_store.
bool
is_read_only_mount (int fd)
{
  struct statvfs fs;
  return fstatvfs (fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// The mount directory, opened once: everything on the card is reached
// relative to it, and it is never "/" (a forged status event from any
// process on the bus could name it).
bool
open_mount (const std::string &mount, UniqueFd *fd, std::string *problem)
{
  *fd = UniqueFd (open (mount.c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes a symbolic link as the last path component fail here too, just as O_DIRECTORY
  // does a plain file.
  if (!fd->valid ()) {
    *problem =
        "its mount point '" + mount + "' cannot be opened as a directory - " + g_strerror (errno);
    return false;
  }
  if (is_root_directory (fd->get ())) {
    *problem = "its mount point '" + mount + "' is the root directory";
    return false;
  }
  return true;
}

// The card's ".recindex": left null when the card has none and @create
// is false. A link or a file in its place is a problem, never followed.
bool
open_card_directory (int mount_fd, const std::string &mount, bool create,
                     std::shared_ptr<DatabaseDirectory> *dir, std::string *problem)
{
  // open_store opens the directory first and write_card_identity may ask for it again; the second
  // call keeps the handle it already has.
  if (*dir != nullptr)
    return true;
  struct stat st;
  // Only ENOENT counts as "the card has none". Any other outcome, including a file in the
  // directory's place, goes on to open_at, whose error becomes the problem.
  if (!create && fstatat (mount_fd, CARD_DIRECTORY, &st, AT_SYMLINK_NOFOLLOW) != 0
      && errno == ENOENT)
    return true;
  GCharPtr shown (g_build_filename (mount.c_str (), CARD_DIRECTORY, nullptr));
  GError *raw = nullptr;
  *dir = DatabaseDirectory::open_at (mount_fd, CARD_DIRECTORY, shown.get (), create, &raw);
  if (*dir != nullptr)
    return true;
  GErrorPtr error (raw);
  *problem = error->message;
  return false;
}

// With the index in the state directory, the card may have no directory of its own yet, so it is
// made here on demand and handed back through card_dir.
bool
write_card_identity (int mount_fd, const std::string &mount,
                     std::shared_ptr<DatabaseDirectory> *card_dir, const std::string &id,
                     const std::string &stamp, std::string *problem)
{
  if (!open_card_directory (mount_fd, mount, true, card_dir, problem))
    return false;
  GError *raw = nullptr;
  if (indexer::identity_file_write ((*card_dir)->fd (), (*card_dir)->display_path (),
                                    indexer::VolumeIdentity{ id, stamp }, &raw))
    return true;
  GErrorPtr error (raw);
  *problem = error->message;
  return false;
}

}  // namespace

VolumeSet::VolumeSet (DatabasePlacement placement, gint64 longest_block_us,
                      std::function<void (const std::string &storage_id)> between_slices)
    : placement_ (std::move (placement)), longest_block_us_ (longest_block_us),
      between_slices_ (std::move (between_slices))
{
}

VolumeSet::Change
VolumeSet::apply (const StorageStatus &status, GMutex *lock)
{
  // Looked up without the lock, since only the ingest thread changes the map. The iterator is dead
  // once close() below has erased the entry.
  auto found = open_.find (status.storage_id);
  const bool usable = storage_status_usable (status);
  if (found != open_.end ()) {
    // The comparison uses the announced flag, not the effective one. A card announced writable but
    // mounted read-only has announced_read_only false and read_only true; comparing the latter
    // would close and reopen its database at every repeated event.
    if (usable && found->second.mount_path == status.mount_path
        && found->second.announced_read_only == status.read_only)
      return Change::NONE;
    // Gone, moved to another mount point, or writable again (or no
    // longer): what was open there is closed before anything is opened.
    close (status.storage_id, lock);
    if (!usable)
      return Change::CLOSED;
    // A reopen that fails is still CLOSED, because the earlier store is gone; a first open that
    // fails, below, is NONE, because nothing changed.
    return open (status, lock) ? Change::OPENED : Change::CLOSED;
  }
  if (!usable)
    return Change::NONE;
  return open (status, lock) ? Change::OPENED : Change::NONE;
}

// Logs every failure itself, so the caller needs only the result: true means the volume is now in
// the map.
bool
VolumeSet::open (const StorageStatus &status, GMutex *lock)
{
  const gchar *id = status.storage_id.c_str ();
  // The ready list joins ids with ",": an id holding one could not be
  // told apart from two volumes.
  if (std::strchr (id, ',') != nullptr || !g_utf8_validate (id, -1, nullptr)) {
    g_warning ("Volume '%s' is not indexed: its id cannot stand in the ready list", id);
    return false;
  }
  DatabaseLocation location;
  std::string problem;
  if (!database_location_for (placement_, id, status.mount_path.c_str (), &location, &problem)) {
    g_warning ("%s", problem.c_str ());
    return false;
  }
  bool waiting = false;
  std::unique_ptr<indexer::Store> store = open_store (status, location, &waiting, &problem);
  if (store == nullptr) {
    // A card that is not there yet is an ordinary state, so it is logged as INFO and not as a
    // WARNING.
    if (waiting)
      g_info ("Volume '%s' not opened: its mount point '%s' %s", id, status.mount_path.c_str (),
              problem.c_str ());
    else
      g_warning ("Volume '%s' is not indexed: %s", id, problem.c_str ());
    return false;
  }
  g_info ("Volume '%s' mounted at '%s': database '%s'%s", id, status.mount_path.c_str (),
          store->path ().c_str (),
          store->read_only ()          ? " (read-only)"
          : store->volume_read_only () ? " (the volume is read-only)"
                                       : "");
  // Read before the store is moved into the entry, as the pointer is null afterwards.
  const bool read_only = store->volume_read_only ();
  OpenVolume volume{ status.storage_id, status.mount_path,
                     std::shared_ptr<indexer::Store> (std::move (store)), status.read_only,
                     read_only };
  // Taken only now that the slow opening is done. apply has already closed any earlier entry of
  // this id, so the assignment replaces no open store.
  MutexLock locked (lock);
  open_[status.storage_id] = std::move (volume);
  return true;
}

std::unique_ptr<indexer::Store>
VolumeSet::open_store (const StorageStatus &status, const DatabaseLocation &location, bool *waiting,
                       std::string *problem)
{
  const std::string &mount = status.mount_path;
  UniqueFd mount_fd;
  if (!open_mount (mount, &mount_fd, problem))
    return nullptr;
  CardFacts facts;
  facts.database_on_volume = location.on_volume;
  facts.read_only = status.read_only || is_read_only_mount (mount_fd.get ());

  std::shared_ptr<DatabaseDirectory> card_dir;
  // The directory is made only when the index belongs on the card and the card can be written.
  // Otherwise a missing one leaves card_dir null, which is fine for an index in the state
  // directory and ends in the read-only problem below for one on the card.
  if (!open_card_directory (mount_fd.get (), mount, location.on_volume && !facts.read_only,
                            &card_dir, problem))
    return nullptr;
  std::shared_ptr<DatabaseDirectory> db_dir = card_dir;
  if (!location.on_volume) {
    GError *raw = nullptr;
    db_dir = DatabaseDirectory::open_path (location.directory, true, &raw);
    if (db_dir == nullptr) {
      GErrorPtr error (raw);
      *problem = error->message;
      return nullptr;
    }
  } else if (db_dir == nullptr) {
    *problem = "it is read-only and holds no index ('" + location.directory + "' is missing)";
    return nullptr;
  }

  // Peeks under the first database name only to gather facts; the file opened in the end is the
  // one the choice names.
  indexer::database_peek (DatabaseFile{ db_dir, FIRST_DATABASE_NAME }, CARD_RECENT_RECORDINGS,
                          &facts.first);
  card_facts_read (mount_fd.get (), card_dir != nullptr ? card_dir->fd () : -1, &facts);
  CardChoice choice = card_database_choose (facts);
  // For WAIT the bare reason is passed on, because open() puts the mount point before it in its
  // own message.
  if (choice.action != CardChoice::Action::OPEN) {
    *waiting = choice.action == CardChoice::Action::WAIT;
    *problem = (*waiting ? "" : "its card at '" + mount + "' is not opened: ") + choice.reason;
    return nullptr;
  }
  // A card of its own is stamped first: were the database made first and
  // the stamp then lost, the card would get yet another one next time.
  if (choice.identity_before
      && !write_card_identity (mount_fd.get (), mount, &card_dir, status.storage_id, choice.stamp,
                               problem))
    return nullptr;

  indexer::StoreOptions options;
  options.longest_block_us = longest_block_us_;
  options.stamp = choice.stamp;
  // The two flags differ for a read-only card indexed in the state directory: read_only is false,
  // so that index can be written, while volume_read_only is true.
  options.read_only = facts.read_only && location.on_volume;
  options.volume_read_only = facts.read_only;
  // The mount path is captured by value, since the store keeps this function after open_store has
  // returned.
  options.running_block_size = [mount] (const indexer::Recording &recording,
                                        const indexer::Block &block) {
    return indexer::block_files_size (mount, recording.base_path, block);
  };
  if (between_slices_ != nullptr) {
    const std::string storage_id = status.storage_id;
    // A copy of the hook is captured instead of this, so a store that is still held after the set
    // is gone does not reach into it.
    auto hook = between_slices_;
    options.between_slices = [hook, storage_id] () { hook (storage_id); };
  }
  options.largest_file_size = indexer::volume_capacity_bytes (mount);

  indexer::OpenReport report;
  GError *raw_error = nullptr;
  DatabaseFile file{ db_dir, choice.file_name };
  std::unique_ptr<indexer::Store> store =
      indexer::Store::open (file, status.storage_id, options, &report, &raw_error);
  if (store == nullptr) {
    GErrorPtr error (raw_error);
    *problem = "could not open its database '" + file.display_path () + "': " + error->message;
    return nullptr;
  }
  if (report.created)
    g_info ("Volume '%s': new database '%s' for the card with stamp %s", status.storage_id.c_str (),
            store->path ().c_str (), report.stamp.c_str ());
  // Not fatal: the database is usable; without the stamp the card is told
  // by its recordings next time.
  std::string why;
  // This write has to follow the opening, because its stamp comes from the report that Store::open
  // fills.
  if (choice.identity_after
      && !write_card_identity (mount_fd.get (), mount, &card_dir, status.storage_id, report.stamp,
                               &why))
    g_warning ("Volume '%s': %s", status.storage_id.c_str (), why.c_str ());
  return store;
}

bool
VolumeSet::close (const std::string &storage_id, GMutex *lock)
{
  // Declared outside the locked block, so that erasing the entry cannot drop the last reference
  // while readers wait for the lock.
  std::shared_ptr<indexer::Store> closing;
  {
    MutexLock locked (lock);
    auto found = open_.find (storage_id);
    if (found == open_.end ())
      return false;
    closing = std::move (found->second.store);
    open_.erase (found);
  }
  // Closed here unless an answer still holds it, outside the lock.
  closing.reset ();
  g_info ("Volume '%s': database closed", storage_id.c_str ());
  return true;
}

void
VolumeSet::close_all (GMutex *lock)
{
  // Each pass removes the first entry, so the loop ends. The lock is taken anew for each volume,
  // not held throughout.
  while (!open_.empty ()) {
    const std::string id = open_.begin ()->first;  // the key goes with its entry
    close (id, lock);
  }
}

// The pointer leads into the map's entry and is valid only until that volume is closed. A reader
// on another thread must keep the lock while using it, or copy the store pointer out first.
const OpenVolume *
VolumeSet::find (const std::string &storage_id) const
{
  auto found = open_.find (storage_id);
  return found != open_.end () ? &found->second : nullptr;
}

// The copies keep each store alive, so a caller may go on using them after releasing the lock,
// even if a volume is closed meanwhile.
std::vector<std::shared_ptr<indexer::Store>>
VolumeSet::stores () const
{
  std::vector<std::shared_ptr<indexer::Store>> all;
  for (const auto &[id, volume] : open_)
    all.push_back (volume.store);
  return all;
}

std::set<std::string>
VolumeSet::ready () const
{
  std::set<std::string> ids;
  for (const auto &[id, volume] : open_)
    ids.insert (id);
  return ids;
}

}  // namespace indexer
