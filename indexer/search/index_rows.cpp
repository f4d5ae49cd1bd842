// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/index_rows.h"

#include "store/store_error.h"

namespace indexer {

namespace {

// The order is a contract with read_recording, which reads by position: id is 0 and stop_us is 8.
// Add or move a column in both places.
constexpr const char *RECORDING_COLUMNS =
    "id, group_id, base_path, source, trigger_name, trigger_trigger, trigger_type, "
    "start_us, stop_us";

// Expects a row selected with RECORDING_COLUMNS. The volume is not a column, so the caller passes
// it in.
void
read_recording (const Statement &s, const std::string &volume_id, Recording *r)
{
  r->id = s.string (0);
  r->volume_id = volume_id;
  r->group_id = s.string (1);
  r->base_path = s.string (2);
  r->source = s.string (3);
  r->trigger_name = s.string (4);
  r->trigger_trigger = s.string (5);
  r->trigger_type = s.string (6);
  r->start_us = s.int64 (7);
  // Optional, so that a NULL stop stays distinct from a stop at time 0.
  r->stop_us = s.optional_int64 (8);
}

// Expects start_us and stop_us as the first two columns. A NULL stop becomes nullopt, which marks
// a block still running, as has_running_block also reads it.
BlockSpan
read_block (const Statement &s)
{
  return BlockSpan{ s.int64 (0), s.optional_int64 (1) };
}

}  // namespace

IndexRows::IndexRows (std::unique_ptr<ReadSnapshot> snapshot) : snapshot_ (std::move (snapshot)) {}

// Returns false every time, so callers can end with "!s.failed () || fail (...)". That expression
// is evaluated before the caller's StatementScope is destroyed, while the statement's error
// message is still there to read.
bool
IndexRows::fail (Statement &s, const char *what, GError **error)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "index of volume '%s': %s failed - %s", volume_id ().c_str (), what,
               s.error_message ());
  return false;
}

// Pages by id: pass the last id received to get the next page. With ids a, b, c and a limit of 2,
// the call after b gives only c; fewer rows than the limit means the list has ended.
bool
IndexRows::recordings_after (const std::string &after_id, guint limit, std::vector<Recording> *out,
                             GError **error)
{
  static const std::string sql = std::string ("SELECT ") + RECORDING_COLUMNS
                                 + " FROM recordings WHERE id > ?1 ORDER BY id LIMIT ?2";
  Statement &s = snapshot_->statement (sql.c_str ());
  StatementScope scope (s);
  s.bind (1, after_id).bind (2, (gint64) limit);
  out->clear ();
  while (s.step ()) {
    out->emplace_back ();
    read_recording (s, volume_id (), &out->back ());
  }
  // step() gives false both at the end of the rows and on an error, so only failed() tells a full
  // list from one cut short. After a failure the output may hold some rows and must not be used.
  return !s.failed () || fail (s, "listing recordings", error);
}

bool
IndexRows::recording (const std::string &id, Recording *out, GError **error)
{
  static const std::string sql =
      std::string ("SELECT ") + RECORDING_COLUMNS + " FROM recordings WHERE id = ?1";
  Statement &s = snapshot_->statement (sql.c_str ());
  StatementScope scope (s);
  s.bind (1, id);
  if (s.step ()) {
    read_recording (s, volume_id (), out);
    return true;
  }
  // Has to come before the not-found error, or a failed read would be reported as a missing
  // recording.
  if (s.failed ())
    return fail (s, "reading a recording", error);
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
               "recording '%s' is not in the index of volume '%s'", id.c_str (),
               volume_id ().c_str ());
  return false;
}

bool
IndexRows::streams (const std::string &recording_id, std::vector<Stream> *out, GError **error)
{
  // Descending order puts "video" before "audio", the track order the event search promises.
  Statement &s = snapshot_->statement ("SELECT kind, encoding, properties FROM streams "
                                       "WHERE recording_id = ?1 ORDER BY kind DESC");
  StatementScope scope (s);
  s.bind (1, recording_id);
  out->clear ();
  while (s.step ())
    out->push_back (Stream{ recording_id, s.string (0), s.string (1), s.string (2) });
  return !s.failed () || fail (s, "reading streams", error);
}

// Gives the blocks with the lowest and the highest start; the last one is not necessarily the one
// that stops latest. An unknown recording makes the subquery NULL, which matches no row, so it
// gives two empty results and success, just as a recording without blocks does.
bool
IndexRows::block_span (const std::string &recording_id, std::optional<BlockSpan> *first,
                       std::optional<BlockSpan> *last, GError **error)
{
  Statement &f = snapshot_->statement ("SELECT start_us, stop_us FROM blocks WHERE recording_ref = "
                                       "(SELECT ref FROM recordings WHERE id = ?1) "
                                       "ORDER BY start_us LIMIT 1");
  {
    StatementScope scope (f);
    f.bind (1, recording_id);
    *first = f.step () ? std::optional<BlockSpan> (read_block (f)) : std::nullopt;
    if (f.failed ())
      return fail (f, "reading the first block", error);
  }
  Statement &l = snapshot_->statement ("SELECT start_us, stop_us FROM blocks WHERE recording_ref = "
                                       "(SELECT ref FROM recordings WHERE id = ?1) "
                                       "ORDER BY start_us DESC LIMIT 1");
  StatementScope scope (l);
  l.bind (1, recording_id);
  *last = l.step () ? std::optional<BlockSpan> (read_block (l)) : std::nullopt;
  return !l.failed () || fail (l, "reading the last block", error);
}

bool
IndexRows::has_running_block (const std::string &recording_id, bool *out, GError **error)
{
  Statement &s = snapshot_->statement ("SELECT 1 FROM blocks WHERE recording_ref = "
                                       "(SELECT ref FROM recordings WHERE id = ?1) "
                                       "AND stop_us IS NULL LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for a running block", error);
}

bool
IndexRows::has_pending_deletion (const std::string &recording_id, bool *out, GError **error)
{
  // This table is matched on the recording's id directly, not through ref as blocks are, so the
  // answer does not depend on a row in recordings.
  Statement &s = snapshot_->statement ("SELECT 1 FROM pending_deletions WHERE recording_id = ?1 "
                                       "LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for pending deletions", error);
}

// A block covers its start but not its stop. With at_us 100 and longest_us 10, starts from 90 to
// 100 are considered: a block from 95 to 101 counts, one from 95 to 100 does not. longest_us must
// be no less than the longest finished block, or an older one still covering the time is missed.
// Running blocks count whatever their age, through the last OR.
bool
IndexRows::data_present_at (const std::string &recording_id, gint64 at_us, gint64 longest_us,
                            bool *out, GError **error)
{
  Statement &s =
      snapshot_->statement ("SELECT 1 FROM blocks WHERE recording_ref = "
                            "(SELECT ref FROM recordings WHERE id = ?1) AND start_us <= ?2 "
                            "AND ((start_us >= ?3 AND (stop_us IS NULL OR stop_us > ?2)) "
                            "OR stop_us IS NULL) LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id).bind (2, at_us).bind (3, at_us - longest_us);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for data at a time", error);
}

// Reads all recordings in one query, sparing a streams() call for each. A recording without
// streams gets no entry in the map, so look it up with that in mind.
bool
IndexRows::stream_kinds (std::map<std::string, std::vector<std::string>> *out, GError **error)
{
  Statement &s = snapshot_->statement ("SELECT recording_id, kind FROM streams "
                                       "ORDER BY recording_id, kind DESC");
  StatementScope scope (s);
  out->clear ();
  while (s.step ())
    (*out)[s.string (0)].push_back (s.string (1));
  return !s.failed () || fail (s, "reading stream kinds", error);
}

bool
IndexRows::blocks_page (const std::string &recording_id, bool forward, BlockKey *key, guint limit,
                        std::vector<BlockSpan> *out, bool *at_end, GError **error)
{
  // Keyset on start_us alone keeps the walk on the (recording, start)
  // index with no sort. One row more than the page says whether the walk
  // goes on and whether the page would end inside a group of blocks with
  // the same start; such a page is completed with all of them, so the
  // next page can begin after that start.
  Statement &s =
      forward ? snapshot_->statement (
          "SELECT start_us, stop_us FROM blocks WHERE recording_ref = "
          "(SELECT ref FROM recordings WHERE id = ?1) AND start_us > ?2 ORDER BY start_us LIMIT ?3")
              : snapshot_->statement ("SELECT start_us, stop_us FROM blocks WHERE recording_ref = "
                                      "(SELECT ref FROM recordings WHERE id = ?1) AND start_us < "
                                      "?2 ORDER BY start_us DESC LIMIT ?3");
  // The queries compare strictly, so the first page shifts the key by one to include a block at
  // the starting point itself: from 50, forward asks for start_us > 49 and backward for start_us <
  // 51. Later pages must leave out the start already delivered.
  gint64 after = key->start_us;
  if (key->first)
    after += forward ? -1 : 1;
  out->clear ();
  {
    StatementScope scope (s);
    // The cast comes before the addition, so the largest guint limit does not wrap to 0.
    s.bind (1, recording_id).bind (2, after).bind (3, (gint64) limit + 1);
    while (s.step ())
      out->push_back (read_block (s));
    if (s.failed ())
      return fail (s, "reading blocks", error);
  }
  *at_end = out->size () <= limit;
  // The limit must be at least 1, since a row has to remain once the extra one is removed. With
  // limit 3 and starts 10, 20, 30, 30, the extra row shares start 30, so the page is cut to 10, 20
  // and every block at 30 is then added, which may exceed the limit.
  if (!*at_end) {
    BlockSpan beyond = out->back ();
    out->pop_back ();
    gint64 last = out->back ().start_us;
    if (beyond.start_us == last) {
      while (!out->empty () && out->back ().start_us == last)
        out->pop_back ();
      // No LIMIT here: a group larger than a page must come whole, since the next page skips its
      // start. If it was the last group, at_end stays false and the next call gives an empty page
      // with at_end true.
      Statement &same =
          snapshot_->statement ("SELECT start_us, stop_us FROM blocks WHERE recording_ref = "
                                "(SELECT ref FROM recordings WHERE id = ?1) "
                                "AND start_us = ?2");
      StatementScope scope (same);
      same.bind (1, recording_id).bind (2, last);
      while (same.step ())
        out->push_back (read_block (same));
      if (same.failed ())
        return fail (same, "reading blocks", error);
    }
  }
  // The last row is the furthest in either direction, so its start is where the next page resumes.
  // An empty page or an earlier failure leaves the key untouched.
  if (!out->empty ()) {
    key->start_us = out->back ().start_us;
    key->first = false;
  }
  return true;
}

}  // namespace indexer
