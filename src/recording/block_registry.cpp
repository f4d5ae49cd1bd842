// SPDX-License-Identifier: LGPL-2.1-or-later
// The blocks of a recording entry: the table by id and the list in
// start-time order, kept in step.
//
// Every operation runs under the entry's lock (the _locked ones under the
// caller's); block operations take the block's lock inside. The
// "delete_recording_block" handlers run under the entry's lock.
#include "recording_entry.h"

#include <cstring>

#include "rec_indexer_time.h"
#include "recording/block_private.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/path_safety.h"

namespace {

// Beyond this many blocks the periodic purge evicts the oldest ones.
constexpr guint PURGE_THRESHOLD = 576;

RecordingBlockEntry *
block_of (GList *node)
{
  return static_cast<RecordingBlockEntry *> (node->data);
}

// Links @link into @queue right after @sibling, or at the head when
// @sibling is NULL. The link itself is kept, so an iterator standing on it
// stays on it.
void
queue_link_after (GQueue *queue, GList *sibling, GList *link)
{
  link->prev = sibling;
  if (sibling != nullptr) {
    link->next = sibling->next;
    sibling->next = link;
  } else {
    link->next = queue->head;
    queue->head = link;
  }
  if (link->next != nullptr)
    link->next->prev = link;
  else
    queue->tail = link;
  queue->length++;
}

// The last node whose block starts strictly earlier than @block, searched
// from the tail: blocks arrive in time order, so this is normally the tail
// itself. Inserting after it puts @block before the first block that
// starts at the same time or later.
GList *
insertion_sibling (GQueue *blocks, RecordingBlockEntry *block)
{
  for (GList *node = blocks->tail; node != nullptr; node = node->prev) {
    if (recording_block_start_time_compare_func (block_of (node), block) < 0)
      return node;
  }
  return nullptr;
}

// A block linked between two others may overlap either of them; the
// iterator's search then no longer relies on the list being in sequence.
void
note_sequence_of_locked (RecordingEntry *entry, GList *link) REQUIRES (entry->lock)
{
  if ((link->prev != nullptr && !block_ends_by_start_of (block_of (link->prev), block_of (link)))
      || (link->next != nullptr
          && !block_ends_by_start_of (block_of (link), block_of (link->next))))
    entry->blocks_in_sequence = FALSE;
}

void
link_sorted_locked (RecordingEntry *entry, GList *link) REQUIRES (entry->lock)
{
  GList *sibling = insertion_sibling (&entry->blocks, block_of (link));
  queue_link_after (&entry->blocks, sibling, link);
  note_sequence_of_locked (entry, link);
}

// A new node for a block that is not listed yet; the block keeps it, so
// that neither a re-placement nor the removal has to search the list.
void
insert_sorted_locked (RecordingEntry *entry, RecordingBlockEntry *block) REQUIRES (entry->lock)
{
  g_assert (block->list_node == nullptr);
  GList *link = g_list_alloc ();
  link->data = g_object_ref (block);
  block->list_node = link;
  link_sorted_locked (entry, link);
}

// Unlinks and frees the block's node and gives up the list's reference.
void
unlink_block_locked (RecordingEntry *entry, RecordingBlockEntry *block) REQUIRES (entry->lock)
{
  GList *node = block->list_node;
  g_assert (node != nullptr && node->data == block);
  block->list_node = nullptr;
  g_queue_delete_link (&entry->blocks, node);
  g_object_unref (block);
}

// Places a block that was just given its start time; one that stands in
// the list already moves to its new place, keeping its node.
void
place_block_locked (RecordingEntry *entry, RecordingBlockEntry *block) REQUIRES (entry->lock)
{
  GList *node = block->list_node;
  g_assert (node == nullptr || node->data == block);
  if (node != nullptr) {
    // Its old neighbours meet: the search checks the sequence again.
    entry->blocks_in_sequence = FALSE;
    g_queue_unlink (&entry->blocks, node);
    link_sorted_locked (entry, node);
  } else {
    insert_sorted_locked (entry, block);
  }
  recording_block_entry_send_event_new_recording_block (block);
}

void
table_insert_locked (RecordingEntry *entry, RecordingBlockEntry *block) REQUIRES (entry->lock)
{
  // Replace, not insert: the key must be the text of the block now held.
  g_hash_table_replace (entry->block_table, block->block_id, g_object_ref (block));
}

bool
iterator_stands_on_locked (RecordingEntry *entry, GList *node) REQUIRES (entry->lock)
{
  for (GList *l = entry->iterators; l != nullptr; l = l->next) {
    auto *iter = static_cast<RecordingEntryBlockIter *> (l->data);
    if (iter->current == node)
      return true;
  }
  return false;
}

void
purge_locked (RecordingEntry *entry, bool all) REQUIRES (entry->lock)
{
  guint n = g_hash_table_size (entry->block_table);
  if (!all && n <= PURGE_THRESHOLD)
    return;
  guint count = all ? n : n - PURGE_THRESHOLD;

  while (count > 0 && entry->blocks.head != nullptr) {
    GList *head = entry->blocks.head;
    if (iterator_stands_on_locked (entry, head))
      return;
    RecordingBlockEntry *block = block_of (head);
    // A list block missing from the table would stay at the head forever.
    if (!recording_entry_remove_block_locked (entry, block->block_id, FALSE)
        || entry->blocks.head == head)
      return;
    count--;
  }
}

// The entry's start time follows a removed head block when the next block
// continues it without a gap.
void
move_start_time_past_locked (RecordingEntry *entry, GList *node) REQUIRES (entry->lock)
{
  if (recording_entry_is_recording_group (entry) || node != entry->blocks.head
      || node->next == nullptr)
    return;
  RecordingBlockEntry *next = block_of (node->next);
  if (recording_block_is_next_block (block_of (node), next))
    entry->start_time = next->start_time;
}

void
add_removed_duration_locked (RecordingEntry *entry, RecordingBlockEntry *block)
    REQUIRES (entry->lock)
{
  GTimeVal duration;
  rec_indexer_compute_duration (block->stop_time, block->start_time, &duration);
  rec_indexer_sum_time_val (duration, &entry->removed_duration);
}

bool
block_input_is_safe (const gchar *recording_id, const gchar *recording_path, const gchar *block_id,
                     const gchar *block_directory)
{
  if (!path_is_single_component (block_id))
    return false;
  if (block_directory != nullptr && !path_is_single_component (block_directory))
    return false;
  if (recording_id != nullptr && recording_path != nullptr
      && !path_is_safe_relative (recording_path))
    return false;
  return true;
}

// The block directory name of an indexer's block path: what stands before
// the first "/" (all of it without one), as splitting it into at most two
// pieces would give; NULL for no path or an empty one, which splits into
// no piece.
gchar *
first_path_piece (const gchar *block_path)
{
  if (block_path == nullptr || block_path[0] == '\0')
    return nullptr;
  const gchar *slash = std::strchr (block_path, '/');
  return slash != nullptr ? g_strndup (block_path, slash - block_path) : g_strdup (block_path);
}

// "<block dir>/<block id>" and the storage id of a held block, or NULL
// without a base path.
gchar *
block_filename_of (RecordingBlockEntry *block, gchar **storage_id)
{
  gchar *block_storage_id = nullptr;
  gchar *base_path = nullptr;
  gchar *filename = nullptr;
  g_object_get (block, "storage_id", &block_storage_id, "base_path", &base_path, "filename",
                &filename, nullptr);
  GCharPtr owned_storage_id (block_storage_id);
  GCharPtr owned_base_path (base_path);
  GCharPtr owned_filename (filename);
  if (!owned_base_path)
    return nullptr;
  *storage_id = owned_storage_id.release ();
  return g_strdup_printf ("%s/%s", owned_base_path.get (), owned_filename.get ());
}

}  // namespace

RecordingBlockEntry *
recording_entry_lookup_block_locked (RecordingEntry *entry, const gchar *block_id)
    REQUIRES (entry->lock)
{
  auto *block =
      static_cast<RecordingBlockEntry *> (g_hash_table_lookup (entry->block_table, block_id));
  if (block == nullptr)
    return nullptr;
  g_object_ref (block);

  if (!str_equal0 (block->recording_id, entry->recording_id)) {
    g_free (entry->recording_id);
    entry->recording_id = g_strdup (block->recording_id);
    g_free (entry->base_path);
    entry->base_path = g_strdup (block->recording_path);
  }
  return block;
}

gchar *
recording_entry_get_new_block (RecordingEntry *entry, const GTimeVal *start_time)
{
  g_return_val_if_fail (start_time != NULL, NULL);
  MutexLock lock (entry->lock);

  GObjectPtr<RecordingBlockEntry> block (recording_block_entry_new (entry, start_time));
  if (!block)
    return nullptr;
  if (recording_entry_is_recording_group (entry))
    purge_locked (entry, true);
  table_insert_locked (entry, block.get ());
  if (!recording_block_entry_set_start_time (block.get (), start_time))
    return nullptr;
  place_block_locked (entry, block.get ());
  return g_strdup (block->block_id);
}

gboolean
recording_entry_set_block_start_time (RecordingEntry *self, const gchar *block_id,
                                      const GTimeVal *start_time)
{
  g_return_val_if_fail (self != NULL && block_id != NULL, FALSE);
  MutexLock lock (self->lock);

  GObjectPtr<RecordingBlockEntry> block (recording_entry_lookup_block_locked (self, block_id));
  if (!block || !recording_block_entry_set_start_time (block.get (), start_time))
    return FALSE;
  place_block_locked (self, block.get ());
  return TRUE;
}

gboolean
recording_entry_set_block_stop_time (RecordingEntry *self, const gchar *block_id,
                                     const GTimeVal *stop_time, gboolean time_only)
{
  g_return_val_if_fail (self != NULL && block_id != NULL, FALSE);
  MutexLock lock (self->lock);

  GObjectPtr<RecordingBlockEntry> block (recording_entry_lookup_block_locked (self, block_id));
  if (!block || !recording_block_entry_set_stop_time (block.get (), stop_time, time_only))
    return FALSE;
  // Only the last block may run on past the start of a next one.
  if (self->blocks.tail == nullptr || block_of (self->blocks.tail) != block.get ())
    self->blocks_in_sequence = FALSE;
  if (!time_only)
    recording_block_entry_send_event_finished_recording_block (block.get ());
  return TRUE;
}

gboolean
recording_entry_get_recording_block_times (RecordingEntry *self, const gchar *block_id,
                                           GTimeVal *start_time, GTimeVal *stop_time)
{
  g_return_val_if_fail (self != NULL && block_id != NULL, FALSE);
  g_return_val_if_fail (start_time != NULL && stop_time != NULL, FALSE);
  MutexLock lock (self->lock);

  GObjectPtr<RecordingBlockEntry> block (recording_entry_lookup_block_locked (self, block_id));
  if (!block)
    return FALSE;
  MutexLock block_lock (block->lock);
  *start_time = block->start_time;
  *stop_time = block->stop_time;
  return TRUE;
}

gchar *
recording_entry_get_block_filename (RecordingEntry *entry, const gchar *block_id,
                                    gchar **storage_id)
{
  if (storage_id != nullptr)
    *storage_id = nullptr;
  g_return_val_if_fail (entry != NULL && block_id != NULL, NULL);
  g_return_val_if_fail (storage_id != NULL, NULL);

  RecordingBlockEntry *block_entry = nullptr;
  gchar *filename = nullptr;
  {
    MutexLock lock (entry->lock);
    block_entry = recording_entry_lookup_block_locked (entry, block_id);
    if (block_entry != nullptr) {
      filename = block_filename_of (block_entry, storage_id);
      g_object_unref (block_entry);
    }
  }
  // Logged only once the entry's lock is free again; the pointer is only
  // tested, no longer used.
  g_return_val_if_fail (block_entry, NULL);
  return filename;
}

gchar *
recording_entry_get_block_path (RecordingEntry *entry, const gchar *block_id, gchar **storage_id)
{
  *storage_id = nullptr;
  g_return_val_if_fail (entry != NULL && block_id != NULL, NULL);

  bool held = false;
  gchar *path = nullptr;
  {
    MutexLock lock (entry->lock);
    GObjectPtr<RecordingBlockEntry> block (recording_entry_lookup_block_locked (entry, block_id));
    held = static_cast<bool> (block);
    if (held) {
      GCharPtr relative (block_filename_of (block.get (), storage_id));
      const gchar *recording_dir = recording_entry_base_path_locked (entry);
      if (relative && recording_dir != nullptr)
        path = g_strdup_printf ("%s/%s", recording_dir, relative.get ());
    }
  }
  if (path == nullptr)
    g_clear_pointer (storage_id, g_free);
  // Logged only once the entry's lock is free again.
  gboolean block_entry = held;
  g_return_val_if_fail (block_entry, NULL);
  return path;
}

void
recording_entry_new_block_full_locked (RecordingEntry *entry, const gchar *recording_id,
                                       const gchar *recording_path, const gchar *block_id,
                                       const gchar *storage_id, const gchar *block_path,
                                       const GTimeVal *start_time, const GTimeVal *stop_time)
{
  mutex_assert_held (entry->lock);
  if (block_id != nullptr && g_hash_table_contains (entry->block_table, block_id))
    return;

  GCharPtr directory_piece (first_path_piece (block_path));
  const gchar *block_directory = directory_piece.get ();
  if (!block_input_is_safe (recording_id, recording_path, block_id, block_directory)) {
    g_warning ("Skipping block '%s' of recording '%s': unsafe block id or path", block_id,
               entry->recording_id);
    return;
  }

  GObjectPtr<RecordingBlockEntry> block (
      RECORDING_BLOCK_ENTRY (g_object_new (TYPE_RECORDING_BLOCK_ENTRY, nullptr)));
  block->block_id = g_strdup (block_id);
  if (!str_equal0 (storage_id, entry->storage_id))
    block->storage_id = g_strdup (storage_id);
  block->start_time = *start_time;
  block->stop_time = *stop_time;
  block->recording = entry;
  if (recording_id != nullptr) {
    block->recording_id = g_strdup (recording_id);
    block->recording_path = g_strdup (recording_path);
  } else {
    block->recording_id = g_strdup (entry->recording_id);
  }
  if (block_directory != nullptr) {
    block->base_path = directory_piece.release ();
  } else {
    gchar *derived = nullptr;
    g_object_get (block.get (), "base_path", &derived, nullptr);
    g_free (derived);
  }

  table_insert_locked (entry, block.get ());
  insert_sorted_locked (entry, block.get ());
}

gboolean
recording_entry_remove_block (RecordingEntry *entry, const gchar *block_id)
{
  MutexLock lock (entry->lock);
  return recording_entry_remove_block_locked (entry, block_id, TRUE);
}

gboolean
recording_entry_remove_block_locked (RecordingEntry *entry, const gchar *block_id, gboolean signal)
{
  mutex_assert_held (entry->lock);
  g_return_val_if_fail (block_id != NULL, FALSE);

  auto *block =
      static_cast<RecordingBlockEntry *> (g_hash_table_lookup (entry->block_table, block_id));
  if (block == nullptr)
    return TRUE;
  GList *node = block->list_node;
  if (node == nullptr)
    return FALSE;

  if (signal) {
    move_start_time_past_locked (entry, node);
    g_signal_emit (entry, RECORDING_ENTRY_GET_CLASS (entry)->delete_recording_block_signal, 0,
                   node);
  }
  add_removed_duration_locked (entry, block);
  unlink_block_locked (entry, block);
  // The table's reference goes last: the key is the block's own text.
  g_hash_table_remove (entry->block_table, block->block_id);
  return TRUE;
}

void
recording_entry_purge_cache (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  purge_locked (entry, false);
}

gboolean
recording_entry_try_purge_cache (RecordingEntry *entry)
{
  if (!mutex_trylock (entry->lock))
    return FALSE;
  purge_locked (entry, false);
  mutex_unlock (entry->lock);
  return TRUE;
}
