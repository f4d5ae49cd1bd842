/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volumes whose database is open, keyed by storage id. A volume is
// opened when a storage status event says it is a usable storage disk and
// closed when one says it is gone; a volume whose database cannot be
// opened stays out (and is therefore never announced ready).
//
// Threads: changed only on the ingest thread, which owns the databases;
// Ingest guards the service's look-ups with a lock of its own.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ingest/database_location.h"
#include "ingest/storage_status.h"
#include "store/store.h"

struct OpenVolume {
  std::string storage_id;
  std::string mount_path;
  std::shared_ptr<indexer::Store> store;
};

class VolumeSet {
public:
  // @between_slices: given to each store (StoreOptions), with its volume id.
  VolumeSet (DatabasePlacement placement, gint64 longest_block_us,
             std::function<void (const std::string &storage_id)> between_slices = nullptr);

  enum class Change { NONE, OPENED, CLOSED };
  // Opens, reopens (the mount path changed) or closes the volume the
  // event describes. Problems are logged with the volume's id. The set
  // itself changes under @lock (which readers on other threads take
  // around find() and stores()); a database is opened and checked
  // outside it, so their look-ups never wait for an integrity check.
  Change apply (const StorageStatus &status, GMutex *lock);
  void close_all (GMutex *lock);

  const OpenVolume *find (const std::string &storage_id) const;
  std::vector<std::shared_ptr<indexer::Store>> stores () const;
  std::set<std::string> ready () const;

private:
  bool open (const StorageStatus &status, GMutex *lock);
  bool close (const std::string &storage_id, GMutex *lock);

  DatabasePlacement placement_;
  gint64 longest_block_us_;
  std::function<void (const std::string &storage_id)> between_slices_;
  std::map<std::string, OpenVolume> open_;
};
