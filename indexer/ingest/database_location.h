/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Where a volume's database lives. On the volume by default, so the index
// follows its card: "<mount>/.recindex/index.db". In the state directory
// ("<state dir>/<storage id>/index.db") when the service was told to keep
// every database there, or for a network share, whose file locking SQLite
// cannot trust.
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

struct DatabaseLocation {
  std::string directory;   // holds index.db; made when missing
  std::string path;        // the database file
  bool on_volume = false;  // directory is the volume's own ".recindex"
};

struct DatabasePlacement {
  std::string state_directory;
  bool all_in_state_directory = false;  // --state-dir or the configuration says so
};

// Whether the file system mounted at @mount_path is a network file system.
bool database_location_is_network_share (const gchar *mount_path);

// Returns false, with @problem naming the volume, when the storage id
// cannot name a directory of the state directory.
bool database_location_for (const DatabasePlacement &placement, const gchar *storage_id,
                            const gchar *mount_path, DatabaseLocation *location,
                            std::string *problem);

}  // namespace indexer
