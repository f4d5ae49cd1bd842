/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A search's view of one volume's index: a read-only connection of its
// own with a read transaction held from open to destruction, so every
// page of a search sees the rows as they were when it began, while
// ingest and retention go on writing (WAL keeps the old pages for it).
//
// Held snapshots keep the WAL from being checkpointed past them; the
// bound on open searches and their keep-alive bound how long that lasts.
//
// Threads: one snapshot is used by one thread at a time (the main loop's).
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/database.h"

namespace indexer {

class ReadSnapshot {
public:
  // Opens @file read-only (as a reader of a writer in @mode: Store::file(),
  // Store::mode()) and begins the read transaction. nullptr with @error
  // (STORE_ERROR_FAILED, naming the volume) when it cannot.
  static std::unique_ptr<ReadSnapshot> open (const DatabaseFile &file, Database::Mode mode,
                                             const std::string &volume_id, GError **error);
  ~ReadSnapshot ();
  ReadSnapshot (const ReadSnapshot &) = delete;
  ReadSnapshot &operator= (const ReadSnapshot &) = delete;

  sqlite3 *handle () const { return db_->handle (); }
  const std::string &volume_id () const { return volume_id_; }
  const std::string &path () const { return path_; }

private:
  ReadSnapshot (DatabaseFile file, std::unique_ptr<Database> db, std::string volume_id)
      : file_ (std::move (file)), db_ (std::move (db)), path_ (file_.display_path ()),
        volume_id_ (std::move (volume_id))
  {
  }
  DatabaseFile file_;  // its directory outlives the connection
  std::unique_ptr<Database> db_;
  std::string path_;
  std::string volume_id_;
};

}  // namespace indexer
