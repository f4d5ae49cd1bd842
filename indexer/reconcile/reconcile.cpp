// SPDX-License-Identifier: LGPL-2.1-or-later
// One pass in one transaction: additions and repairs are written as the
// walk hands over each recording (so memory follows one recording, not
// the tree); removals are only collected, and applied at the end unless
// they would take more than half of the volume's rows (a card mounted
// late or at the wrong place must not wipe its index).
#include "reconcile/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "reconcile/metafile_rows.h"
#include "reconcile/running_blocks.h"
#include "reconcile/stale_temporaries.h"
#include "scan/volume_inventory.h"
#include "store/maintenance.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Brings a volume's index into line with the files on its disk. reconcile_volume opens a
// maintenance transaction and lets the walk call a ReconcileSink, which matches each scanned
// recording and its blocks to the stored rows, then adds, finishes or repairs them. Rows left
// unmatched are removed after the walk, and stale temporary files go after the commit.
// rebuild_volume clears the rows first and feeds the same sink. The walk's callbacks return
// nothing, so the sink keeps the first storage failure and the callers must ask failed() before
// they go on.
struct RowKey {
  std::string recording_id;
  std::string block_id;  // "" for the recording row itself
};

class ReconcileSink : public InventorySink {
public:
  ReconcileSink (indexer::Store &store, indexer::Store::Maintenance &m, const SeenSinceStart &seen,
                 ReconcileSummary &summary, const std::string &mount)
      : store_ (store), m_ (m), seen_ (seen), summary_ (summary), mount_ (mount),
        now_us_ (g_get_real_time ())
  {
  }

  bool load_rows (GError **error);
  void recording (ScannedRecording &recording) override;
  void problem (const WalkProblem &problem) override;
  void temporary_file (const std::string &dir, const std::string &name) override
  {
    temporaries.add (dir, name);
  }
  // Only the blocks added or repaired need their files measured: the
  // usual reconcile, of a volume the index already matches, then costs
  // no status call per block.
  bool wants_media_status () const override { return false; }
  // After each directory of blocks: a long walk lets the other volumes'
  // events and answers through.
  void progress (guint64, guint64) override { store_.between_slices (); }
  // The recordings indexed that have no directory on the volume.
  void collect_missing_recordings ();
  bool failed (GError **error);

  std::vector<RowKey> removals;
  StaleTemporaries temporaries;
  // Counts rows, not entries of removals: a missing recording with 24 blocks is one entry but 25
  // rows. The comparison with total_rows depends on this.
  guint removal_rows = 0;
  // Taken before the walk, so rows added by this pass do not raise the limit on removals.
  gint64 total_rows = 0;

private:
  bool ensure_recording (ScannedRecording &scanned, bool *indexed);
  void reconcile_block (const ScannedRecording &rec, const ScannedBlock &scanned,
                        std::map<std::string, Block> &rows);
  void add_block (const ScannedRecording &rec, const ScannedBlock &scanned);
  void settle_running (const ScannedRecording &rec, const Block &row, const ScannedBlock &scanned);
  void note (GErrorPtr error);
  bool seen (const std::string &recording_id) const { return seen_ && seen_ (recording_id); }

  indexer::Store &store_;
  indexer::Store::Maintenance &m_;
  void measure (const ScannedBlock &scanned, ScannedBlock *out) const;

  const SeenSinceStart &seen_;
  ReconcileSummary &summary_;
  const std::string &mount_;
  gint64 now_us_;
  std::set<std::string> not_on_volume_;  // indexed recordings the walk has not met yet
  std::set<std::pair<std::string, std::string>> pending_;  // (recording, block) pending deletion
  GErrorPtr first_error_;
};

bool
ReconcileSink::load_rows (GError **error)
{
  gint64 recordings = 0, blocks = 0;
  std::vector<std::string> ids;
  if (!m_.count_rows (&recordings, &blocks, error) || !m_.recording_ids (&ids, error))
    return false;
  total_rows = recordings + blocks;
  not_on_volume_.insert (ids.begin (), ids.end ());
  std::vector<indexer::PendingDeletion> pending;
  if (!m_.pending_deletions (&pending, error))
    return false;
  for (const indexer::PendingDeletion &p : pending)
    pending_.insert ({ p.recording_id, p.block_id });
  return true;
}

// A write the index refused is logged and the pass goes on; a failure of
// SQLite itself ends it (what follows would be written to a broken
// transaction).
void
ReconcileSink::note (GErrorPtr error)
{
  if (g_error_matches (error.get (), INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED)) {
    if (first_error_ == nullptr)
      first_error_ = std::move (error);
  } else {
    g_warning ("Volume '%s': reconcile skipped a row: %s", store_.volume_id ().c_str (),
               error->message);
    summary_.unreadable++;
  }
}

bool
ReconcileSink::failed (GError **error)
{
  if (first_error_ == nullptr)
    return false;
  g_propagate_error (error, first_error_.release ());
  return true;
}

void
ReconcileSink::problem (const WalkProblem &p)
{
  summary_.unreadable++;
  g_warning ("Volume '%s': reconcile skipped '%s' (%s%s%s)", store_.volume_id ().c_str (),
             p.path.c_str (), walk_problem_kind_text (p.kind), p.error_number != 0 ? ": " : "",
             p.error_number != 0 ? g_strerror (p.error_number) : "");
}

bool
ReconcileSink::ensure_recording (ScannedRecording &scanned, bool *indexed)
{
  Recording row;
  GError *error = nullptr;
  if (m_.recording (scanned.name, &row, &error)) {
    *indexed = true;
    // A stop the service missed, told by the metafile.
    if (!row.stop_us.has_value () && scanned.meta.has_value () && scanned.meta->stop.known ()
        && !seen (row.id)) {
      if (m_.batch ().set_recording_stop (row.id, *scanned.meta->stop.us, &error))
        summary_.completed++;
      else
        note (GErrorPtr (error));
    }
    return true;
  }
  if (!g_error_matches (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND)) {
    note (GErrorPtr (error));
    return false;
  }
  GErrorPtr not_found (error);
  *indexed = false;
  if (!recording_row_from_metafile (scanned, store_.volume_id (), &row))
    return true;  // reported with its metafile
  GError *raw = nullptr;
  if (!m_.batch ().add_recording (row, &raw)) {
    note (GErrorPtr (raw));
    return true;
  }
  summary_.added++;
  *indexed = true;
  return true;
}

void
ReconcileSink::recording (ScannedRecording &scanned)
{
  if (first_error_ != nullptr)
    return;
  not_on_volume_.erase (scanned.name);
  if (!scanned.failure.empty ()) {
    summary_.unreadable++;
    g_warning ("Volume '%s': reconcile skipped a metafile: %s", store_.volume_id ().c_str (),
               scanned.failure.c_str ());
  }
  bool indexed = false;
  if (!ensure_recording (scanned, &indexed) || !indexed)
    return;
  std::vector<Block> list;
  GError *error = nullptr;
  if (!m_.blocks_of (scanned.name, &list, &error)) {
    note (GErrorPtr (error));
    return;
  }
  std::map<std::string, Block> rows;
  for (Block &b : list)
    rows.emplace (b.id, std::move (b));
  for (const ScannedBlock &block : scanned.blocks)
    reconcile_block (scanned, block, rows);
  // What is left has neither metafile nor media on the volume. A
  // recording with a live producer keeps its rows: its files may be on
  // their way.
  if (seen (scanned.name))
    return;
  for (const auto &[id, row] : rows) {
    removals.push_back ({ scanned.name, id });
    removal_rows++;
  }
}

void
ReconcileSink::reconcile_block (const ScannedRecording &rec, const ScannedBlock &scanned,
                                std::map<std::string, Block> &rows)
{
  if (!scanned.failure.empty ()) {
    summary_.unreadable++;
    g_warning ("Volume '%s': reconcile skipped a metafile: %s", store_.volume_id ().c_str (),
               scanned.failure.c_str ());
  }
  auto found = rows.find (scanned.stem);
  if (found == rows.end ()) {
    // A block whose deletion is still intended (its unlink failed and is
    // tried again at the next open) is not indexed again.
    if (pending_.count ({ rec.name, scanned.stem }) == 0)
      add_block (rec, scanned);
    return;
  }
  Block row = std::move (found->second);
  rows.erase (found);
  if (row.running ())
    settle_running (rec, row, scanned);
}

// A row left running, judged from the volume (running_blocks.h): a
// metafile that says Complete finishes it even when its recording has a
// live producer (the event that said so was lost); a block still marked
// Recording is finished from its files only when nothing has written it
// for longer than the longest block and no event came for its recording.
void
ReconcileSink::settle_running (const ScannedRecording &rec, const Block &row,
                               const ScannedBlock &scanned)
{
  const BlockFileStatus files = block_file_status (mount_, scanned.path);
  RunningBlockFacts facts;
  facts.metafile_complete = scanned.meta.has_value ()
                            && scanned.meta->status == BlockStatus::COMPLETE
                            && scanned.meta->stop.known ();
  facts.recording_active = seen (rec.name);
  facts.last_change_us = files.last_change_us;
  facts.start_us = row.start_us;
  GError *error = nullptr;
  if (!settle_running_block (m_, store_, row,
                             running_block_fate (facts, now_us_, store_.longest_block_us ()),
                             facts.metafile_complete ? scanned.meta->stop.us : std::nullopt, files,
                             &summary_.completed, &summary_.repaired, &error))
    note (GErrorPtr (error));
}

// The space both files take, as the library measures a block (allocated
// 512-byte units, else the length; 0 unless both are there and neither
// is empty), and the media file's modification time. The final name is
// not followed; the directories above it are the ones the walk entered.
void
ReconcileSink::measure (const ScannedBlock &scanned, ScannedBlock *out) const
{
  *out = scanned;
  const BlockFileStatus files = block_file_status (mount_, scanned.path);
  out->has_media = files.has_media;
  out->media_mtime_us = files.media_mtime_us;
  out->size = files.size;
}

void
ReconcileSink::add_block (const ScannedRecording &rec, const ScannedBlock &scanned)
{
  Block row;
  if (!scanned.meta.has_value ())
    return;  // no metafile, or one refused and reported
  ScannedBlock measured;
  measure (scanned, &measured);
  if (!block_row_from_metafile (measured, rec.name, store_.volume_id (), &row))
    return;
  GError *error = nullptr;
  if (!m_.batch ().add_block (row, &error)) {
    note (GErrorPtr (error));
    return;
  }
  summary_.added++;
  if (row.running ())
    settle_running (rec, row, scanned);
}

void
ReconcileSink::collect_missing_recordings ()
{
  for (const std::string &id : not_on_volume_) {
    if (seen (id))
      continue;
    std::vector<Block> blocks;
    GError *error = nullptr;
    if (!m_.blocks_of (id, &blocks, &error)) {
      note (GErrorPtr (error));
      continue;
    }
    removals.push_back ({ id, "" });
    removal_rows += 1 + (guint) blocks.size ();
  }
}

// Stops at the first failure; the caller then returns without a commit, so removals already made
// do not last.
bool
apply_removals (indexer::Store::Maintenance &m, const std::vector<RowKey> &removals,
                ReconcileSummary *summary, GError **error)
{
  for (const RowKey &key : removals) {
    if (key.block_id.empty ()) {
      // Fetched before the recording is removed, so that its blocks can still be counted.
      std::vector<Block> blocks;
      if (!m.blocks_of (key.recording_id, &blocks, error)
          || !m.batch ().remove_recording (key.recording_id, error))
        return false;
      summary->removed += 1 + (guint) blocks.size ();
    } else {
      if (!m.remove_block (key.recording_id, key.block_id, error))
        return false;
      summary->removed++;
    }
  }
  return true;
}

// After the walk and the index's commit: the volume's lock is taken only
// for the removals, never for the walk or a transaction.
void
remove_stale_temporaries (const indexer::Store &store, const std::string &mount_path,
                          const StaleTemporaries &temporaries, ReconcileSummary *summary)
{
  const std::string &volume_id = store.volume_id ();
  // A read-only volume is read, never written.
  if (store.volume_read_only ())
    return;
  std::string why;
  if (!temporaries.remove (mount_path.c_str (), &summary->temporaries_removed, &why))
    g_info ("Volume '%s': %" G_GSIZE_FORMAT " stale temporary files left at '%s' (%s); "
            "the next reconcile removes them",
            volume_id.c_str (), temporaries.candidates (), mount_path.c_str (), why.c_str ());
}

}  // namespace

std::string
reconcile_summary_text (const std::string &volume_id, const ReconcileSummary &s)
{
  gchar *text = g_strdup_printf ("Volume '%s' reconciled with its files: %u added, %u removed, "
                                 "%u repaired, %u completed, %u unreadable, %u stale temporary "
                                 "files removed%s",
                                 volume_id.c_str (), s.added, s.removed, s.repaired, s.completed,
                                 s.unreadable, s.temporaries_removed,
                                 s.removal_refused ? " (removals held back)" : "");
  std::string out (text);
  g_free (text);
  return out;
}

bool
reconcile_volume (indexer::Store &store, const std::string &mount_path, const SeenSinceStart &seen,
                  ReconcileSummary *summary, GError **error)
{
  *summary = ReconcileSummary ();
  indexer::Store::Maintenance m (store);
  ReconcileSink sink (store, m, seen, *summary, mount_path);
  if (!sink.load_rows (error))
    return false;
  if (!volume_inventory (mount_path.c_str (), sink, error)) {
    g_prefix_error (error, "volume '%s': ", store.volume_id ().c_str ());
    return false;
  }
  if (sink.failed (error))
    return false;
  sink.collect_missing_recordings ();
  if (sink.failed (error))
    return false;
  if (sink.removal_rows > 0 && (gint64) sink.removal_rows * 2 > sink.total_rows) {
    summary->removal_refused = true;
    g_warning ("Volume '%s': reconcile would remove %u of its %" G_GINT64_FORMAT
               " rows (their files are not at '%s'); nothing removed: is the card mounted "
               "at the right place?",
               store.volume_id ().c_str (), sink.removal_rows, sink.total_rows,
               mount_path.c_str ());
  } else if (!apply_removals (m, sink.removals, summary, error)) {
    return false;
  }
  if (!m.commit (error))
    return false;
  remove_stale_temporaries (store, mount_path, sink.temporaries, summary);
  g_info ("%s", reconcile_summary_text (store.volume_id (), *summary).c_str ());
  return true;
}

bool
rebuild_volume (indexer::Store &store, const std::string &mount_path, const SeenSinceStart &seen,
                ReconcileSummary *summary, GError **error)
{
  *summary = ReconcileSummary ();
  indexer::Store::Maintenance m (store);
  gint64 recordings = 0, blocks = 0;
  if (!m.count_rows (&recordings, &blocks, error) || !m.clear_rows_keeping_streams (error))
    return false;
  const gint64 before = recordings + blocks;
  ReconcileSink sink (store, m, seen, *summary, mount_path);
  if (!sink.load_rows (error))
    return false;
  if (!volume_inventory (mount_path.c_str (), sink, error)) {
    g_prefix_error (error, "volume '%s': ", store.volume_id ().c_str ());
    return false;
  }
  if (sink.failed (error) || !m.restore_streams (error)
      || !m.count_rows (&recordings, &blocks, error))
    return false;
  const gint64 after = recordings + blocks;
  if (after * 2 < before) {
    summary->removal_refused = true;
    g_warning ("Volume '%s': a rebuild from the files at '%s' would keep %" G_GINT64_FORMAT
               " of its %" G_GINT64_FORMAT " rows; the index is left as it was: is the card "
               "mounted at the right place?",
               store.volume_id ().c_str (), mount_path.c_str (), after, before);
    return true;  // rolled back with the maintenance transaction
  }
  summary->removed = before > after ? (guint) (before - after) : 0;
  if (!m.commit (error))
    return false;
  remove_stale_temporaries (store, mount_path, sink.temporaries, summary);
  g_info ("Volume '%s' rebuilt from its files: %" G_GINT64_FORMAT " rows before, %" G_GINT64_FORMAT
          " now; %u repaired, %u unreadable, %u stale temporary files removed",
          store.volume_id ().c_str (), before, after, summary->repaired, summary->unreadable,
          summary->temporaries_removed);
  return true;
}

}  // namespace indexer
