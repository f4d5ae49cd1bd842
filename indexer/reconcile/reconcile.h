/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Brings a volume's index in line with its files. The metafiles are the
// truth and the index is derived from them: what the files describe and
// the index lacks is added, rows whose metafile and media are both gone
// are removed, and a block the index has as running is judged from its
// files (running_blocks.h): completed from a metafile that says Complete,
// left to a producer that may still write it, and finished from its files
// and marked repaired only when nothing has written it for longer than
// the longest block.
// No metafile or media file is ever written or deleted here; the only
// files removed are the temporary files killed metafile writes left
// (stale_temporaries.h).
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "store/store.h"

namespace indexer {

struct ReconcileSummary {
  guint added = 0;  // recording and block rows
  guint removed = 0;
  guint repaired = 0;             // running blocks finished from their files
  guint completed = 0;            // running rows whose metafile says they finished
  guint unreadable = 0;           // metafiles refused and places the walk could not read or follow
  guint temporaries_removed = 0;  // stale temporary files of killed metafile writes
  bool removal_refused = false;   // the half-of-rows guard held the removals back
};

// Whether events of the recording arrived since the service started:
// such a recording has a live producer, whose events finish its blocks
// (a block whose metafile says Complete is completed all the same: the
// event that said so may have been lost).
using SeenSinceStart = std::function<bool (const std::string &recording_id)>;

// The one-line summary, also logged at INFO by reconcile_volume().
std::string reconcile_summary_text (const std::string &volume_id, const ReconcileSummary &s);

// FALSE with @error when the volume could not be walked at all or the
// index could not be written; a bad file is reported and skipped.
bool reconcile_volume (indexer::Store &store, const std::string &mount_path,
                       const SeenSinceStart &seen, ReconcileSummary *summary, GError **error);

// "--rebuild": the volume's rows are made again from its metafiles alone,
// in one transaction (stream rows kept for the recordings that come
// back). A rebuild that would keep fewer than half of the rows there were
// is rolled back and logged, like a reconcile's removals.
bool rebuild_volume (indexer::Store &store, const std::string &mount_path,
                     const SeenSinceStart &seen, ReconcileSummary *summary, GError **error);

}  // namespace indexer
