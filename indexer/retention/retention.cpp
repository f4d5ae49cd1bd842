// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "retention/layout_removal.h"
#include "retention/removal_workers.h"
#include "retention/space_reserve.h"
#include "retention/volume_space.h"
#include "store/block_files.h"
#include "store/log_bound.h"
#include "store/maintenance.h"
#include "util/glib_ptr.h"
#include "util/unique_fd.h"

namespace indexer {

namespace {

// Chosen at a time; a pass asks for more while it still needs room.
constexpr guint CHUNK = 512;

// What happens to one recording touched by a plan. It is settled while the index is read and
// changed, so that carry_out() needs no further lookups to choose its events and directories.
struct RecordingOutcome {
  std::string group_id;
  std::optional<gint64> new_start_us;  // the first block changed
  bool gone = false;                   // stopped and without blocks: its directory goes
  std::string base_path;
};

// Each block's recording must have an entry in recordings, since carry_out() looks it up with
// at(), which throws when there is none. The order of blocks is the order of deletion.
struct Plan {
  std::vector<AgedBlock> blocks;
  std::map<std::string, RecordingOutcome> recordings;
  std::set<std::string> groups_gone;
};

// What became of the plan's files: by the plan's index, and by position
// in the removal order for the directory syncs.
struct FileOutcomes {
  explicit FileOutcomes (gsize blocks)
      : said (blocks, Removal::FAILED), results (blocks, Removal::FAILED), problems (blocks),
        unsynced (blocks)
  {
  }
  std::vector<Removal> said;          // what the removal of the block's files gave
  std::vector<Removal> results;       // the same, FAILED where its directory was not synced
  std::vector<std::string> problems;  // why a removal was refused or failed
  std::vector<std::string> unsynced;  // why the directory left there could not be synced
};

void
log_store_error (const indexer::Store &store, const char *what, GErrorPtr error)
{
  g_warning ("Volume '%s': retention %s failed: %s", store.volume_id ().c_str (), what,
             error->message);
}

guint64
add_saturated (guint64 a, guint64 b)
{
  return a > G_MAXUINT64 - b ? G_MAXUINT64 : a + b;
}

// A block younger than this is taken to have run this long when its rate
// is estimated: what a block writes first (its header, a key frame, a
// buffered burst) says nothing of its rate, and a block a few milliseconds
// old would otherwise project gigabytes and have retention delete far more
// than the card needs (or refuse the pass as deleting too much).
constexpr gint64 SHORTEST_RATE_SPAN_US = G_USEC_PER_SEC;

// The bytes the running blocks will still write before the next check, at
// the rate they wrote so far.
guint64
upcoming_bytes (const std::string &mount, const std::vector<AgedBlock> &running, gint64 now_us,
                guint interval_s)
{
  guint64 upcoming = 0;
  for (const AgedBlock &a : running) {
    std::optional<gint64> size = indexer::block_files_size (mount, a.base_path, a.block);
    if (!size.has_value () || now_us - a.block.start_us < 0)
      continue;
    const gint64 elapsed = std::max (now_us - a.block.start_us, SHORTEST_RATE_SPAN_US);
    const double bytes = (double) *size / (double) elapsed * interval_s * G_USEC_PER_SEC;
    upcoming = add_saturated (upcoming, bytes >= 1.8e19 ? G_MAXUINT64 : (guint64) bytes);
  }
  return upcoming;
}

// The index itself when it is on the volume (its log included): its room
// is the volume's like the blocks'.
guint64
index_bytes_on_volume (const indexer::Store &store, const std::string &mount)
{
  const std::string &db = store.path ();
  if (db.compare (0, mount.size () + 1, mount + "/") != 0)
    return 0;
  return indexer::database_bytes (db);
}

}  // namespace

class Retention::Pass {
public:
  Pass (Retention &r, indexer::Store &store, const std::string &mount)
      : r_ (r), store_ (store), mount_ (mount), largest_ (indexer::volume_capacity_bytes (mount))
  {
  }

  bool choose (gint64 now_us, Plan *plan, bool *refused);
  bool intend (Plan &plan);
  void carry_out (const Plan &plan, RetentionOutcome *out);

private:
  void remove_files (const Plan &plan, const std::vector<gsize> &order, gsize begin, gsize end,
                     FileOutcomes *files) const;
  bool how_much (indexer::Store::Maintenance &m, gint64 now_us, guint64 *need);
  void announce_blocks (const Plan &plan, const std::vector<Removal> &results,
                        RetentionOutcome *out);
  std::set<std::string> remove_recordings (const Plan &plan, const std::vector<Removal> &results,
                                           RetentionOutcome *out);
  void drop_pending (const Plan &plan, const std::vector<Removal> &results);
  guint64 counted_size (const AgedBlock &a);

  Retention &r_;
  indexer::Store &store_;
  const std::string &mount_;
  gint64 largest_;  // what the volume holds: no block's files take more
};

// A row whose size no file on the volume can have (written by an older
// service from a hostile event) is counted as nothing, and named once.
guint64
Retention::Pass::counted_size (const AgedBlock &a)
{
  const gint64 size = a.block.file_size;
  if (size >= 0 && (largest_ <= 0 || size <= largest_))
    return (guint64) size;
  const std::string key = store_.volume_id () + "/" + a.block.recording_id + "/" + a.block.id;
  if (r_.impossible_sizes_.insert (key).second)
    g_warning ("Volume '%s': block '%s' of recording '%s' is indexed with %" G_GINT64_FORMAT
               " bytes, which the volume cannot hold (%" G_GINT64_FORMAT "); retention counts "
               "it as 0",
               store_.volume_id ().c_str (), a.block.id.c_str (), a.block.recording_id.c_str (),
               size, largest_);
  return 0;
}

bool
Retention::Pass::how_much (indexer::Store::Maintenance &m, gint64 now_us, guint64 *need)
{
  const RetentionSettings &s = r_.config_.for_volume (store_.volume_id ());
  GError *error = nullptr;
  std::vector<AgedBlock> running;
  gint64 complete = 0, impossible = 0;
  if (!m.running_blocks (&running, &error)
      || !m.complete_bytes (largest_, &complete, &impossible, &error)) {
    log_store_error (store_, "space check", GErrorPtr (error));
    return false;
  }
  // Said when their number changes, not at every pass.
  gint64 &told = r_.impossible_counts_[store_.volume_id ()];
  if (impossible != told && impossible > 0)
    g_warning ("Volume '%s': %" G_GINT64_FORMAT " complete blocks are indexed with sizes the "
               "volume cannot hold (more than %" G_GINT64_FORMAT " bytes); retention does not "
               "count them",
               store_.volume_id ().c_str (), impossible, largest_);
  told = impossible;
  guint64 running_now = 0;
  for (const AgedBlock &a : running)
    running_now = add_saturated (
        running_now,
        (guint64) indexer::block_files_size (mount_, a.base_path, a.block).value_or (0));
  VolumeSpace space;
  std::string problem;
  const guint64 used = add_saturated (add_saturated ((guint64) complete, running_now),
                                      index_bytes_on_volume (store_, mount_));
  if (!volume_space (mount_, s, used, &space, &problem)) {
    g_warning ("Volume '%s': retention skipped: %s", store_.volume_id ().c_str (),
               problem.c_str ());
    return false;
  }
  guint64 floor = (guint64) ((double) space.total * s.min_free_percent / 100.0);
  guint64 upcoming = upcoming_bytes (mount_, running, now_us, r_.config_.check_interval_seconds);
  guint64 will_be_free = space.free > upcoming ? space.free - upcoming : 0;
  *need = floor > will_be_free ? floor - will_be_free : 0;
  return true;
}

bool
Retention::Pass::choose (gint64 now_us, Plan *plan, bool *refused)
{
  const RetentionSettings &s = r_.config_.for_volume (store_.volume_id ());
  indexer::Store::Maintenance m (store_);
  guint64 need = 0;
  if (!how_much (m, now_us, &need))
    return false;
  const gint64 cutoff =
      s.max_age_days > 0 ? now_us - (gint64) s.max_age_days * 86400 * G_USEC_PER_SEC : G_MININT64;
  // The usual check after a batch: room enough and no age limit.
  if (need == 0 && cutoff == G_MININT64)
    return true;
  GError *error = nullptr;
  gint64 recordings = 0, blocks = 0;
  if (!m.count_rows (&recordings, &blocks, &error)) {
    log_store_error (store_, "row count", GErrorPtr (error));
    return false;
  }
  guint64 freed = 0;
  std::vector<AgedBlock> batch;
  for (bool more = true; more;) {
    const indexer::Block *after = plan->blocks.empty () ? nullptr : &plan->blocks.back ().block;
    if (!m.oldest_complete_blocks_after (after, CHUNK, &batch, &error)) {
      log_store_error (store_, "block choice", GErrorPtr (error));
      return false;
    }
    more = batch.size () == CHUNK;
    for (const AgedBlock &a : batch) {
      if (freed >= need && a.block.stop_us.value_or (G_MAXINT64) >= cutoff) {
        more = false;
        break;
      }
      freed = add_saturated (freed, counted_size (a));
      plan->blocks.push_back (a);
    }
  }
  if (plan->blocks.empty ())
    return true;
  if ((gint64) plan->blocks.size () * 2 > recordings + blocks) {
    *refused = true;
    g_warning ("Volume '%s': retention would delete %zu of its %" G_GINT64_FORMAT
               " rows at once; nothing deleted (is the space budget or the mount right?)",
               store_.volume_id ().c_str (), plan->blocks.size (), recordings + blocks);
    plan->blocks.clear ();
  }
  return true;
}

bool
Retention::Pass::intend (Plan &plan)
{
  indexer::Store::Maintenance m (store_);
  GError *error = nullptr;
  std::map<std::string, gint64> old_first;
  for (const AgedBlock &a : plan.blocks) {
    if (!old_first.count (a.block.recording_id)) {
      std::optional<gint64> first;
      if (!m.first_block_start (a.block.recording_id, &first, &error)) {
        log_store_error (store_, "intent", GErrorPtr (error));
        return false;
      }
      old_first[a.block.recording_id] = first.value_or (a.block.start_us);
    }
  }
  // The plan is the oldest complete blocks up to its last, in their order.
  if (!m.intend_oldest_deletions (plan.blocks.back ().block, (gint64) plan.blocks.size (),
                                  &error)) {
    log_store_error (store_, "intent", GErrorPtr (error));
    return false;
  }
  for (const auto &[id, first_before] : old_first) {
    indexer::Recording rec;
    std::optional<gint64> first;
    if (!m.recording (id, &rec, &error) || !m.first_block_start (id, &first, &error)) {
      log_store_error (store_, "intent", GErrorPtr (error));
      return false;
    }
    RecordingOutcome &o = plan.recordings[id];
    o.group_id = rec.group_id;
    o.base_path = rec.base_path;
    if (!first.has_value () && rec.stop_us.has_value ()) {
      o.gone = true;
      gint64 members = 0;
      if (!m.batch ().remove_recording (id, &error)
          || (!rec.group_id.empty () && !m.group_member_count (rec.group_id, &members, &error))) {
        log_store_error (store_, "intent", GErrorPtr (error));
        return false;
      }
      if (!rec.group_id.empty () && members == 0)
        plan.groups_gone.insert (rec.group_id);
    } else if (first.has_value () && *first != first_before) {
      o.new_start_us = first;
      if (!m.set_recording_start (id, *first, &error)) {
        log_store_error (store_, "intent", GErrorPtr (error));
        return false;
      }
    }
  }
  if (!m.commit (&error)) {
    log_store_error (store_, "intent commit", GErrorPtr (error));
    return false;
  }
  return true;
}

namespace {

// The plan's blocks in the order their files are removed: grouped by
// recording directory and block directory (in the plan's order within
// each), so each directory is opened, checked and synced once however
// the recordings' blocks interleave in time. The plan's own order stays
// that of the events.
std::vector<gsize>
removal_order (const Plan &plan)
{
  std::vector<gsize> order (plan.blocks.size ());
  for (gsize i = 0; i < order.size (); i++)
    order[i] = i;
  std::stable_sort (order.begin (), order.end (), [&plan] (gsize x, gsize y) {
    const AgedBlock &a = plan.blocks[x], &b = plan.blocks[y];
    return std::tie (a.base_path, a.block.recording_id, a.block.hour_dir)
           < std::tie (b.base_path, b.block.recording_id, b.block.hour_dir);
  });
  return order;
}

// A recording the pass deletes whole, and what became of its directory.
struct GoneRecording {
  const std::string *id;
  const RecordingOutcome *o;
  Removal r = Removal::FAILED;
  std::string problem, kept;
};

bool
same_directory (int a, int b)
{
  struct stat sa, sb;
  return fstat (a, &sa) == 0 && fstat (b, &sb) == 0 && sa.st_dev == sb.st_dev
         && sa.st_ino == sb.st_ino;
}

// The directories of recordings of one hour directory, which is synced
// once after all of them (once per directory the walks found there: a
// tree changed under the pass may give more than one). Until it is, no
// removal that changed it is durable: a failed sync fails them all.
void
remove_recording_directories (const std::string &mount, const std::vector<GoneRecording *> &gone)
{
  std::vector<UniqueFd> hours;
  std::vector<GoneRecording *> changed;
  for (GoneRecording *g : gone) {
    UniqueFd hour;
    g->r =
        remove_recording_directory (mount, *g->id, g->o->base_path, &g->problem, &g->kept, &hour);
    if (g->r != Removal::DONE || !hour.valid ())
      continue;
    changed.push_back (g);
    if (std::none_of (hours.begin (), hours.end (), [&hour] (const UniqueFd &h) {
          return same_directory (h.get (), hour.get ());
        }))
      hours.push_back (std::move (hour));
  }
  for (const UniqueFd &hour : hours) {
    if (fsync (hour.get ()) == 0)
      continue;
    const int error_number = errno;
    for (GoneRecording *g : changed) {
      g->r = Removal::FAILED;
      g->problem =
          "cannot sync the directory of '" + g->o->base_path + "': " + g_strerror (error_number);
    }
    return;
  }
}

bool
same_recording_directory (const AgedBlock &a, const AgedBlock &b)
{
  return a.base_path == b.base_path && a.block.recording_id == b.block.recording_id;
}

}  // namespace

// The files first, then what is said about them: an event is sent only
// for what is gone from the volume, once the removal is durable (its
// directory synced). A pending row is dropped once its deletion is done
// or refused (the files are not shown to be this block's, or lie behind
// a link or another mount: the index no longer claims them, and the
// WARNING says what stayed); a deletion that failed keeps its row and is
// tried again when the volume next opens, never announced before.
void
Retention::Pass::carry_out (const Plan &plan, RetentionOutcome *out)
{
  const std::string &volume = store_.volume_id ();
  FileOutcomes files (plan.blocks.size ());
  const std::vector<gsize> order = removal_order (plan);
  std::vector<std::function<void ()>> jobs;
  for (gsize begin = 0, end; begin < order.size (); begin = end) {
    const AgedBlock &first = plan.blocks[order[begin]];
    for (end = begin + 1;
         end < order.size () && same_recording_directory (first, plan.blocks[order[end]]); end++)
      ;
    jobs.push_back ([this, &plan, &order, &files, begin, end] () {
      remove_files (plan, order, begin, end, &files);
    });
  }
  RemovalWorkers (r_.config_.removal_threads).run (jobs, [this] () { store_.between_slices (); });
  // Said in the order the files were removed, once all are done with.
  for (gsize k = 0; k < order.size (); k++) {
    const AgedBlock &a = plan.blocks[order[k]];
    const std::string &problem = files.problems[order[k]];
    if (files.said[order[k]] == Removal::REFUSED)
      g_warning ("Volume '%s': block '%s' of recording '%s' not deleted: %s; its files stay and "
                 "the index no longer lists it",
                 volume.c_str (), a.block.id.c_str (), a.block.recording_id.c_str (),
                 problem.c_str ());
    else if (files.said[order[k]] == Removal::FAILED)
      g_warning ("Volume '%s': block '%s' of recording '%s' not deleted, tried again when the "
                 "volume next opens: %s",
                 volume.c_str (), a.block.id.c_str (), a.block.recording_id.c_str (),
                 problem.c_str ());
    if (!files.unsynced[k].empty ())
      g_warning ("Volume '%s': %s; the deletions are tried again when the volume next opens",
                 volume.c_str (), files.unsynced[k].c_str ());
  }
  announce_blocks (plan, files.results, out);
  std::set<std::string> deleted = remove_recordings (plan, files.results, out);
  for (const std::string &group : plan.groups_gone) {
    bool all = true;
    for (const auto &[id, o] : plan.recordings)
      if (o.gone && o.group_id == group && deleted.count (id) == 0)
        all = false;
    if (!all)
      continue;
    g_info ("Volume '%s': deleted recording group '%s'", volume.c_str (), group.c_str ());
    r_.events_.group_deleted (group);
  }
  drop_pending (plan, files.results);
}

// The files of one recording directory's blocks, order[begin, end) (run
// by a worker: it writes only their slots of @files). Each block
// directory is synced once its blocks are done; one that could not be
// synced turns its removals back to FAILED: they are not known to be
// durable.
void
Retention::Pass::remove_files (const Plan &plan, const std::vector<gsize> &order, gsize begin,
                               gsize end, FileOutcomes *files) const
{
  const std::string &recording_id = plan.blocks[order[begin]].block.recording_id;
  auto o = plan.recordings.find (recording_id);
  std::set<std::string> removed_next;
  if (o != plan.recordings.end () && o->second.gone)
    removed_next.insert (recording_id);
  BlockRemover remover (mount_, std::move (removed_next));
  for (gsize k = begin; k < end; k++) {
    const AgedBlock &a = plan.blocks[order[k]];
    const gsize i = order[k];
    files->said[i] = files->results[i] = remover.remove (
        a.block.recording_id, a.base_path, a.block.hour_dir, a.block.id, &files->problems[i]);
    const bool last = k + 1 == end;
    if (!last && a.block.hour_dir == plan.blocks[order[k + 1]].block.hour_dir)
      continue;
    // The directory is done with: its removals are durable only once it
    // is synced.
    if (last ? remover.finish (&files->unsynced[k]) : remover.sync_directory (&files->unsynced[k]))
      continue;
    for (gsize j = k + 1; j-- > begin && a.block.hour_dir == plan.blocks[order[j]].block.hour_dir;)
      if (files->results[order[j]] == Removal::DONE)
        files->results[order[j]] = Removal::FAILED;
  }
}

void
Retention::Pass::announce_blocks (const Plan &plan, const std::vector<Removal> &results,
                                  RetentionOutcome *out)
{
  // The new start goes with the recording's last deleted block, and only
  // when none of its blocks is left pending.
  std::map<std::string, gsize> last_done;
  std::set<std::string> unfinished;
  for (gsize i = 0; i < plan.blocks.size (); i++) {
    const std::string &id = plan.blocks[i].block.recording_id;
    if (results[i] == Removal::DONE)
      last_done[id] = i;
    else if (results[i] == Removal::FAILED)
      unfinished.insert (id);
  }
  for (gsize i = 0; i < plan.blocks.size (); i++) {
    const AgedBlock &a = plan.blocks[i];
    if (results[i] != Removal::DONE) {
      out->failed += results[i] == Removal::FAILED ? 1 : 0;
      out->refused_blocks += results[i] == Removal::REFUSED ? 1 : 0;
      continue;
    }
    const std::string &id = a.block.recording_id;
    const RecordingOutcome &o = plan.recordings.at (id);
    const bool last = last_done[id] == i && unfinished.count (id) == 0;
    g_info ("Volume '%s': deleted block '%s' of recording '%s'", store_.volume_id ().c_str (),
            a.block.id.c_str (), id.c_str ());
    r_.events_.block_deleted (id, a.block.id, last ? o.new_start_us : std::nullopt);
    out->deleted_blocks++;
  }
}

// The directories of the recordings that lost their last block, removed
// a few at once (each removal syncs its directory and the one above it);
// what became of them is said afterwards, in the recordings' order. A
// recording with a block whose files stay (pending, or refused) keeps
// its directory and the metafile that shows whose they are: it is not
// deleted, and no event says it was.
std::set<std::string>
Retention::Pass::remove_recordings (const Plan &plan, const std::vector<Removal> &results,
                                    RetentionOutcome *out)
{
  const std::string &volume = store_.volume_id ();
  std::map<std::string, guint> staying;
  std::set<std::string> deleted;
  for (gsize i = 0; i < plan.blocks.size (); i++)
    if (results[i] != Removal::DONE)
      staying[plan.blocks[i].block.recording_id]++;
  std::vector<GoneRecording> gone;
  for (const auto &[id, o] : plan.recordings) {
    if (!o.gone)
      continue;
    if (staying.count (id) != 0) {
      g_warning ("Volume '%s': recording '%s' not deleted: %u of its blocks stay on the volume; "
                 "it is no longer indexed",
                 volume.c_str (), id.c_str (), staying[id]);
      continue;
    }
    gone.push_back ({ &id, &o });
  }
  // One job per hour directory: its recordings one after the other, the
  // hour directory synced once for all of them.
  std::map<std::string, std::vector<GoneRecording *>> by_hour;
  for (GoneRecording &g : gone)
    by_hour[g.o->base_path.substr (0, g.o->base_path.rfind ('/'))].push_back (&g);
  std::vector<std::function<void ()>> jobs;
  for (const auto &hour : by_hour) {
    const std::vector<GoneRecording *> &members = hour.second;
    jobs.push_back ([this, &members] () { remove_recording_directories (mount_, members); });
  }
  RemovalWorkers (r_.config_.removal_threads).run (jobs, [this] () { store_.between_slices (); });
  for (const GoneRecording &g : gone) {
    const std::string &id = *g.id;
    if (g.r != Removal::DONE) {
      g_warning ("Volume '%s': recording '%s' not deleted: %s; it is no longer indexed",
                 volume.c_str (), id.c_str (), g.problem.c_str ());
      continue;
    }
    if (!g.kept.empty ())
      g_info ("Volume '%s': directory of recording '%s' kept: %s", volume.c_str (), id.c_str (),
              g.kept.c_str ());
    g_info ("Volume '%s': deleted recording '%s'", volume.c_str (), id.c_str ());
    r_.events_.recording_deleted (id);
    deleted.insert (id);
    out->deleted_recordings++;
  }
  return deleted;
}

void
Retention::Pass::drop_pending (const Plan &plan, const std::vector<Removal> &results)
{
  indexer::Store::Maintenance m (store_);
  GError *error = nullptr;
  for (gsize i = 0; i < plan.blocks.size () && error == nullptr; i++)
    if (results[i] != Removal::FAILED)
      m.drop_pending (plan.blocks[i].block.recording_id, plan.blocks[i].block.id, &error);
  if (error == nullptr)
    m.commit (&error);
  if (error != nullptr)
    log_store_error (store_, "pending row removal", GErrorPtr (error));
}

Retention::Retention (RetentionConfig config) : config_ (std::move (config)) {}

RetentionOutcome
Retention::check (indexer::Store &store, const std::string &mount_path, gint64 now_us)
{
  RetentionOutcome out;
  Pass pass (*this, store, mount_path);
  Plan plan;
  if (!pass.choose (now_us, &plan, &out.refused) || plan.blocks.empty ()) {
    keep_reserve (store);
    return out;
  }
  give_up_reserve_if_short (store);
  if (!pass.intend (plan)) {
    keep_reserve (store);
    return out;
  }
  pass.carry_out (plan, &out);
  g_info ("Volume '%s': retention deleted %u blocks and %u recordings%s",
          store.volume_id ().c_str (), out.deleted_blocks, out.deleted_recordings,
          out.failed + out.refused_blocks > 0 ? " (some files could not be removed)" : "");
  keep_reserve (store);
  return out;
}

namespace {

std::string
database_directory (const indexer::Store &store)
{
  GCharPtr dir (g_path_get_dirname (store.path ().c_str ()));
  return dir.get ();
}

}  // namespace

void
Retention::give_up_reserve_if_short (indexer::Store &store)
{
  SpaceReserve reserve (database_directory (store));
  std::string problem;
  if (reserve.give_up_if_short (&problem))
    g_info ("Volume '%s': its database's file system is full; the space reserve is given up "
            "for the deletions' commit",
            store.volume_id ().c_str ());
  else if (!problem.empty ())
    g_warning ("Volume '%s': %s", store.volume_id ().c_str (), problem.c_str ());
}

// Said when it changes, not at every pass: a card that stays full keeps
// the reserve out until its deletions made room.
void
Retention::keep_reserve (indexer::Store &store)
{
  SpaceReserve reserve (database_directory (store));
  std::string problem;
  const bool taken = reserve.take (&problem);
  std::string &told = reserve_problems_[store.volume_id ()];
  if (!taken && told != problem)
    g_info ("Volume '%s': %s; taken again at a later pass", store.volume_id ().c_str (),
            problem.c_str ());
  told = taken ? "" : problem;
}

void
Retention::finish_pending (indexer::Store &store, const std::string &mount_path)
{
  std::vector<PendingDeletion> pending;
  std::vector<bool> recording_gone;
  {
    indexer::Store::Maintenance m (store);
    GError *error = nullptr;
    if (!m.pending_deletions (&pending, &error)) {
      log_store_error (store, "pending deletions", GErrorPtr (error));
      return;
    }
    for (const PendingDeletion &p : pending) {
      indexer::Recording rec;
      GError *raw = nullptr;
      bool known = m.recording (p.recording_id, &rec, &raw);
      GErrorPtr not_read (raw);
      recording_gone.push_back (!known);
    }
  }
  if (pending.empty ()) {
    keep_reserve (store);
    return;
  }
  Plan plan;
  for (gsize i = 0; i < pending.size (); i++) {
    const PendingDeletion &p = pending[i];
    AgedBlock a;
    a.block.id = p.block_id;
    a.block.recording_id = p.recording_id;
    a.block.hour_dir = p.hour_dir;
    a.base_path = p.base_path;
    plan.blocks.push_back (a);
    RecordingOutcome &o = plan.recordings[p.recording_id];
    o.base_path = p.base_path;
    o.gone = recording_gone[i];
  }
  g_info ("Volume '%s': finishing %zu deletions left pending", store.volume_id ().c_str (),
          pending.size ());
  RetentionOutcome out;
  Pass (*this, store, mount_path).carry_out (plan, &out);
  keep_reserve (store);
}

bool
Retention::remove_recording (indexer::Store &store, const std::string &mount_path,
                             const std::string &recording_id, GError **error)
{
  Plan plan;
  {
    indexer::Store::Maintenance m (store);
    indexer::Recording rec;
    std::vector<indexer::Block> blocks;
    if (!m.recording (recording_id, &rec, error) || !m.blocks_of (recording_id, &blocks, error))
      return false;
    RecordingOutcome &o = plan.recordings[recording_id];
    o.base_path = rec.base_path;
    o.gone = true;
    for (const indexer::Block &b : blocks) {
      AgedBlock a;
      a.block = b;
      a.base_path = rec.base_path;
      if (!m.intend_deletion (a, error))
        return false;
      plan.blocks.push_back (a);
    }
    gint64 members = 1;
    if (!m.batch ().remove_recording (recording_id, error)
        || (!rec.group_id.empty () && !m.group_member_count (rec.group_id, &members, error)))
      return false;
    if (!rec.group_id.empty () && members == 0)
      plan.groups_gone.insert (rec.group_id);
    give_up_reserve_if_short (store);
    if (!m.commit (error))
      return false;
  }
  RetentionOutcome out;
  Pass (*this, store, mount_path).carry_out (plan, &out);
  keep_reserve (store);
  return true;
}

}  // namespace indexer
