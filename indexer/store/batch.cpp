// SPDX-License-Identifier: LGPL-2.1-or-later
// The ingest writes. Every value is checked before it is stored: the
// index only ever holds texts a reply can carry (UTF-8, bounded) and
// names that stay inside the volume when a reader builds a path.
#include <string>

#include "store/database.h"
#include "store/queries.h"
#include "store/store.h"
#include "store/transaction.h"
#include "util/path_safety.h"

namespace indexer {

namespace {

// Longer than any identifier, path or properties text a producer sends;
// short enough that one event cannot bloat a reply.
constexpr gsize LONGEST_TEXT = 4096;

// Returns false in every case, so that a check can set its error and leave in one return
// statement.
bool
set_invalid (GError **error, const char *what, const std::string &id)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID, "%s of '%s' cannot be indexed",
               what, id.c_str ());
  return false;
}

// The limit counts bytes, not characters: 4096 bytes pass, 4097 do not. The length is tested
// first, so an oversized text is never scanned. An empty text passes; callers that need a value
// test for that themselves.
bool
text_ok (const std::string &text)
{
  return text.size () <= LONGEST_TEXT && g_utf8_validate (text.data (), text.size (), nullptr)
         && text.find ('\0') == std::string::npos;
}

// text_ok() has to come first: c_str() ends at the first NUL, so the path check would otherwise
// judge only the part before it.
bool
component_ok (const std::string &name)
{
  return text_ok (name) && path_is_single_component (name.c_str ());
}

// An empty path is accepted without the path check; any other must be a bounded text and a
// relative path that stays below its root.
bool
base_path_ok (const std::string &path)
{
  return path.empty () || (text_ok (path) && path_is_safe_relative (path.c_str ()));
}

bool
time_ok (gint64 us)
{
  return us >= 0;
}

// Stops at the first bad field, and the error names the recording's id whichever field it was. A
// stop time equal to the start is accepted, and so is a missing one.
bool
recording_ok (const Recording &r, GError **error)
{
  if (!component_ok (r.id))
    return set_invalid (error, "the recording id", r.id);
  if (!text_ok (r.volume_id) || r.volume_id.empty ())
    return set_invalid (error, "the volume id", r.id);
  if (!base_path_ok (r.base_path))
    return set_invalid (error, "the recording path", r.id);
  for (const std::string *t :
       { &r.group_id, &r.source, &r.trigger_name, &r.trigger_trigger, &r.trigger_type })
    if (!text_ok (*t))
      return set_invalid (error, "a text", r.id);
  if (!time_ok (r.start_us))
    return set_invalid (error, "the start time", r.id);
  if (r.stop_us.has_value () && *r.stop_us < r.start_us)
    return set_invalid (error, "a stop time before the start", r.id);
  return true;
}

// The columns a block's insert and its replace share (?1, ?2, ?4 to ?8).
// The texts are read where they are: @b outlives the statement's scope.
void
bind_block_columns (Statement &s, const Block &b)
{
  s.bind_unowned (1, b.recording_id).bind_unowned (2, b.id);
  s.bind_unowned (4, b.hour_dir).bind (5, b.start_us).bind (6, b.stop_us);
  s.bind (7, b.file_size).bind (8, static_cast<gint64> (b.complete ? 1 : 0));
}

// Turns the outcome of a write into the bool and GError the batch methods return, with SQLite's
// own message. Success says nothing about how many rows changed; callers that care ask
// sqlite3_changes() right afterwards.
bool
step_or_fail (Statement &s, GError **error, const char *what)
{
  if (s.step_done ())
    return true;
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, "index %s failed - %s", what,
               s.error_message ());
  return false;
}

}  // namespace

// The store's lock is held from here until the destructor, so the other methods use the store's
// connection and statements without locking. GMutex is not recursive: a thread must not open a
// second batch on the same store while it still has one.
Store::Batch::Batch (Store &store) : store_ (store), lock_ (&store.lock_)
{
  // Locked before the transaction begins, as batches of one store share its connection and must
  // not mix their writes.
  g_mutex_lock (lock_);
  tx_ = std::make_unique<Transaction> (store_.db_->handle ());
}

Store::Batch::~Batch ()
{
  // Reset by hand because members are destroyed only after this body has run, which would put the
  // rollback after the unlock.
  tx_.reset ();  // rolls back unless committed, still under the lock
  g_mutex_unlock (lock_);
}

// The totals are written inside the same transaction as the blocks they count, so both become
// visible together or not at all. If either step fails nothing is committed, and the destructor
// rolls the batch back.
bool
Store::Batch::commit (GError **error)
{
  return count_inserted (error) && tx_->commit (error);
}

// Finds a recording's group and serves as the check that the recording is indexed at all. Answers
// are remembered for the life of the batch, so many blocks of one recording cost one read.
// add_recording() and remove_recording() must keep the map in step with the table. A recording
// that is not found is not remembered, so one added later in the batch is seen.
bool
Store::Batch::recording_group (const std::string &recording_id, std::string *group_id,
                               GError **error)
{
  auto cached = recording_groups_.find (recording_id);
  if (cached != recording_groups_.end ()) {
    *group_id = cached->second;
    return true;
  }
  Queries &q = *store_.queries_;
  StatementScope scope (q.recording_select);
  q.recording_select.bind (1, recording_id);
  if (!q.recording_select.step ()) {
    // step() gives false both for no row and for an error; only failed() tells a missing recording
    // from a broken read.
    if (q.recording_select.failed ())
      return step_or_fail (q.recording_select, error, "recording read");
    set_unknown_recording (error, recording_id, store_.volume_id_);
    return false;
  }
  *group_id = q.recording_select.string (2);
  recording_groups_.emplace (recording_id, *group_id);
  return true;
}

// Writes the recording, whether new or known, then brings the batch's remembered group and the
// recording's blocks in line with it. The fields are checked before anything is written.
bool
Store::Batch::add_recording (const Recording &r, GError **error)
{
  if (!recording_ok (r, error))
    return false;
  Queries &q = *store_.queries_;
  StatementScope scope (q.recording_upsert);
  q.recording_upsert.bind (1, r.id).bind (2, r.volume_id).bind (3, r.group_id);
  q.recording_upsert.bind (4, r.base_path).bind (5, r.source).bind (6, r.trigger_name);
  q.recording_upsert.bind (7, r.trigger_trigger).bind (8, r.trigger_type).bind (9, r.start_us);
  q.recording_upsert.bind (10, r.stop_us);
  if (!step_or_fail (q.recording_upsert, error, "recording write"))
    return false;
  // Assigns rather than emplaces: an earlier lookup in this batch may have stored the old group,
  // which emplace() would keep, and later blocks would then be written with it.
  recording_groups_.insert_or_assign (r.id, r.group_id);
  // A recording sent again with another group takes its blocks along.
  StatementScope follow (q.blocks_follow_group);
  q.blocks_follow_group.bind (1, r.id).bind (2, r.group_id);
  return step_or_fail (q.blocks_follow_group, error, "group update of blocks");
}

// Changes only a recording that is already indexed. Unlike add_recording() it creates no row, so
// an unknown id is an error.
bool
Store::Batch::set_recording_started (const std::string &recording_id, gint64 start_us,
                                     const std::string &base_path, GError **error)
{
  if (!time_ok (start_us))
    return set_invalid (error, "the start time", recording_id);
  if (!base_path_ok (base_path))
    return set_invalid (error, "the recording path", recording_id);
  Queries &q = *store_.queries_;
  StatementScope scope (q.recording_started);
  q.recording_started.bind (1, recording_id).bind (2, start_us).bind (3, base_path);
  if (!step_or_fail (q.recording_started, error, "recording start"))
    return false;
  // The count belongs to the latest write on the connection, so it has to be read before another
  // statement writes. Zero rows means that no recording has this id.
  if (sqlite3_changes (store_.db_->handle ()) == 0) {
    set_unknown_recording (error, recording_id, store_.volume_id_);
    return false;
  }
  return true;
}

// The kind must not be empty, while the encoding and the properties may be.
bool
Store::Batch::add_stream (const Stream &s, GError **error)
{
  if (!text_ok (s.kind) || s.kind.empty () || !text_ok (s.encoding) || !text_ok (s.properties))
    return set_invalid (error, "the stream", s.recording_id);
  std::string group_id;
  // The group itself is not used; the lookup is here so that a stream of an unknown recording gets
  // the unknown-recording error instead of being written.
  if (!recording_group (s.recording_id, &group_id, error))
    return false;
  Queries &q = *store_.queries_;
  StatementScope scope (q.stream_upsert);
  q.stream_upsert.bind (1, s.recording_id).bind (2, s.kind).bind (3, s.encoding);
  q.stream_upsert.bind (4, s.properties);
  return step_or_fail (q.stream_upsert, error, "stream write");
}

// The stored start time is needed to judge the stop, so the recording is read first, and an
// unknown one is reported before the stop time is looked at.
bool
Store::Batch::set_recording_stop (const std::string &recording_id, gint64 stop_us, GError **error)
{
  Queries &q = *store_.queries_;
  Recording found;
  {
    StatementScope scope (q.recording_select);
    q.recording_select.bind (1, recording_id);
    if (!q.recording_select.step ()) {
      if (q.recording_select.failed ())
        return step_or_fail (q.recording_select, error, "recording read");
      set_unknown_recording (error, recording_id, store_.volume_id_);
      return false;
    }
    // Copied out because the statement's scope ends with this block, while the start time is still
    // needed below.
    found = read_recording (q.recording_select);
  }
  // A stop equal to the start is accepted. A negative stop is refused under the same error text.
  if (!time_ok (stop_us) || stop_us < found.start_us)
    return set_invalid (error, "a stop time before the start", recording_id);
  StatementScope scope (q.recording_stop);
  q.recording_stop.bind (1, recording_id).bind (2, stop_us);
  return step_or_fail (q.recording_stop, error, "recording stop");
}

// The checks that need no database read, shared by check_block() and add_block(). A block without
// a stop time is still running and passes; finish_block() applies the length limit to it later.
bool
Store::Batch::check_block_fields (const Block &b, GError **error) const
{
  if (!component_ok (b.id) || !component_ok (b.hour_dir))
    return set_invalid (error, "the block id or directory name", b.id);
  if (!text_ok (b.volume_id) || b.volume_id.empty () || !time_ok (b.start_us) || b.file_size < 0)
    return set_invalid (error, "the block", b.id);
  if (b.stop_us.has_value ()) {
    if (*b.stop_us < b.start_us)
      return set_invalid (error, "a stop time before the start", b.id);
    // Both times are known to be non-negative and in order here, so the subtraction cannot
    // overflow. The limit itself is allowed: with a longest block of 60 s, a block of exactly 60 s
    // passes. Range queries look back only this far for finished blocks, so a longer one could be
    // missed.
    if (*b.stop_us - b.start_us > store_.options_.longest_block_us)
      return set_invalid (error, "a block longer than the longest block accepted", b.id);
  }
  return true;
}

// Makes the same checks as add_block() without writing the block. It still reads the database for
// a recording not seen in this batch, and remembers its group.
bool
Store::Batch::check_block (const Block &b, GError **error)
{
  std::string group_id;
  return check_block_fields (b, error) && recording_group (b.recording_id, &group_id, error);
}

// Tries an insert first and falls back to a replace when the block is already indexed. The group
// comes from the recording, not from the caller, so that a block's row agrees with its
// recording's.
bool
Store::Batch::add_block (const Block &b, GError **error)
{
  std::string group_id;
  if (!check_block_fields (b, error) || !recording_group (b.recording_id, &group_id, error))
    return false;
  Queries &q = *store_.queries_;
  {
    StatementScope scope (q.block_insert);
    bind_block_columns (q.block_insert, b);
    q.block_insert.bind_unowned (9, group_id);  // outlives the scope too
    if (!step_or_fail (q.block_insert, error, "block write"))
      return false;
  }
  // One changed row means the block is new. Only new blocks go into inserted_, which commit() adds
  // to the totals in one go; counting a replaced block here would count it twice.
  if (sqlite3_changes (store_.db_->handle ()) == 1) {
    inserted_.add (b.complete, b.file_size);
    return true;
  }
  // Indexed already (sent again, or by an earlier pass): its row takes
  // what this one says, its trigger counts the change.
  StatementScope scope (q.block_replace);
  bind_block_columns (q.block_replace, b);
  return step_or_fail (q.block_replace, error, "block write");
}

// Adds what the batch inserted to the stored totals with one update instead of one for each block.
// A batch that only replaced or removed blocks has nothing to add.
bool
Store::Batch::count_inserted (GError **error)
{
  if (inserted_.blocks == 0)
    return true;
  Queries &q = *store_.queries_;
  StatementScope scope (q.totals_add);
  q.totals_add.bind (1, inserted_.blocks).bind (2, inserted_.complete_bytes);
  q.totals_add.bind (3, inserted_.odd_sizes);
  if (!step_or_fail (q.totals_add, error, "totals update"))
    return false;
  // Cleared once written, so that a second call would not add the same blocks again.
  inserted_ = InsertedBlocks ();
  return true;
}

// A size no file on the volume can have (a producer's fault, or a
// hostile event) would break every sum over the blocks: the block's files
// say what it takes instead.
bool
Store::Batch::size_possible (Block &block, gint64 *file_size, GError **error)
{
  // A limit of zero or less means that none is known, and then every size passes.
  const gint64 largest = store_.options_.largest_file_size;
  if (largest <= 0 || *file_size <= largest)
    return true;
  std::optional<gint64> measured;
  Queries &q = *store_.queries_;
  // Measuring needs both the callback and the recording, whose path locates the files. The caller
  // must have filled in the block's id, recording id and hour_dir. If the callback is unset, the
  // recording cannot be read or the callback returns nothing, the value stays empty and the size
  // is refused below.
  if (store_.options_.running_block_size != nullptr) {
    StatementScope scope (q.recording_select);
    q.recording_select.bind (1, block.recording_id);
    if (q.recording_select.step ())
      measured = store_.options_.running_block_size (read_recording (q.recording_select), block);
  }
  if (!measured.has_value ()) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "block '%s' of recording '%s' would take %" G_GINT64_FORMAT
                 " bytes, more than volume '%s' holds (%" G_GINT64_FORMAT
                 "), and its files cannot be measured: not finished",
                 block.id.c_str (), block.recording_id.c_str (), *file_size,
                 store_.volume_id_.c_str (), largest);
    return false;
  }
  g_warning ("Volume '%s': block '%s' of recording '%s' was said to take %" G_GINT64_FORMAT
             " bytes, more than the volume holds (%" G_GINT64_FORMAT
             "); its files' %" G_GINT64_FORMAT " bytes are indexed instead",
             store_.volume_id_.c_str (), block.id.c_str (), block.recording_id.c_str (), *file_size,
             largest, *measured);
  *file_size = *measured;
  return true;
}

// Gives a block that is already indexed its stop time and size. The start time comes from the
// index, so the length is judged against what was stored. A size that cannot be right is replaced
// or refused before the length is checked.
bool
Store::Batch::finish_block (const std::string &recording_id, const std::string &block_id,
                            gint64 stop_us, gint64 file_size, GError **error)
{
  Queries &q = *store_.queries_;
  gint64 start_us = 0;
  Block block;
  block.id = block_id;
  block.recording_id = recording_id;
  {
    StatementScope scope (q.block_start);
    q.block_start.bind_unowned (1, recording_id).bind_unowned (2, block_id);
    if (!q.block_start.step ()) {
      if (q.block_start.failed ())
        return step_or_fail (q.block_start, error, "block read");
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                   "block '%s' of recording '%s' is not in the index of volume '%s'",
                   block_id.c_str (), recording_id.c_str (), store_.volume_id_.c_str ());
      return false;
    }
    start_us = q.block_start.int64 (0);
    // Kept for size_possible(), which needs the directory name to find the block's files.
    block.hour_dir = q.block_start.string (1);
  }
  // Tested here because size_possible() only looks at the upper limit and would let a negative
  // size through.
  if (file_size < 0)
    return set_invalid (error, "the file size", block_id);
  if (!size_possible (block, &file_size, error))
    return false;
  // With a longest block of 60 s and a start at 100 s, stops from 100 s to 160 s are accepted; 99
  // s or 161 s removes the block.
  if (!time_ok (stop_us) || stop_us < start_us
      || stop_us - start_us > store_.options_.longest_block_us) {
    // Kept, it would break the bound every overlap query relies on.
    StatementScope scope (q.block_delete);
    // The removal is part of the batch's transaction. The method returns false afterwards, yet the
    // row is gone for good only if the caller still commits; dropping the batch brings it back.
    q.block_delete.bind (1, recording_id).bind (2, block_id);
    if (!step_or_fail (q.block_delete, error, "block removal"))
      return false;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "block '%s' of recording '%s' would last %" G_GINT64_FORMAT
                 " us, outside 0..%" G_GINT64_FORMAT " us: not indexed",
                 block_id.c_str (), recording_id.c_str (), stop_us - start_us,
                 store_.options_.longest_block_us);
    return false;
  }
  // The row was found above and the lock has been held since, so there is no need to check that
  // the update matched one.
  StatementScope scope (q.block_finish);
  q.block_finish.bind_unowned (1, recording_id).bind_unowned (2, block_id).bind (3, stop_us);
  q.block_finish.bind (4, file_size);
  return step_or_fail (q.block_finish, error, "block finish");
}

// Blocks and streams go before the recording, so that at no step does a row refer to a recording
// that is already gone.
bool
Store::Batch::remove_recording (const std::string &recording_id, GError **error)
{
  Queries &q = *store_.queries_;
  for (Statement *s : { &q.blocks_delete, &q.streams_delete }) {
    StatementScope scope (*s);
    s->bind (1, recording_id);
    if (!step_or_fail (*s, error, "recording removal"))
      return false;
  }
  StatementScope scope (q.recording_delete);
  q.recording_delete.bind (1, recording_id);
  if (!step_or_fail (q.recording_delete, error, "recording removal"))
    return false;
  // Forgotten at once, or a later add_block() in this batch would take the recording for indexed
  // and write a block without one.
  recording_groups_.erase (recording_id);
  // Counts the recording's own delete, the latest write, and not the blocks or streams removed
  // before it.
  if (sqlite3_changes (store_.db_->handle ()) == 0) {
    set_unknown_recording (error, recording_id, store_.volume_id_);
    return false;
  }
  return true;
}

}  // namespace indexer
