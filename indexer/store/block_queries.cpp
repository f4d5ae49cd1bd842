// SPDX-License-Identifier: LGPL-2.1-or-later
// Blocks by time. Each query is two index range scans: the blocks that
// start within the longest block before the window (no block lasts
// longer, so no earlier one can reach into it), and the running blocks
// that started even earlier, which the running-block indexes keep few.
#include "store/queries.h"
#include "store/query_failure.h"

namespace indexer {

namespace {

// from - longest, without wrapping below the smallest time.
gint64
earliest_start (gint64 from_us, gint64 longest_us)
{
  // Compares before subtracting, which relies on longest_us not being negative. A start of 100
  // with a longest block of 30 gives 70; a start too close to the smallest time gives the smallest
  // time.
  return from_us > G_MININT64 + longest_us ? from_us - longest_us : G_MININT64;
}

// The recording's number and volume; @exists false when it is not indexed.
bool
recording_ref (Statement &select, const std::string &recording_id, bool *exists, gint64 *ref,
               std::string *volume_id, GError **error)
{
  StatementScope scope (select);
  select.bind (1, recording_id);
  *exists = select.step ();
  if (*exists) {
    *ref = select.int64 (0);
    *volume_id = select.string (1);
  }
  // A missing recording is not an error here: the result is true with @exists false, and the
  // caller decides what to report.
  return select.failed () ? set_query_failed (error, select, "recording read") : true;
}

}  // namespace

// Opens its own Reader; blocks_by_range_in() is for a caller that already has one. After a failure
// the vector may hold the rows read before it.
bool
Store::blocks_by_range (const std::string &recording_id, gint64 from_us, gint64 to_us,
                        std::vector<Block> *out, GError **error)
{
  Reader reader (*this);
  return blocks_by_range_in (reader, recording_id, from_us, to_us, out, error);
}

bool
Store::blocks_by_range_in (Reader &reader, const std::string &recording_id, gint64 from_us,
                           gint64 to_us, std::vector<Block> *out, GError **error)
{
  out->clear ();
  return rows_by_range_in (
      reader, recording_id, from_us, to_us,
      [out] (const Statement &row) { out->push_back (read_block (row)); }, error);
}

// Hands over each row as it is read instead of collecting them all in a vector. If a later read
// fails the result is false, although the visitor has already seen the earlier rows.
bool
Store::visit_blocks_by_range (const std::string &recording_id, gint64 from_us, gint64 to_us,
                              const std::function<void (const BlockView &)> &visit, GError **error)
{
  Reader reader (*this);
  return rows_by_range_in (
      reader, recording_id, from_us, to_us,
      [&visit] (const Statement &row) { visit (read_block_view (row)); }, error);
}

// The scan behind both range calls. It resolves the recording to its number, then passes on the
// running blocks from before the bound, followed by those of the window. The bound divides the two
// scans, so both must be given the same value.
bool
Store::rows_by_range_in (Reader &reader, const std::string &recording_id, gint64 from_us,
                         gint64 to_us, const std::function<void (const Statement &)> &row,
                         GError **error)
{
  ReadQueries &q = reader.queries ();
  bool exists = false;
  gint64 ref = 0;
  std::string volume_id;
  if (!recording_ref (q.recording_ref_select, recording_id, &exists, &ref, &volume_id, error))
    return false;
  if (!exists) {
    set_unknown_recording (error, recording_id, volume_id_);
    return false;
  }
  // An empty range asks for the blocks that hold the instant.
  gint64 end_us = to_us > from_us ? to_us : from_us + 1;
  // For a range from 1000 to 1000 and a longest block of 300, the end becomes 1001 and the bound
  // 700: the window scan looks back to 700, and only blocks still running are sought before that.
  gint64 bound = earliest_start (from_us, options_.longest_block_us);

  Statement &running = q.blocks_running_before;
  StatementScope running_scope (running);
  running.bind (1, ref).bind (2, bound).bind (3, recording_id).bind (4, volume_id);
  while (running.step ())
    row (running);
  // The loop also ends when a step fails, so without this test a broken read would pass for a
  // short but complete answer.
  if (running.failed ())
    return set_query_failed (error, running, "block read");

  Statement &window = q.blocks_overlapping;
  StatementScope window_scope (window);
  window.bind (1, ref).bind (2, bound).bind (3, end_us).bind (4, from_us);
  window.bind (5, recording_id).bind (6, volume_id);
  while (window.step ())
    row (window);
  return window.failed () ? set_query_failed (error, window, "block read") : true;
}

// Collects at most @count blocks of a group: first the running ones that started before the bound,
// then those of the window until the count is reached. Running blocks can therefore use up the
// whole count.
bool
Store::group_blocks_after (const std::string &group_id, gint64 from_us, guint count,
                           std::vector<GroupBlock> *out, GError **error)
{
  Reader reader (*this);
  ReadQueries &q = reader.queries ();
  out->clear ();
  Statement &first = q.group_first_member;
  {
    StatementScope scope (first);
    first.bind (1, group_id);
    if (!first.step ()) {
      if (first.failed ())
        return set_query_failed (error, first, "group read");
      set_unknown_group (error, group_id, volume_id_);
      return false;
    }
  }
  // Tested only after the group lookup, so that asking an unknown group for no blocks still
  // reports the unknown group.
  if (count == 0)
    return true;
  gint64 bound = earliest_start (from_us, options_.longest_block_us);
  auto collect = [&] (Statement &s) {
    // The size is tested before the step, so no row is fetched beyond the count. The vector is
    // shared by both scans, which makes the count a limit on their sum.
    while (out->size () < count && s.step ())
      out->push_back (GroupBlock{ read_block (s), s.string (8) });
    return !s.failed ();
  };

  Statement &running = q.group_blocks_running_before;
  StatementScope running_scope (running);
  running.bind (1, group_id).bind (2, bound).bind (3, static_cast<gint64> (count));
  if (!collect (running))
    return set_query_failed (error, running, "group block read");

  Statement &window = q.group_blocks_from;
  StatementScope window_scope (window);
  window.bind (1, group_id).bind (2, bound).bind (3, from_us);
  // Only what is still wanted: with a count of 5 and 2 running blocks found, the limit is 3. The
  // running scan stops at the count, so this cannot go below zero.
  window.bind (4, static_cast<gint64> (count - out->size ()));
  if (!collect (window))
    return set_query_failed (error, window, "group block read");
  return true;
}

}  // namespace indexer
