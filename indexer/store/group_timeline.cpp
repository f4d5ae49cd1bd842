// SPDX-License-Identifier: LGPL-2.1-or-later
// A recording group's relative time line: the durations of its blocks
// (all members, in start order) added up; gaps between blocks do not
// count; a running block counts up to now.
#include "store/queries.h"
#include "store/query_failure.h"

namespace indexer {

namespace {

// False with @error set when the group has no member on this volume, or
// the read failed.
bool
require_group (Statement &first, const std::string &group_id, const std::string &volume_id,
               GError **error)
{
  StatementScope scope (first);
  first.bind (1, group_id);
  bool known = first.step ();
  if (first.failed ())
    return set_query_failed (error, first, "group read");
  if (!known) {
    set_unknown_group (error, group_id, volume_id);
    return false;
  }
  return true;
}

gint64
duration_until (gint64 start_us, const std::optional<gint64> &stop_us, gint64 now_us)
{
  gint64 end = stop_us.value_or (now_us);
  return end > start_us ? end - start_us : 0;
}

}  // namespace

bool
Store::group_relative_from_utc (const std::string &group_id, gint64 utc_us, gint64 now_us,
                                gint64 *relative_us, GError **error)
{
  Reader reader (*this);
  ReadQueries &q = reader.queries ();
  if (!require_group (q.group_first_member, group_id, volume_id_, error))
    return false;
  Statement &sum = q.group_relative_sum;
  StatementScope scope (sum);
  sum.bind (1, group_id).bind (2, utc_us).bind (3, now_us);
  if (!sum.step ())
    return set_query_failed (error, sum, "group time line read");
  *relative_us = sum.int64 (0);
  return true;
}

bool
Store::group_utc_from_relative (const std::string &group_id, gint64 relative_us, gint64 now_us,
                                gint64 *utc_us, GError **error)
{
  Reader reader (*this);
  ReadQueries &q = reader.queries ();
  if (!require_group (q.group_first_member, group_id, volume_id_, error))
    return false;
  Statement &blocks = q.group_durations;
  StatementScope scope (blocks);
  blocks.bind (1, group_id);
  gint64 elapsed = 0;
  std::optional<gint64> line_end;
  while (blocks.step ()) {
    gint64 start = blocks.int64 (0);
    gint64 duration = duration_until (start, blocks.optional_int64 (1), now_us);
    if (relative_us < elapsed + duration) {
      *utc_us = start + (relative_us - elapsed);
      return true;
    }
    elapsed += duration;
    line_end = start + duration;
  }
  if (blocks.failed ())
    return set_query_failed (error, blocks, "group time line read");
  if (!line_end.has_value ()) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                 "recording group '%s' has no blocks in the index of volume '%s'",
                 group_id.c_str (), volume_id_.c_str ());
    return false;
  }
  // Past the end of the time line: its end, so a range reaching beyond
  // the group is clipped to it.
  *utc_us = *line_end;
  return true;
}

}  // namespace indexer
