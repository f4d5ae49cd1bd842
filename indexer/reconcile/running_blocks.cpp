// SPDX-License-Identifier: LGPL-2.1-or-later
#include "reconcile/running_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "metafile_parser.h"
#include "metafile_read.h"
#include "store/maintenance.h"
#include "util/path_safety.h"
#include "volume_inventory.h"

namespace indexer {

namespace {

// Settles blocks and recordings that the index still holds as running although their producer may
// be gone. Facts read from the metafile and the file times go to running_block_fate(), which only
// decides, and settle_running_block() writes the decision; the reconcile pass uses the same steps.
// settle_abandoned() runs them over a whole volume in one maintenance transaction, blocks first
// and recordings second, because the block pass notes which recordings must stay open.
gint64
mtime_us (const struct stat &st)
{
  return (gint64) st.st_mtim.tv_sec * G_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000;
}

// A symbolic link in the last component is examined itself and is not a regular file, so it counts
// as missing. On false, the contents of st must not be used.
bool
regular_file (const std::string &path, struct stat *st)
{
  return fstatat (AT_FDCWD, path.c_str (), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (st->st_mode);
}

// "<recording dir>/<block dir>/<block id>", or "" when the row's names
// would leave the volume.
std::string
stem_of (const AgedBlock &a)
{
  if (!path_is_safe_relative (a.base_path.c_str ())
      || !path_is_single_component (a.block.hour_dir.c_str ())
      || !path_is_single_component (a.block.id.c_str ()))
    return "";
  return a.base_path + "/" + a.block.hour_dir + "/" + a.block.id;
}

// The block's metafile when it says the block is complete and names the
// block and its recording as the row does.
std::optional<BlockMetafile>
complete_metafile (const std::string &mount, const std::string &stem, const Block &row)
{
  std::string text;
  struct stat st;
  int error_number = 0;
  const std::string path = mount + "/" + stem + METAFILE_EXTENSION;
  // A metafile that can't be read is treated like one that is not complete: the block is then
  // judged by its file times, and the pass goes on.
  if (!metafile_read_at (AT_FDCWD, path.c_str (), &text, &st, &error_number))
    return std::nullopt;
  BlockMetafile meta;
  ParseFailure failure;
  if (!block_metafile_parse (text.data (), text.size (), &meta, &failure)
      || meta.status != BlockStatus::COMPLETE || !meta.stop.known () || meta.block_id != row.id
      || meta.recording_id != row.recording_id)
    return std::nullopt;
  return meta;
}

// Holds the state of one settle_abandoned() run. The mount path, the callback and the summary are
// kept by reference, so they must outlive the object.
class Settle {
public:
  Settle (indexer::Store &store, indexer::Store::Maintenance &m, const std::string &mount,
          const RecordingActive &active, gint64 now_us, SettleSummary &summary)
      : store_ (store), m_ (m), mount_ (mount), active_ (active), now_us_ (now_us),
        summary_ (summary)
  {
  }

  bool blocks (GError **error);
  bool recordings (GError **error);

private:
  bool active (const std::string &id) const { return active_ && active_ (id); }
  bool judge_block (const AgedBlock &a, GError **error);
  bool end_recording (const std::string &id, GError **error);

  indexer::Store &store_;
  indexer::Store::Maintenance &m_;
  const std::string &mount_;
  const RecordingActive &active_;
  gint64 now_us_;
  SettleSummary &summary_;
  // Filled by blocks() and read by recordings(); calling them the other way round would end
  // recordings whose blocks still run.
  std::set<std::string> still_running_;  // recordings with a block left running
};

bool
Settle::judge_block (const AgedBlock &a, GError **error)
{
  const Block &row = a.block;
  const std::string stem = stem_of (a);
  // With no usable path the files can't be judged, so the row stays as it is and its recording is
  // held open too. This is not an error, and the other blocks are still settled.
  if (stem.empty ()) {
    still_running_.insert (row.recording_id);
    return true;
  }
  std::optional<BlockMetafile> meta = complete_metafile (mount_, stem, row);
  const BlockFileStatus files = block_file_status (mount_, stem);
  RunningBlockFacts facts;
  facts.metafile_complete = meta.has_value ();
  facts.recording_active = active (row.recording_id);
  facts.last_change_us = files.last_change_us;
  facts.start_us = row.start_us;
  const RunningBlockFate fate = running_block_fate (facts, now_us_, store_.longest_block_us ());
  if (fate == RunningBlockFate::RUNNING)
    still_running_.insert (row.recording_id);
  return settle_running_block (m_, store_, row, fate,
                               meta.has_value () ? meta->stop.us : std::nullopt, files,
                               &summary_.completed, &summary_.repaired, error);
}

bool
Settle::blocks (GError **error)
{
  std::vector<AgedBlock> running;
  if (!m_.running_blocks (&running, error))
    return false;
  for (const AgedBlock &a : running)
    if (!judge_block (a, error))
      return false;
  return true;
}

bool
Settle::end_recording (const std::string &id, GError **error)
{
  indexer::Recording rec;
  std::vector<Block> blocks;
  if (!m_.recording (id, &rec, error) || !m_.blocks_of (id, &blocks, error))
    return false;
  // Nothing of it written within the longest block: its last block's files
  // (the newest a producer would touch) and its own metafile.
  std::optional<gint64> last_change;
  const Block *last = nullptr;
  // The strict comparison keeps the first of several blocks that share the latest start.
  for (const Block &b : blocks)
    if (last == nullptr || b.start_us > last->start_us)
      last = &b;
  if (last != nullptr) {
    AgedBlock a;
    a.block = *last;
    a.base_path = rec.base_path;
    const std::string stem = stem_of (a);
    // The recording stays open when its last block's path can't be used, since its last sign of
    // life is unknown.
    if (stem.empty ())
      return true;
    last_change = block_file_status (mount_, stem).last_change_us;
  }
  struct stat st;
  // The G_MININT64 fallback lets the time of recording.xml win when the last block has no files.
  // An unsafe base path only skips this file.
  if (path_is_safe_relative (rec.base_path.c_str ())
      && regular_file (mount_ + "/" + rec.base_path + "/recording.xml", &st))
    last_change = std::max (last_change.value_or (G_MININT64), mtime_us (st));
  // A change exactly as old as the longest block still keeps the recording open. With no file
  // found at all there is no time to compare, and the recording is ended.
  if (last_change.has_value () && now_us_ - *last_change <= store_.longest_block_us ())
    return true;

  // The stop is the latest end among the blocks, never before the recording's own start; a block
  // without a stop counts by its start. With a start of 100 and blocks stopping at 160 and 220 it
  // is 220, and without blocks it is 100.
  gint64 stop = rec.start_us;
  for (const Block &b : blocks)
    stop = std::max (stop, b.stop_us.value_or (b.start_us));
  if (!m_.batch ().set_recording_stop (id, stop, error))
    return false;
  summary_.ended++;
  if (blocks.empty ())
    summary_.ended_without_blocks.push_back (id);
  g_info ("Volume '%s': recording '%s' has no producer any more; it ends with its last "
          "block (%zu left)",
          store_.volume_id ().c_str (), id.c_str (), blocks.size ());
  return true;
}

bool
Settle::recordings (GError **error)
{
  std::vector<std::string> open;
  if (!m_.unstopped_recording_ids (&open, error))
    return false;
  for (const std::string &id : open) {
    if (still_running_.count (id) != 0 || active (id))
      continue;
    if (!end_recording (id, error))
      return false;
  }
  return true;
}

}  // namespace

// The order of the tests matters: a complete metafile wins over a live producer, and a live
// producer wins over the age of the files. With a longest block of 60 s, a last change 60 s ago is
// still RUNNING and one 61 s ago is ABANDONED.
RunningBlockFate
running_block_fate (const RunningBlockFacts &facts, gint64 now_us, gint64 longest_block_us)
{
  if (facts.metafile_complete)
    return RunningBlockFate::FINISHED;
  if (facts.recording_active)
    return RunningBlockFate::RUNNING;
  // The producer writes the media file as it records: a file untouched
  // for longer than any block lasts has no writer. Without files, the
  // block's start stands for its last sign of life.
  const gint64 last = facts.last_change_us.value_or (facts.start_us);
  return now_us - last > longest_block_us ? RunningBlockFate::ABANDONED : RunningBlockFate::RUNNING;
}

BlockFileStatus
block_file_status (const std::string &mount_path, const std::string &stem)
{
  BlockFileStatus out;
  const std::string path = mount_path + "/" + stem;
  struct stat media, meta;
  const bool has_meta = regular_file (path + METAFILE_EXTENSION, &meta);
  if (has_meta)
    out.last_change_us = mtime_us (meta);
  // Without a media file the status carries at most the metafile's time; the size is left at its
  // default.
  if (!regular_file (path + MEDIA_EXTENSION, &media))
    return out;
  out.has_media = true;
  out.media_mtime_us = mtime_us (media);
  out.last_change_us = std::max (out.last_change_us.value_or (G_MININT64), out.media_mtime_us);
  // Allocated units are preferred, so 8 units give 4096 bytes whatever the file's length. The
  // length is used only when no unit is reported: 0 units and a length of 300 give 300.
  auto taken = [] (const struct stat &st) {
    return st.st_blocks != 0 ? (guint64) st.st_blocks * 512 : (guint64) st.st_size;
  };
  if (has_meta && taken (media) != 0 && taken (meta) != 0)
    out.size = taken (media) + taken (meta);
  return out;
}

gint64
repaired_stop_us (gint64 start_us, const BlockFileStatus &files, gint64 longest_block_us)
{
  // The media file was last written when the producer stopped writing.
  gint64 stop = files.has_media ? files.media_mtime_us : start_us;
  // Keeps the stop within one longest block of the start, whatever the file's time says. With a
  // start of 1000 and a longest block of 600, a media time of 1400 is kept, 2500 becomes 1600 and
  // 900 becomes 1000. Without media the block gets zero length.
  return CLAMP (stop, start_us, start_us + longest_block_us);
}

bool
settle_running_block (indexer::Store::Maintenance &m, const indexer::Store &store, const Block &row,
                      RunningBlockFate fate, std::optional<gint64> metafile_stop,
                      const BlockFileStatus &files, guint *completed, guint *repaired,
                      GError **error)
{
  switch (fate) {
  case RunningBlockFate::RUNNING:
    return true;
  case RunningBlockFate::FINISHED:
    // The stop is dereferenced unchecked, so a caller passing FINISHED must also pass
    // metafile_stop. Both callers derive the two from the same test of the metafile.
    if (!m.batch ().finish_block (row.recording_id, row.id, *metafile_stop, (gint64) files.size,
                                  error))
      return false;
    (*completed)++;
    g_info ("Volume '%s': block '%s' of recording '%s' finished from its metafile",
            store.volume_id ().c_str (), row.id.c_str (), row.recording_id.c_str ());
    return true;
  case RunningBlockFate::ABANDONED:
    // No metafile gives a stop here, so it is estimated from the media file's time. The counter
    // goes up only after the write succeeded.
    if (!m.repair_block (row.recording_id, row.id,
                         repaired_stop_us (row.start_us, files, store.longest_block_us ()),
                         (gint64) files.size, error))
      return false;
    (*repaired)++;
    g_info ("Volume '%s': block '%s' of recording '%s' was left running; finished from its "
            "files and marked repaired",
            store.volume_id ().c_str (), row.id.c_str (), row.recording_id.c_str ());
    return true;
  }
  return true;
}

bool
settle_abandoned (indexer::Store &store, const std::string &mount_path,
                  const RecordingActive &active, gint64 now_us, SettleSummary *summary,
                  GError **error)
{
  *summary = SettleSummary ();
  indexer::Store::Maintenance m (store);
  Settle settle (store, m, mount_path, active, now_us, *summary);
  // The chain stops at the first failure, before the commit. The summary is then cleared as well,
  // so the caller sees no counts for changes that were not committed.
  if (!settle.blocks (error) || !settle.recordings (error) || !m.commit (error)) {
    g_prefix_error (error, "volume '%s': ", store.volume_id ().c_str ());
    *summary = SettleSummary ();
    return false;
  }
  return true;
}

}  // namespace indexer
