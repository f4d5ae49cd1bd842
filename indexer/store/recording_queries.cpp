// SPDX-License-Identifier: LGPL-2.1-or-later
// What the index answers about one recording and about a recording group
// as a whole.
#include "store/queries.h"
#include "store/query_failure.h"

namespace indexer {

// Answers lookups of one recording, its streams and a group's extent from prepared statements. The
// public methods open a Reader first, which holds the reader lock until they return, then bind,
// step and convert rows.
bool
Store::recording (const std::string &recording_id, Recording *out, GError **error)
{
  Reader reader (*this);
  return recording_in (reader, recording_id, out, error);
}

// Works on the caller's Reader, so several reads can share one snapshot. Opening a second Reader
// on the same thread would block on the lock already held.
bool
Store::recording_in (Reader &reader, const std::string &recording_id, Recording *out,
                     GError **error)
{
  Statement &s = reader.queries ().recording_select;
  StatementScope scope (s);
  s.bind (1, recording_id);
  if (s.step ()) {
    *out = read_recording (s);
    return true;
  }
  if (s.failed ())
    return set_query_failed (error, s, "recording read");
  set_unknown_recording (error, recording_id, volume_id_);
  return false;
}

bool
Store::streams (const std::string &recording_id, std::vector<Stream> *out, GError **error)
{
  Reader reader (*this);
  Statement &s = reader.queries ().streams_select;
  StatementScope scope (s);
  s.bind (1, recording_id);
  out->clear ();
  while (s.step ())
    out->push_back (Stream{ s.string (0), s.string (1), s.string (2), s.string (3) });
  // The loop also ends on a failure, possibly leaving some streams in the list. A recording
  // without streams gives true and an empty list.
  return s.failed () ? set_query_failed (error, s, "stream read") : true;
}

bool
Store::group_summary (const std::string &group_id, GroupSummary *out, GError **error)
{
  Reader reader (*this);
  Statement &first = reader.queries ().group_first_member;
  StatementScope first_scope (first);
  first.bind (1, group_id);
  if (!first.step ()) {
    if (first.failed ())
      return set_query_failed (error, first, "group read");
    set_unknown_group (error, group_id, volume_id_);
    return false;
  }
  out->first_member = read_recording (first);
  out->start_us = out->first_member.start_us;

  Statement &stop = reader.queries ().group_stop;
  StatementScope stop_scope (stop);
  stop.bind (1, group_id);
  if (!stop.step ())
    return set_query_failed (error, stop, "group stop read");
  // MAX skips NULL, so stops of 100, NULL and 300 give 300 although one member still runs; the
  // count of 1 makes the group's stop nullopt instead.
  bool any_running = stop.int64 (1) > 0;
  out->stop_us = any_running ? std::nullopt : stop.optional_int64 (0);
  return true;
}

}  // namespace indexer
