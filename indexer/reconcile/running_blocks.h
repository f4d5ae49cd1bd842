/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Blocks the index has as running, and recordings it has without a stop,
// judged from the volume: a producer that was killed sends nothing more,
// so the files alone tell a block it will never finish from one it is
// still writing.
//
// A block whose metafile says Complete is finished from it. A block still
// marked Recording is left running while its recording has had an event
// since (its producer is alive) or while its files changed within the
// longest block a producer may write; only one untouched for longer than
// that is finished from its files and marked repaired. A recording whose
// producer is gone (no event for longer than the longest block, no block
// running, nothing of it written for longer than the longest block) is
// given the stop time of its last block in the index: nothing is written
// on the volume, whose metafiles are the library's.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/maintenance.h"
#include "store/store.h"

namespace indexer {

enum class RunningBlockFate {
  FINISHED,   // its metafile says Complete: finished from it
  RUNNING,    // its producer may still be writing it: left alone
  ABANDONED,  // no producer will finish it: finished from its files, repaired
};

struct RunningBlockFacts {
  bool metafile_complete = false;  // its metafile says Complete, with a stop
  bool recording_active = false;   // its recording had an event the service counts as live
  // When its media file or metafile last changed (the newer), nullopt
  // when neither is there.
  std::optional<gint64> last_change_us;
  gint64 start_us = 0;
};

RunningBlockFate running_block_fate (const RunningBlockFacts &facts, gint64 now_us,
                                     gint64 longest_block_us);

// A block's two files at "<mount>/<stem>.mkv" and ".xml", links not
// followed (the directories above are the caller's to trust).
struct BlockFileStatus {
  bool has_media = false;
  gint64 media_mtime_us = 0;
  // The newer modification time of the two; nullopt when neither is a
  // regular file.
  std::optional<gint64> last_change_us;
  // The space both take, as the library measures a block (allocated
  // 512-byte units, else the length; 0 unless both are there and neither
  // is empty).
  guint64 size = 0;
};
BlockFileStatus block_file_status (const std::string &mount_path, const std::string &stem);

// The stop of a block finished from its files: when its media file was
// last written, within [start, start + longest block].
gint64 repaired_stop_us (gint64 start_us, const BlockFileStatus &files, gint64 longest_block_us);

// Carries out @fate for the running row @row: finished at @metafile_stop
// (the metafile's), or repaired from @files; counted in @completed or
// @repaired. FALSE with @error when the index refused the write.
bool settle_running_block (indexer::Store::Maintenance &m, const indexer::Store &store,
                           const indexer::Block &row, RunningBlockFate fate,
                           std::optional<gint64> metafile_stop, const BlockFileStatus &files,
                           guint *completed, guint *repaired, GError **error);

// Whether the recording had an event recently enough that its producer
// counts as alive.
using RecordingActive = std::function<bool (const std::string &recording_id)>;

struct SettleSummary {
  guint completed = 0;  // running rows whose metafile says they finished
  guint repaired = 0;   // running rows finished from their files
  guint ended = 0;      // recordings given the stop of their last block
  // Ended recordings with no block left: nothing of them remains for
  // retention to delete with a last block, so the caller removes them.
  std::vector<std::string> ended_without_blocks;
};

// One pass over the volume's running blocks and unstopped recordings, in
// one transaction. FALSE with @error when the index could not be read or
// written.
bool settle_abandoned (indexer::Store &store, const std::string &mount_path,
                       const RecordingActive &active, gint64 now_us, SettleSummary *summary,
                       GError **error);

}  // namespace indexer
