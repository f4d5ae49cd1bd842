/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volumes whose database is open, keyed by storage id. A volume is
// opened when a storage status event says it is a usable storage disk and
// closed when one says it is gone; a volume whose database cannot be
// opened, or whose mount point does not hold its card yet
// (card_database.h), stays out (and is therefore never announced ready)
// until a later status event.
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

namespace indexer {

struct OpenVolume {
  std::string storage_id;
  std::string mount_path;
  std::shared_ptr<indexer::Store> store;
  bool announced_read_only = false;  // what the status event said
  // Announced so, or mounted so: its database answers and nothing is
  // written to the volume (no retention, no ingest, no identity file); an
  // index in the state directory is still reconciled from its files.
  bool read_only = false;
};

class VolumeSet {
public:
  // @between_slices: given to each store (StoreOptions), with its volume id.
  VolumeSet (DatabasePlacement placement, gint64 longest_block_us,
             std::function<void (const std::string &storage_id)> between_slices = nullptr);

  enum class Change { NONE, OPENED, CLOSED };
  // Opens, reopens (the mount path or its read-only flag changed) or
  // closes the volume the event describes. Problems are logged with the
  // volume's id. The set itself changes under @lock (which readers on
  // other threads take around find() and stores()); a database is opened
  // and checked outside it, so their look-ups never wait for an integrity
  // check.
  Change apply (const StorageStatus &status, GMutex *lock);
  void close_all (GMutex *lock);

  const OpenVolume *find (const std::string &storage_id) const;
  std::vector<std::shared_ptr<indexer::Store>> stores () const;
  std::set<std::string> ready () const;

private:
  bool open (const StorageStatus &status, GMutex *lock);
  // nullptr with @problem, or with @waiting set when the mount point does
  // not hold the card yet.
  std::unique_ptr<indexer::Store> open_store (const StorageStatus &status,
                                              const DatabaseLocation &location, bool *waiting,
                                              std::string *problem);
  bool close (const std::string &storage_id, GMutex *lock);

  DatabasePlacement placement_;
  gint64 longest_block_us_;
  std::function<void (const std::string &storage_id)> between_slices_;
  std::map<std::string, OpenVolume> open_;
};

}  // namespace indexer
