/* SPDX-License-Identifier: LGPL-2.1-or-later */
// One SQLite index per volume: opening (create, migrate, integrity and
// identity checks), batched ingest writes and the queries the service
// answers from.
//
// Threads: every public call may come from any thread. Each store has two
// connections. The writer is serialised by one GMutex, which a Batch
// holds from construction to commit or destruction, so build the batch
// from events already queued and commit at once rather than keep it open
// while waiting for more. The queries read through the read connection
// (a Reader, with its own lock): in WAL mode they see what was committed
// and neither wait for an open batch nor hold it up.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/database_file.h"
#include "store/records.h"
#include "store/store_error.h"
#include "store/uncommitted.h"
#include "store/volume_totals.h"

struct sqlite3;

namespace indexer {

class Database;
class Statement;
class Transaction;

// The size in bytes a running block's files take on the volume now, or
// nullopt when they cannot be measured. The store knows no mount paths:
// whoever opens the store says where the files are (block_files.h has
// the volume layout's version).
using RunningBlockSizer =
    std::function<std::optional<gint64> (const Recording &recording, const Block &block)>;

struct StoreOptions {
  // A block may last at most this long. Every overlap query scans only
  // the blocks that start within this much before the window, so the
  // bound is what keeps a query's cost following the window.
  gint64 longest_block_us = G_GINT64_CONSTANT (3600) * G_USEC_PER_SEC;
  // The card's identity stamp (store/identity.h): a new database is given
  // it, an existing one must carry it or is refused, untouched. Empty: a
  // new database gets a random stamp, an existing one is taken as it is.
  std::string stamp;
  // Opened for reading only: nothing is written to it, not even a
  // migration; one that is missing, damaged or of an older schema is
  // refused rather than repaired.
  bool read_only = false;
  // The volume itself may not be written (its index may be, in the state
  // directory): upkeep reads its files and leaves them as they are.
  bool volume_read_only = false;
  RunningBlockSizer running_block_size;
  // Called by the volume's long upkeep passes (reconcile, retention)
  // between two slices of their work, possibly inside a transaction of
  // this store: whoever runs the passes may serve other volumes there,
  // never write this one. Empty: nothing is done.
  std::function<void ()> between_slices;
  // The most bytes a block's files can take: what the volume holds (0:
  // no bound). A finished block said to be larger is measured from its
  // files instead (running_block_size), or not finished.
  gint64 largest_file_size = 0;
  // The size of the card the database is on, which bounds its write-ahead
  // log (store/log_bound.h); 0: that of the file system holding it.
  guint64 card_bytes = 0;
};

// What opening found and did, for the caller's log and status.
struct OpenReport {
  bool created = false;        // a new, empty index was made
  int migrated_from = 0;       // schema version found before migrating; 0: none needed
  std::string moved_aside_to;  // where a damaged database went; "" if none
  std::string why_moved;       // "failed its integrity check (...)", ...
  std::string stamp;           // the identity stamp the opened database carries
};

class Store {
  // The prepared statements of a connection (store/queries.h).
  class ReadQueries;
  class Queries;

public:
  // Opens (creating on first use) the index of @volume_id in @file. A
  // database that fails its integrity check is moved aside (renamed with
  // the time, WAL files too) with a WARNING naming where it went, and a
  // new one is created; nothing else is ever moved. Returns nullptr with
  // @error set when no usable index could be had (the volume must then
  // not be announced ready), e.g. a schema newer than this service knows,
  // a stamp other than options.stamp, or a directory that cannot be
  // written.
  static std::unique_ptr<Store> open (const DatabaseFile &file, const std::string &volume_id,
                                      const StoreOptions &options, OpenReport *report,
                                      GError **error);
  // The same at @db_path, its directories made when missing (tools, tests).
  static std::unique_ptr<Store> open (const std::string &db_path, const std::string &volume_id,
                                      const StoreOptions &options, OpenReport *report,
                                      GError **error);
  ~Store ();
  Store (const Store &) = delete;
  Store &operator= (const Store &) = delete;

  const std::string &volume_id () const { return volume_id_; }
  const std::string &path () const { return db_path_; }
  // What ingest received for this index and could not commit to it.
  UncommittedIds &uncommitted () { return uncommitted_; }
  // Moves everything the write-ahead log holds into the database and cuts
  // the log to nothing: for a quiet moment, so a burst's log does not
  // keep its room on a small card.
  bool truncate_log (GError **error);
  // Where it is, and how its writer opened it: for further readers
  // (Database::open_reader), which must not open it by name.
  const DatabaseFile &file () const { return file_; }
  DatabaseMode mode () const;
  gint64 longest_block_us () const { return options_.longest_block_us; }
  // See StoreOptions::between_slices.
  void between_slices () const
  {
    if (options_.between_slices != nullptr)
      options_.between_slices ();
  }
  bool read_only () const { return options_.read_only; }
  bool volume_read_only () const { return options_.read_only || options_.volume_read_only; }

  // The ingest writes, all inside one transaction that holds the store.
  // A write that fails returns false with @error (NOT_FOUND, INVALID or
  // FAILED) and leaves the rest of the batch alone; commit() makes what
  // succeeded durable, and a batch destroyed uncommitted rolls back.
  class Batch {
  public:
    explicit Batch (Store &store);
    ~Batch ();
    Batch (const Batch &) = delete;
    Batch &operator= (const Batch &) = delete;

    // CreateRecording: inserts, or updates every field of a recording
    // already indexed (its blocks follow a change of group).
    bool add_recording (const Recording &recording, GError **error);
    // StartedRecording: start time and base path (when not empty).
    bool set_recording_started (const std::string &recording_id, gint64 start_us,
                                const std::string &base_path, GError **error);
    // AddRecordingStream: one stream per kind, replaced when sent again.
    bool add_stream (const Stream &stream, GError **error);
    // FinishedRecording.
    bool set_recording_stop (const std::string &recording_id, gint64 stop_us, GError **error);
    // NewRecordingBlock; the recording must be indexed (NOT_FOUND).
    bool add_block (const Block &block, GError **error);
    // The checks add_block() makes, without writing: true when it would
    // accept @block now.
    bool check_block (const Block &block, GError **error);
    // FinishedRecordingBlock: stop time and size; the block becomes
    // complete. A stop before the start, or a block longer than the
    // longest block accepted, is INVALID and the block is not indexed.
    bool finish_block (const std::string &recording_id, const std::string &block_id, gint64 stop_us,
                       gint64 file_size, GError **error);
    // Removes the recording, its streams and its blocks (rows only).
    bool remove_recording (const std::string &recording_id, GError **error);

    // Writes what the blocks inserted so far add to the running totals
    // (volume_totals.h); commit() does it first, and whoever reads the
    // totals inside the transaction must before.
    bool count_inserted (GError **error);
    bool commit (GError **error);

  private:
    // finish_block()'s check of a size against what the volume holds.
    bool size_possible (Block &block, gint64 *file_size, GError **error);
    // add_block()'s checks of the block's own fields.
    bool check_block_fields (const Block &block, GError **error) const;
    // The group of an indexed recording, NOT_FOUND when it is not.
    bool recording_group (const std::string &recording_id, std::string *group_id, GError **error);

    Store &store_;
    GMutex *lock_;
    std::unique_ptr<Transaction> tx_;
    // Groups of the recordings this batch has already looked up or
    // written: a burst of blocks asks about the same few recordings
    // thousands of times. Valid while the batch holds the store.
    std::unordered_map<std::string, std::string> recording_groups_;
    // Not yet in volume_totals.
    InsertedBlocks inserted_;
  };

  // The volume's upkeep (reconcile, retention): store/maintenance.h.
  class Maintenance;

  // A read transaction on the volume's read connection: one consistent
  // snapshot of what had been committed when its first statement ran, for
  // every statement run through it. Holds the read connection (one Reader
  // at a time per store, on any thread) from construction to destruction:
  // keep it for one answer, never across a wait. Works alike on a volume
  // whose index may not be written.
  class Reader {
  public:
    explicit Reader (Store &store);
    ~Reader ();
    Reader (const Reader &) = delete;
    Reader &operator= (const Reader &) = delete;

    Store &store () const { return store_; }
    // A statement on the read connection, prepared the first time @sql is
    // asked for and kept with the store, reset and unbound for this use.
    // @sql is fixed text of the caller's own; values are bound, never
    // spliced in. A statement that would write fails when stepped.
    Statement &statement (const char *sql);

  private:
    friend class Store;
    ReadQueries &queries () const;

    Store &store_;
    bool in_transaction_ = false;
    std::vector<Statement *> handed_out_;  // reset before the snapshot ends
  };

  // Queries. Each returns false with @error (NOT_FOUND for an unknown
  // recording or group, FAILED for SQLite) or fills its out value.
  // @now_us is the current time, for running blocks.
  bool recording (const std::string &recording_id, Recording *out, GError **error);
  bool streams (const std::string &recording_id, std::vector<Stream> *out, GError **error);
  bool group_summary (const std::string &group_id, GroupSummary *out, GError **error);
  // Blocks overlapping [from, to), in start order; a running block
  // overlaps everything after its start; an empty range asks for the
  // blocks holding the instant @from_us.
  bool blocks_by_range (const std::string &recording_id, gint64 from_us, gint64 to_us,
                        std::vector<Block> *out, GError **error);
  // The same blocks, each handed to @visit as it is read (nothing is
  // copied); on failure some may have been visited already.
  bool visit_blocks_by_range (const std::string &recording_id, gint64 from_us, gint64 to_us,
                              const std::function<void (const BlockView &)> &visit, GError **error);
  // The group's blocks (all members) whose stop is after @from_us or that
  // are running, in start order, at most @count.
  bool group_blocks_after (const std::string &group_id, gint64 from_us, guint count,
                           std::vector<GroupBlock> *out, GError **error);
  // The group's relative time line: block durations in start order added
  // up, gaps not counted, a running block up to @now_us.
  bool group_relative_from_utc (const std::string &group_id, gint64 utc_us, gint64 now_us,
                                gint64 *relative_us, GError **error);
  bool group_utc_from_relative (const std::string &group_id, gint64 relative_us, gint64 now_us,
                                gint64 *utc_us, GError **error);
  // Sizes of the blocks overlapping [from, to), each prorated by the share
  // of its duration inside the range; a running block by its files' size
  // now (RunningBlockSizer) over its duration up to @now_us.
  bool estimated_size (const std::string &recording_id, gint64 from_us, gint64 to_us, gint64 now_us,
                       gint64 *size, GError **error);

private:
  Store (DatabaseFile file, std::unique_ptr<Database> db, std::unique_ptr<Database> reader_db,
         std::string volume_id, StoreOptions options);

  // The queries' work inside a Reader someone already holds.
  bool recording_in (Reader &reader, const std::string &recording_id, Recording *out,
                     GError **error);
  bool blocks_by_range_in (Reader &reader, const std::string &recording_id, gint64 from_us,
                           gint64 to_us, std::vector<Block> *out, GError **error);
  // Each row of blocks_by_range_in(), in order (the block query's columns).
  bool rows_by_range_in (Reader &reader, const std::string &recording_id, gint64 from_us,
                         gint64 to_us, const std::function<void (const Statement &)> &row,
                         GError **error);

  DatabaseFile file_;  // its directory outlives the connections below
  std::unique_ptr<Database> db_;
  std::string db_path_;
  std::string volume_id_;
  StoreOptions options_;
  GMutex lock_;
  std::unique_ptr<Queries> queries_;
  // The read connection and what was prepared on it, under reader_lock_.
  std::unique_ptr<Database> reader_db_;
  GMutex reader_lock_;
  std::unique_ptr<ReadQueries> reader_queries_;
  UncommittedIds uncommitted_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> reader_statements_;
};

}  // namespace indexer
