/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What a storage status event says about one volume, as the indexer needs
// it: where it is mounted and whether a database may be kept open on it.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "ingest/recording_event.h"

namespace indexer {

struct StorageStatus {
  std::string storage_id;
  std::string mount_path;
  bool available = false;  // "DiskAvailable" neither "No" nor "Exiting"
  bool removed = false;
  bool storage_disk = false;
  bool read_only = false;  // "DiskReadOnly" (optional) is "Yes"
};

// Returns false when a key is missing or not text, or when the mount
// point is neither "" (not mounted) nor an absolute, normalised path
// other than "/"; @problem names it. Such an event changes nothing: it
// may come from any process on the bus.
bool storage_status_parse (const EventValueLookup &lookup, StorageStatus *status,
                           std::string *problem);

// Whether the volume's database belongs open: a storage disk, there,
// mounted somewhere, not going away.
bool storage_status_usable (const StorageStatus &status);

}  // namespace indexer
