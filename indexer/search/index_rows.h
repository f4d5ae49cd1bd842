/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The rows a search reads from one volume's snapshot, by column names of
// the store's schema: recordings in id order, a recording's streams, its
// first and last block, whether a block of it runs or its deletion is
// pending, and its blocks a page at a time (keyset: never more than a
// page of them in memory).
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/read_snapshot.h"
#include "store/records.h"
#include "store/statement.h"

namespace indexer {

struct BlockSpan {
  gint64 start_us = 0;
  std::optional<gint64> stop_us;  // nullopt: still being recorded
};

// Where a page of blocks continues: after the start it holds, in the
// direction of the walk; "first" for the first page, which includes it.
struct BlockKey {
  gint64 start_us = 0;
  bool first = true;
};

class IndexRows {
public:
  explicit IndexRows (std::unique_ptr<ReadSnapshot> snapshot);
  IndexRows (const IndexRows &) = delete;
  IndexRows &operator= (const IndexRows &) = delete;

  const std::string &volume_id () const { return snapshot_->volume_id (); }
  const std::string &path () const { return snapshot_->path (); }

  // Each returns false with @error (STORE_ERROR_FAILED) when SQLite fails.
  // Recordings with an id after @after_id, in id order, at most @limit.
  bool recordings_after (const std::string &after_id, guint limit, std::vector<Recording> *out,
                         GError **error);
  // false with STORE_ERROR_NOT_FOUND when the volume has no such recording.
  bool recording (const std::string &id, Recording *out, GError **error);
  // Video first, then audio.
  bool streams (const std::string &recording_id, std::vector<Stream> *out, GError **error);
  // The stream kinds of every recording on the volume, video first.
  bool stream_kinds (std::map<std::string, std::vector<std::string>> *out, GError **error);
  // The first block by start and the last (its stop: nullopt while it
  // runs); both nullopt for a recording without blocks.
  bool block_span (const std::string &recording_id, std::optional<BlockSpan> *first,
                   std::optional<BlockSpan> *last, GError **error);
  bool has_running_block (const std::string &recording_id, bool *out, GError **error);
  bool has_pending_deletion (const std::string &recording_id, bool *out, GError **error);
  // Whether a block holds @at_us (start <= at < stop, or running since
  // before it). @longest_us bounds how far before @at_us a finished
  // block that holds it can start.
  bool data_present_at (const std::string &recording_id, gint64 at_us, gint64 longest_us, bool *out,
                        GError **error);
  // The next page of blocks from @key: forward in start order, or
  // backward in the reverse order; *at_end when no block comes after it.
  // A page holds about @limit blocks and never ends inside a group of
  // blocks with the same start. @key moves to the last start returned.
  bool blocks_page (const std::string &recording_id, bool forward, BlockKey *key, guint limit,
                    std::vector<BlockSpan> *out, bool *at_end, GError **error);

private:
  bool fail (Statement &s, const char *what, GError **error);

  std::unique_ptr<ReadSnapshot> snapshot_;  // and the statements prepared on it
};

}  // namespace indexer
