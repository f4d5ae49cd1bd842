// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/index_rows.h"

#include "store/store_error.h"

namespace indexer {

namespace {

constexpr const char *RECORDING_COLUMNS
    = "id, group_id, base_path, source, trigger_name, trigger_trigger, trigger_type, "
      "start_us, stop_us";

void
read_recording (const Statement &s, const std::string &volume_id, Recording *r)
{
  r->id = s.string (0);
  r->volume_id = volume_id;
  r->group_id = s.string (1);
  r->base_path = s.string (2);
  r->source = s.string (3);
  r->trigger_name = s.string (4);
  r->trigger = s.string (5);
  r->trigger_type = s.string (6);
  r->start_us = s.int64 (7);
  r->stop_us = s.optional_int64 (8);
}

BlockSpan
read_block (const Statement &s)
{
  return BlockSpan { s.string (0), s.int64 (1), s.optional_int64 (2) };
}

}  // namespace

IndexRows::IndexRows (std::unique_ptr<ReadSnapshot> snapshot) : snapshot_ (std::move (snapshot))
{
}

Statement &
IndexRows::prepared (std::unique_ptr<Statement> &slot, const char *sql)
{
  if (slot == nullptr)
    slot = std::make_unique<Statement> (snapshot_->handle (), sql);
  return *slot;
}

bool
IndexRows::fail (Statement &s, const char *what, GError **error)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "index of volume '%s': %s failed - %s", volume_id ().c_str (), what,
               s.error_message ());
  return false;
}

bool
IndexRows::recordings_after (const std::string &after_id, guint limit,
                             std::vector<Recording> *out, GError **error)
{
  static const std::string sql = std::string ("SELECT ") + RECORDING_COLUMNS
                                 + " FROM recordings WHERE id > ?1 ORDER BY id LIMIT ?2";
  Statement &s = prepared (recordings_after_, sql.c_str ());
  StatementScope scope (s);
  s.bind (1, after_id).bind (2, (gint64) limit);
  out->clear ();
  while (s.step ()) {
    out->emplace_back ();
    read_recording (s, volume_id (), &out->back ());
  }
  return !s.failed () || fail (s, "listing recordings", error);
}

bool
IndexRows::recording (const std::string &id, Recording *out, GError **error)
{
  static const std::string sql
      = std::string ("SELECT ") + RECORDING_COLUMNS + " FROM recordings WHERE id = ?1";
  Statement &s = prepared (recording_, sql.c_str ());
  StatementScope scope (s);
  s.bind (1, id);
  if (s.step ()) {
    read_recording (s, volume_id (), out);
    return true;
  }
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
  Statement &s = prepared (streams_, "SELECT kind, encoding, properties FROM streams "
                                     "WHERE recording_id = ?1 ORDER BY kind DESC");
  StatementScope scope (s);
  s.bind (1, recording_id);
  out->clear ();
  while (s.step ())
    out->push_back (Stream { recording_id, s.string (0), s.string (1), s.string (2) });
  return !s.failed () || fail (s, "reading streams", error);
}

bool
IndexRows::block_span (const std::string &recording_id, std::optional<BlockSpan> *first,
                       std::optional<BlockSpan> *last, GError **error)
{
  Statement &f = prepared (first_block_, "SELECT id, start_us, stop_us FROM blocks "
                                         "WHERE recording_id = ?1 ORDER BY start_us LIMIT 1");
  {
    StatementScope scope (f);
    f.bind (1, recording_id);
    *first = f.step () ? std::optional<BlockSpan> (read_block (f)) : std::nullopt;
    if (f.failed ())
      return fail (f, "reading the first block", error);
  }
  Statement &l = prepared (last_block_, "SELECT id, start_us, stop_us FROM blocks "
                                        "WHERE recording_id = ?1 ORDER BY start_us DESC LIMIT 1");
  StatementScope scope (l);
  l.bind (1, recording_id);
  *last = l.step () ? std::optional<BlockSpan> (read_block (l)) : std::nullopt;
  return !l.failed () || fail (l, "reading the last block", error);
}

bool
IndexRows::has_running_block (const std::string &recording_id, bool *out, GError **error)
{
  Statement &s = prepared (running_, "SELECT 1 FROM blocks WHERE recording_id = ?1 "
                                     "AND stop_us IS NULL LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for a running block", error);
}

bool
IndexRows::has_pending_deletion (const std::string &recording_id, bool *out, GError **error)
{
  Statement &s = prepared (pending_, "SELECT 1 FROM pending_deletions WHERE recording_id = ?1 "
                                     "LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for pending deletions", error);
}

bool
IndexRows::data_present_at (const std::string &recording_id, gint64 at_us, gint64 longest_us,
                            bool *out, GError **error)
{
  Statement &s = prepared (
      present_, "SELECT 1 FROM blocks WHERE recording_id = ?1 AND start_us <= ?2 "
                "AND ((start_us >= ?3 AND (stop_us IS NULL OR stop_us > ?2)) "
                "OR stop_us IS NULL) LIMIT 1");
  StatementScope scope (s);
  s.bind (1, recording_id).bind (2, at_us).bind (3, at_us - longest_us);
  *out = s.step ();
  return !s.failed () || fail (s, "looking for data at a time", error);
}

bool
IndexRows::blocks_page (const std::string &recording_id, bool forward, BlockKey *key,
                        guint limit, std::vector<BlockSpan> *out, GError **error)
{
  // The range on start_us keeps the walk on the (recording, start) index;
  // the id only orders blocks that start at the same instant.
  Statement &s
      = forward ? prepared (forward_page_,
                            "SELECT id, start_us, stop_us FROM blocks WHERE recording_id = ?1 "
                            "AND start_us >= ?2 AND NOT (?4 = 0 AND start_us = ?2 AND id <= ?3) "
                            "ORDER BY start_us, id LIMIT ?5")
                : prepared (backward_page_,
                            "SELECT id, start_us, stop_us FROM blocks WHERE recording_id = ?1 "
                            "AND start_us <= ?2 AND NOT (?4 = 0 AND start_us = ?2 AND id >= ?3) "
                            "ORDER BY start_us DESC, id DESC LIMIT ?5");
  StatementScope scope (s);
  s.bind (1, recording_id)
      .bind (2, key->start_us)
      .bind (3, key->id)
      .bind (4, (gint64) (key->first ? 1 : 0))
      .bind (5, (gint64) limit);
  out->clear ();
  while (s.step ())
    out->push_back (read_block (s));
  if (s.failed ())
    return fail (s, "reading blocks", error);
  if (!out->empty ()) {
    key->start_us = out->back ().start_us;
    key->id = out->back ().id;
    key->first = false;
  }
  return true;
}

}  // namespace indexer
