/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A search's view of one volume's index: a read-only connection of its
// own with a read transaction held from open to destruction, so every
// page of a search sees the rows as they were when it began, while
// ingest and retention go on writing (WAL keeps the old pages for it).
// (The store's own read connection serves one answer at a time and may
// not be held across requests, which a search's snapshot must be.)
//
// Held snapshots keep the WAL from being checkpointed past them; the
// bound on open searches and their keep-alive bound how long that lasts.
//
// Connections are kept for the next search of the same store (opening
// one and reading the schema costs as much as a page of results), at
// most a few per store, and closed once their store is gone or after a
// few seconds unused, so an index that closed is not kept open.
//
// Threads: the main loop's only.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/context_timeout.h"
#include "store/database.h"
#include "store/statement.h"
#include "store/store.h"

namespace indexer {

class SnapshotPool;

// A read-only connection (a reader of the store's own, opened through
// the directory the store holds) and the statements prepared on it,
// kept together: a connection taken again from the pool has them ready.
struct SnapshotConnection {
  DatabaseFile file;  // its directory outlives the connection
  std::unique_ptr<Database> db;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements;
  ~SnapshotConnection ();  // the statements, then the connection, then the directory
};

class ReadSnapshot {
public:
  ~ReadSnapshot ();
  ReadSnapshot (const ReadSnapshot &) = delete;
  ReadSnapshot &operator= (const ReadSnapshot &) = delete;

  const std::string &volume_id () const { return volume_id_; }
  const std::string &path () const { return path_; }
  // The statement of @sql (fixed text of the caller's own; values are
  // bound), prepared the first time the connection is asked for it.
  Statement &statement (const char *sql);

private:
  friend class SnapshotPool;
  ReadSnapshot (SnapshotPool &pool, const Store *store,
                std::unique_ptr<SnapshotConnection> connection, std::string path,
                std::string volume_id);

  SnapshotPool &pool_;
  const Store *store_;
  std::unique_ptr<SnapshotConnection> connection_;
  std::string path_;
  std::string volume_id_;
};

class SnapshotPool {
public:
  SnapshotPool () = default;
  ~SnapshotPool ();  // every snapshot must have gone before
  SnapshotPool (const SnapshotPool &) = delete;
  SnapshotPool &operator= (const SnapshotPool &) = delete;

  // A snapshot of @store's index as it is now. nullptr with @error
  // (STORE_ERROR_FAILED, naming the volume) when it cannot be read.
  std::unique_ptr<ReadSnapshot> open (const std::shared_ptr<Store> &store, GError **error);

private:
  friend class ReadSnapshot;
  struct Idle {
    std::weak_ptr<Store> store;
    // And when each was given back.
    std::vector<std::pair<std::unique_ptr<SnapshotConnection>, gint64>> connections;
  };

  void give_back (const Store *store, std::unique_ptr<SnapshotConnection> connection);
  // Closes what is unused too long or whose store is gone.
  void trim (gint64 now_us);
  static gboolean on_trim (gpointer self);

  std::map<const Store *, Idle> idle_;
  ContextTimeout trim_timer_;
};

}  // namespace indexer
