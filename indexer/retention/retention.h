/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Frees a volume's space by deleting its oldest complete blocks, and
// deletes blocks past their age limit. Every deletion goes through an
// intent record: one transaction moves the blocks' rows to the pending
// deletions (so no row ever claims a file that is going); then the files
// are unlinked and their directories synced, the deletion events sent
// for what is gone, and the pending rows dropped. Pending rows a crash left are
// finished when the volume opens again. A block still being recorded is
// never deleted, and a pass that would remove more than half of the
// volume's rows refuses (a wrong budget or mount must not wipe a card).
//
// Threads: runs on the thread that owns the databases; a pass's file
// removals and directory syncs run on a few threads of its own
// (RemovalWorkers), one recording directory each, while that thread
// waits for them and serves other volumes.
#pragma once

#include <glib.h>

#include <map>
#include <set>
#include <string>

#include "retention/deletion_events.h"
#include "retention/retention_settings.h"
#include "store/store.h"

namespace indexer {

struct RetentionOutcome {
  guint deleted_blocks = 0;
  guint deleted_recordings = 0;
  guint failed = 0;          // files that could not be removed: their pending rows stay
  guint refused_blocks = 0;  // files not shown to be the block's: they stay, unindexed
  bool refused = false;      // the half-of-rows guard held the pass back
};

class Retention {
public:
  explicit Retention (RetentionConfig config);

  const RetentionConfig &config () const { return config_; }
  // New settings (the configuration was reloaded): the next check uses them.
  void set_config (const RetentionConfig &config) { config_ = config; }

  // Deletions a crash or a failed unlink left half done.
  void finish_pending (indexer::Store &store, const std::string &mount_path);
  // One check: deletes what the space floor and the age limit ask for.
  RetentionOutcome check (indexer::Store &store, const std::string &mount_path, gint64 now_us);
  // "RemoveRecording": the recording's blocks and directory go, then
  // "DeletedRecording" is sent. FALSE with @error (NOT_FOUND) when the
  // recording is not indexed.
  bool remove_recording (indexer::Store &store, const std::string &mount_path,
                         const std::string &recording_id, GError **error);

private:
  class Pass;
  void give_up_reserve_if_short (indexer::Store &store);
  void keep_reserve (indexer::Store &store);
  RetentionConfig config_;
  DeletionEvents events_;
  std::set<std::string> impossible_sizes_;               // "volume/recording/block" already named
  std::map<std::string, gint64> impossible_counts_;      // by volume, as last said
  std::map<std::string, std::string> reserve_problems_;  // by volume, as last said
};

}  // namespace indexer
