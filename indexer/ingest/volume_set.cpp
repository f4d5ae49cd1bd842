// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/volume_set.h"

#include <cstring>

#include "store/block_files.h"
#include "util/glib_ptr.h"

VolumeSet::VolumeSet (DatabasePlacement placement, gint64 longest_block_us,
                      std::function<void (const std::string &storage_id)> between_slices)
    : placement_ (std::move (placement)), longest_block_us_ (longest_block_us),
      between_slices_ (std::move (between_slices))
{
}

VolumeSet::Change
VolumeSet::apply (const StorageStatus &status, GMutex *lock)
{
  auto found = open_.find (status.storage_id);
  const bool usable = storage_status_usable (status);
  if (found != open_.end ()) {
    if (usable && found->second.mount_path == status.mount_path)
      return Change::NONE;
    // Gone, or moved to another mount point: what was open there is
    // closed before anything is opened at the new place.
    close (status.storage_id, lock);
    if (!usable)
      return Change::CLOSED;
    return open (status, lock) ? Change::OPENED : Change::CLOSED;
  }
  if (!usable)
    return Change::NONE;
  return open (status, lock) ? Change::OPENED : Change::NONE;
}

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

  indexer::StoreOptions options;
  options.longest_block_us = longest_block_us_;
  GCharPtr identity (g_build_filename (status.mount_path.c_str (), ".recindex", "identity", nullptr));
  options.identity_path = identity.get ();
  const std::string mount = status.mount_path;
  options.running_block_size = [mount] (const indexer::Recording &recording,
                                        const indexer::Block &block) {
    return indexer::block_files_size (mount, recording.base_path, block);
  };
  if (between_slices_ != nullptr) {
    const std::string storage_id = status.storage_id;
    auto hook = between_slices_;
    options.between_slices = [hook, storage_id] () { hook (storage_id); };
  }
  options.largest_file_size = indexer::volume_capacity_bytes (mount);

  indexer::OpenReport report;
  GError *error = nullptr;
  std::unique_ptr<indexer::Store> store
      = indexer::Store::open (location.path, status.storage_id, options, &report, &error);
  if (store == nullptr) {
    g_warning ("Volume '%s' is not indexed: could not open its database '%s': %s", id,
               location.path.c_str (), error->message);
    g_error_free (error);
    return false;
  }
  g_info ("Volume '%s' mounted at '%s': database '%s'%s", id, status.mount_path.c_str (),
          location.path.c_str (), report.created ? " (new)" : "");
  OpenVolume volume{ status.storage_id, status.mount_path,
                     std::shared_ptr<indexer::Store> (std::move (store)) };
  MutexLock locked (lock);
  open_[status.storage_id] = std::move (volume);
  return true;
}

bool
VolumeSet::close (const std::string &storage_id, GMutex *lock)
{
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
  while (!open_.empty ()) {
    const std::string id = open_.begin ()->first;  // the key goes with its entry
    close (id, lock);
  }
}

const OpenVolume *
VolumeSet::find (const std::string &storage_id) const
{
  auto found = open_.find (storage_id);
  return found != open_.end () ? &found->second : nullptr;
}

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
