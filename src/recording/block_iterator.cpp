// SPDX-License-Identifier: LGPL-2.1-or-later
// Walking the blocks of a recording, or of a recording group, by time.
//
// The entry holds only part of its blocks; the iterator asks the indexer
// for the missing ones as it goes. Every operation holds the entry's lock
// from start to end, across the synchronous indexer requests, so all
// iterators of one entry share that one lock. The deletion handler runs
// inside a block removal, which already holds the entry's lock.
#include "recording_entry.h"

#include "dbus/reply_ptr.h"
#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "rec_indexer_time.h"
#include "recording/block_private.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/time_compare.h"
#include "util/time_difference.h"
#include "util/time_text.h"

#include <memory>

namespace {

// A single recording is loaded two hours at a time from the lookup time.
constexpr gint64 SINGLE_RECORDING_WINDOW_USEC = G_GINT64_CONSTANT (7200000000);

RecordingBlockEntry *
block_of (GList *node)
{
  return static_cast<RecordingBlockEntry *> (node->data);
}

bool
is_group_locked (RecordingEntry *entry) REQUIRES (entry->lock)
{
  return entry->group_id != nullptr;
}

bool
contiguous (GList *a, GList *b)
{
  return b != nullptr && recording_block_is_next_block (block_of (a), block_of (b));
}

// Start inclusive, stop exclusive; a block without a stop time is still
// being recorded and holds everything after its start. In a group a block
// that starts later also holds the time, so the walk skips the gap.
bool
holds (GList *node, const GTimeVal &t, bool group)
{
  RecordingBlockEntry *block = block_of (node);
  if (earlier (t, block->start_time))
    return group;
  return !valid (block->stop_time) || earlier (t, block->stop_time);
}

// Stepping looks for a time just past the current block, so the answer is
// a few nodes on from it. Blocks of one recording do not overlap, so the
// nodes before the current one cannot hold a later time.
GList *
find_forward (GList *from, const GTimeVal &t, bool group)
{
  for (GList *node = from; node != nullptr; node = node->next) {
    if (holds (node, t, group))
      return node;
    if (!group && earlier (t, block_of (node)->start_time))
      return nullptr;
  }
  return nullptr;
}

// Whether every listed block but the last stops by the start of the next
// one. Checked once over the list and remembered until the registry
// changes the list in a way that may break it.
bool
blocks_in_sequence_locked (RecordingEntry *entry) REQUIRES (entry->lock)
{
  if (entry->blocks_in_sequence)
    return true;
  for (GList *node = entry->blocks.head; node != nullptr && node->next != nullptr;
       node = node->next) {
    if (!block_ends_by_start_of (block_of (node), block_of (node->next)))
      return false;
  }
  entry->blocks_in_sequence = TRUE;
  return true;
}

// Search from the newest block backwards: a freshly loaded window ends at
// the tail. Only valid while the blocks are in sequence: every block before
// the last one that starts by @t has stopped by then, so the first holder
// met after the ones that start later is the first in list order.
GList *
find_from_tail (GQueue *blocks, const GTimeVal &t, bool group)
{
  GList *node = blocks->tail;
  if (!group) {
    while (node != nullptr && earlier (t, block_of (node)->start_time))
      node = node->prev;
  }
  GList *found = nullptr;
  while (node != nullptr && holds (node, t, group)) {
    found = node;
    node = node->prev;
  }
  return found;
}

// The block for @t is the first in list order that holds it, whatever
// else happens to be loaded: blocks that overlap (members of a group
// recording at once) are searched from the head, where an earlier block
// that started before @t and runs past it wins.
GList *
find_locked (RecordingEntry *entry, const GTimeVal &t, GList *hint) REQUIRES (entry->lock)
{
  bool group = is_group_locked (entry);
  if (hint != nullptr)
    return find_forward (hint, t, group);
  if (blocks_in_sequence_locked (entry))
    return find_from_tail (&entry->blocks, t, group);
  return find_forward (entry->blocks.head, t, group);
}

// Memory already answers for times before the start and, in a stopped
// single recording, after the stop.
bool
indexer_may_know_locked (RecordingEntry *entry, const GTimeVal &t) REQUIRES (entry->lock)
{
  if (!valid (entry->start_time))
    return true;
  if (earlier (t, entry->start_time))
    return false;
  if (!is_group_locked (entry) && valid (entry->stop_time) && earlier (entry->stop_time, t))
    return false;
  return true;
}

void
request_group_blocks_locked (RecordingEntry *entry, const gchar *from) REQUIRES (entry->lock)
{
  ReplyPtr reply (dbus_get_recording_group_blocks_information_after_time (entry->group_id,
                                                                          entry->storage_id, from));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get the recording blocks range for recording group %s - %s", entry->group_id,
            gdbus_msg_error (reply.get ()));
    return;
  }
  dbus_to_recording_group_block_list (entry, reply.get ());
}

void
request_recording_blocks_locked (RecordingEntry *entry, const GTimeVal &t, const gchar *from)
    REQUIRES (entry->lock)
{
  GTimeVal until = t;
  rec_indexer_time_val_add (&until, SINGLE_RECORDING_WINDOW_USEC);
  GCharPtr to = time_text (until);
  ReplyPtr reply (dbus_get_recording_blocks_information_by_range (
      entry->recording_id, entry->storage_id, from, to.get ()));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get the recording blocks range for recording %s - %s", entry->recording_id,
            gdbus_msg_error (reply.get ()));
    return;
  }
  dbus_to_recording_block_list (entry, reply.get ());
}

// A failed request leaves the search to the blocks already held.
GList *
load_and_find_locked (RecordingEntry *entry, const GTimeVal &t, GList *hint) REQUIRES (entry->lock)
{
  if (!valid (t))
    return nullptr;
  if (indexer_may_know_locked (entry, t)) {
    GCharPtr from = time_text (t);
    if (is_group_locked (entry))
      request_group_blocks_locked (entry, from.get ());
    else
      request_recording_blocks_locked (entry, t, from.get ());
  }
  return find_locked (entry, t, hint);
}

gint32
offset_in_block (const GTimeVal &t, RecordingBlockEntry *block)
{
  gint64 usec = microseconds_between (block->start_time, t);
  return static_cast<gint32> (CLAMP (usec, G_MININT32, G_MAXINT32));
}

// Runs inside the removal, under the entry's lock, while @node is still
// linked: the iterator must be off the node before it is freed.
void
on_delete_recording_block (RecordingEntry *entry, gpointer node_data, gpointer user_data)
{
  (void) entry;
  auto *iter = static_cast<RecordingEntryBlockIter *> (user_data);
  auto *node = static_cast<GList *> (node_data);
  if (iter->current != node)
    return;
  if (contiguous (node, node->next)) {
    iter->current = node->next;
    iter->moved = TRUE;
    return;
  }
  iter->resume_time = block_of (node)->stop_time;
  iter->moved = FALSE;
  iter->current = nullptr;
}

GList *
initial_node_locked (RecordingEntry *entry, const GTimeVal &t) REQUIRES (entry->lock)
{
  if (!valid (t))
    return nullptr;
  if (!is_group_locked (entry)) {
    GList *node = find_locked (entry, t, nullptr);
    if (node != nullptr)
      return node;
  }
  return load_and_find_locked (entry, t, nullptr);
}

RecordingEntryBlockIter *
place_locked (RecordingEntry *entry, GTimeVal requested) REQUIRES (entry->lock)
{
  auto *iter = g_new0 (RecordingEntryBlockIter, 1);
  GTimeVal t = requested;
  if (earlier (t, entry->start_time))
    t = entry->start_time;

  GList *node = initial_node_locked (entry, t);
  if (node != nullptr) {
    iter->current = node;
    iter->offset = offset_in_block (t, block_of (node));
  }

  iter->handler_id = g_signal_connect (entry, "delete_recording_block",
                                       G_CALLBACK (on_delete_recording_block), iter);
  iter->moved = FALSE;
  iter->resume_time = invalid_time ();
  entry->iterators = g_list_append (entry->iterators, iter);
  return iter;
}

// A group entry names the member recording of the block walked onto.
void
follow_member_recording_locked (RecordingEntry *entry, GList *node) REQUIRES (entry->lock)
{
  RecordingBlockEntry *block = recording_entry_lookup_block_locked (
      entry, recording_block_entry_get_filename (block_of (node)));
  if (block != nullptr)
    g_object_unref (block);
}

struct LookupTime {
  GTimeVal time;
  bool look_ahead;
};

// The time whose block decides the step, or the invalid time when the
// blocks in memory continue without a gap.
LookupTime
step_lookup_time_locked (RecordingEntry *entry, RecordingEntryBlockIter *iter)
    REQUIRES (entry->lock)
{
  LookupTime lookup = { invalid_time (), false };
  if (valid (iter->resume_time)) {
    lookup.time =
        earlier (iter->resume_time, entry->start_time) ? entry->start_time : iter->resume_time;
    iter->resume_time = invalid_time ();
  }
  GList *node = iter->current;
  if (valid (lookup.time) || node == nullptr)
    return lookup;

  GList *next = node->next;
  if (is_group_locked (entry)) {
    if (next == nullptr)
      lookup.time = block_of (node)->stop_time;
    return lookup;
  }
  if (!contiguous (node, next))
    lookup.time = block_of (node)->stop_time;
  if (!valid (lookup.time) && next != nullptr && !contiguous (next, next->next)) {
    lookup.time = block_of (next)->stop_time;
    lookup.look_ahead = true;
  }
  return lookup;
}

gboolean
finish_step_locked (RecordingEntry *entry, RecordingEntryBlockIter *iter, bool last)
    REQUIRES (entry->lock)
{
  if (iter->current != nullptr)
    follow_member_recording_locked (entry, iter->current);
  iter->moved = FALSE;
  iter->offset = 0;
  return last || iter->current == nullptr || iter->current->next == nullptr;
}

}  // namespace

RecordingEntryBlockIter *
recording_entry_block_iter_new_absolute (RecordingEntry *entry, const GTimeVal *start_time)
{
  g_return_val_if_fail (entry != NULL, NULL);
  g_return_val_if_fail (start_time, NULL);
  MutexLock lock (entry->lock);
  return place_locked (entry, *start_time);
}

RecordingEntryBlockIter *
recording_entry_block_iter_new_relative (RecordingEntry *entry, gint64 offset)
{
  g_return_val_if_fail (entry != NULL, NULL);
  MutexLock lock (entry->lock);
  GTimeVal t = entry->start_time;
  // Without a start time there is nothing to count from: the iterator
  // stands on no block rather than asking about an invalid time.
  if (valid (t))
    rec_indexer_time_val_add (&t, offset);
  return place_locked (entry, t);
}

gchar *
recording_entry_block_iter_get_block_id (RecordingEntry *entry, RecordingEntryBlockIter *iter,
                                         gint *offset)
{
  g_return_val_if_fail (entry != NULL, NULL);
  g_return_val_if_fail (iter, NULL);
  MutexLock lock (entry->lock);
  if (iter->current == nullptr)
    return nullptr;
  if (offset != nullptr)
    *offset = iter->offset;
  return g_strdup (recording_block_entry_get_filename (block_of (iter->current)));
}

gboolean
recording_entry_block_iter_next (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  g_return_val_if_fail (entry != NULL, FALSE);
  g_return_val_if_fail (iter, FALSE);
  MutexLock lock (entry->lock);

  LookupTime lookup = step_lookup_time_locked (entry, iter);
  bool searched =
      valid (lookup.time) && (!valid (entry->stop_time) || earlier (lookup.time, entry->stop_time));
  GList *found = searched ? load_and_find_locked (entry, lookup.time, iter->current) : nullptr;

  // A deletion has already put the iterator on the successor of its
  // block: this step stands there, whatever the look-ahead found (a miss
  // past the successor must not end the walk before it was reached). The
  // load above still tells whether a block follows it.
  if (iter->moved)
    return finish_step_locked (entry, iter, false);

  if (searched && found == nullptr) {
    // Nothing holds the time after the gap: the walk ends, but a
    // look-ahead still steps onto the next block, the last of the walk.
    iter->current = lookup.look_ahead ? iter->current->next : nullptr;
    return finish_step_locked (entry, iter, true);
  }

  if (iter->current != nullptr)
    iter->current = iter->current->next;
  else
    iter->current = found;  // resuming after a deletion
  return finish_step_locked (entry, iter, false);
}

gboolean
recording_entry_block_iter_is_last (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  g_return_val_if_fail (entry != NULL, TRUE);
  g_return_val_if_fail (iter, TRUE);
  MutexLock lock (entry->lock);

  GList *node = iter->current;
  if (node == nullptr)
    return !valid (iter->resume_time);
  if (node->next != nullptr)
    return FALSE;
  RecordingBlockEntry *block = block_of (node);
  if (!valid (block->stop_time))
    return TRUE;
  if (!is_group_locked (entry) && valid (entry->stop_time))
    return !earlier (block->stop_time, entry->stop_time);
  return load_and_find_locked (entry, block->stop_time, node) == nullptr;
}

void
recording_entry_block_iter_free (RecordingEntry *entry, RecordingEntryBlockIter *iter)
{
  if (iter == nullptr)
    return;
  g_return_if_fail (entry != NULL);
  MutexLock lock (entry->lock);
  entry->iterators = g_list_remove (entry->iterators, iter);
  if (iter->handler_id != 0)
    g_signal_handler_disconnect (entry, iter->handler_id);
  g_free (iter);
}
