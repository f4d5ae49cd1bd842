// SPDX-License-Identifier: LGPL-2.1-or-later
// RecordingBlockEntry: one media file of a recording and its metafile.
//
// Lock order: docs/lock-order.md. A block never takes its
// recording's lock: it reads the recording's fields under the lock its
// caller already holds.
#include "recording_block_entry.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "metafile.h"
#include "metafile/metafile_failure.h"
#include "metafile/metafile_texts.h"
#include "metafile/metafile_write_private.h"
#include "rec_indexer_identifiers.h"
#include "rec_indexer_storage.h"
#include "rec_indexer_time.h"
#include "recording/block_directory_names.h"
#include "recording/block_private.h"
#include "recording/recording_entry_private.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/identifiers_private.h"
#include "util/or_text.h"
#include "util/time_text.h"

namespace {

// GObject reserves property id 0, so PROP_0 only holds that place.
enum {
  PROP_0,
  PROP_BLOCK_ID,
  PROP_STORAGE_ID,
  PROP_START_TIME,
  PROP_STOP_TIME,
  PROP_BASE_PATH,
  PROP_FILENAME,
  PROP_FILESIZE,
};

// Reads the recording's fields under the recording's lock that the
// block's caller holds; the public declarations of the block's operations
// cannot name that lock, so the analysis is told to take it on trust.
const gchar *
recording_base_path_of (RecordingBlockEntry *block)
{
  if (block->recording == nullptr)
    return nullptr;
  recording_lock_held_by_caller (block->recording);
  return recording_entry_base_path_locked (block->recording);
}

// "<recording base path>/<block base path>", or NULL when either is missing.
gchar *
block_directory_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  const gchar *recording_path = recording_base_path_of (block);
  const gchar *block_path = block_base_path_locked (block);
  if (recording_path == nullptr || block_path == nullptr)
    return nullptr;
  return g_strdup_printf ("%s/%s", recording_path, block_path);
}

// *@metafile_bytes (when given): the room the written metafile takes, or
// METAFILE_NOT_MEASURED when it was not written.
gboolean
write_metafile_locked (RecordingBlockEntry *block, guint64 *metafile_bytes = nullptr)
    REQUIRES (block->lock)
{
  if (metafile_bytes != nullptr)
    *metafile_bytes = METAFILE_NOT_MEASURED;
  if (block->recording != nullptr) {
    recording_lock_held_by_caller (block->recording);
    if (block->recording->deleted)
      return TRUE;
  }

  gsize length = 0;
  GCharPtr text (recording_block_entry_metafile_text_locked (block, &length));
  GCharPtr directory (block_directory_locked (block));
  // Without a recording directory there is no place on the volume to
  // write to; the write is not attempted, but fails like any other.
  if (!directory) {
    g_info (
        "Block %s of recording %s has no directory on the volume", block->block_id,
        or_text (block->recording != nullptr ? block->recording->recording_id : block->recording_id,
                 "(null)"));
    GCharPtr file_name (g_strconcat (block->block_id, ".xml", nullptr));
    return metafile_write_failed (block_storage_id_locked (block), file_name.get (), ENOENT);
  }
  if (metafile_bytes == nullptr)
    return metafile_write_file (block_storage_id_locked (block), directory.get (), block->block_id,
                                text.get (), length);
  return metafile_write_file_measured (block_storage_id_locked (block), directory.get (),
                                       block->block_id, text.get (), length, metafile_bytes);
}

// The space one file takes, or 0 with *found FALSE when it cannot be read.
guint64
file_size_of (const gchar *path, bool *found)
{
  struct stat st;
  if (stat (path, &st) != 0) {
    *found = false;
    return 0;
  }
  *found = true;
  // POSIX systems commonly count st_blocks in units of 512 bytes, whatever the block size of the
  // file system. A 5000 byte file stored in two 4096 byte blocks has 16 units and counts as 8192.
  // Where no blocks are reported, the length of the file is used instead.
  if (st.st_blocks != 0)
    return static_cast<guint64> (st.st_blocks) * 512;
  return static_cast<guint64> (st.st_size);
}

// @metafile_bytes: the room of the metafile as its write measured it, or
// METAFILE_NOT_MEASURED to look it up here.
guint64
measure_file_size_locked (RecordingBlockEntry *block, guint64 metafile_bytes) REQUIRES (block->lock)
{
  GCharPtr mount_path (rec_indexer_get_mount_path (block_storage_id_locked (block)));
  if (!mount_path)
    return 0;
  GCharPtr directory (block_directory_locked (block));
  if (!directory)
    return 0;

  GCharPtr stem (
      g_strdup_printf ("%s/%s/%s", mount_path.get (), directory.get (), block->block_id));
  GCharPtr media_name (g_strconcat (stem.get (), ".mkv", nullptr));
  bool media_found = false;
  guint64 media_size = file_size_of (media_name.get (), &media_found);
  if (!media_found)
    return 0;

  bool metafile_found = metafile_bytes != METAFILE_NOT_MEASURED;
  guint64 metafile_size = metafile_bytes;
  if (!metafile_found) {
    GCharPtr metafile_name (g_strconcat (stem.get (), ".xml", nullptr));
    metafile_size = file_size_of (metafile_name.get (), &metafile_found);
  }
  if (!metafile_found || media_size == 0 || metafile_size == 0)
    return 0;
  return media_size + metafile_size;
}

// What a new block's id must not be: one of its recording's blocks in
// memory, or the name of a block file in the directory the block will
// have on the volume (a block the recording no longer holds in memory,
// or one a killed producer of the same recording made).
struct BlockIdCheck {
  RecordingEntry *recording;
  // "<mount>/<recording directory>/<block directory>", or empty when the
  // volume is not mounted or the recording has no directory yet.
  std::string directory;
};

bool
block_id_taken (const gchar *block_id, gpointer user_data)
{
  auto *check = static_cast<BlockIdCheck *> (user_data);
  RecordingEntry *recording = check->recording;
  recording_lock_held_by_caller (recording);
  if (recording->block_table != nullptr && g_hash_table_contains (recording->block_table, block_id))
    return true;
  if (check->directory.empty ())
    return false;
  if (recording->block_names == nullptr)
    recording->block_names = new BlockDirectoryNames ();
  return recording->block_names->holds (check->directory, block_id);
}

BlockIdCheck
block_id_check_of (RecordingEntry *recording, const GTimeVal *start_time)
{
  recording_lock_held_by_caller (recording);
  BlockIdCheck check = { recording, {} };
  if (!rec_indexer_valid_time (*start_time))
    return check;
  const gchar *recording_path = recording_entry_base_path_locked (recording);
  GCharPtr mount_path (rec_indexer_get_mount_path (recording->storage_id));
  if (recording_path == nullptr || !mount_path)
    return check;
  GCharPtr block_path (create_block_base_path (*start_time));
  check.directory =
      std::string (mount_path.get ()) + "/" + recording_path + "/" + block_path.get ();
  return check;
}

// The recording's id as the block's metafile names it; the recording's
// fields are read under the lock the caller holds.
const gchar *
recording_id_of_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  return or_text (
      block->recording != nullptr ? block->recording->recording_id : block->recording_id, "(null)");
}

void
trace_opened_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  GCharPtr start (time_text_or (block->start_time, "Invalid"));
  g_debug ("Block '%s' of recording '%s' opened on storage '%s', starting %s", block->block_id,
           recording_id_of_locked (block), or_text (block_storage_id_locked (block), "(null)"),
           start.get ());
}

void
trace_closed_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  GCharPtr stop (time_text_or (block->stop_time, "Invalid"));
  g_debug ("Block '%s' of recording '%s' closed on storage '%s', stopping %s: %" G_GUINT64_FORMAT
           " bytes (media file and metafile)",
           block->block_id, recording_id_of_locked (block),
           or_text (block_storage_id_locked (block), "(null)"), stop.get (), block->file_size);
}

}  // namespace

// Strictly before: equal times give false, which lets a block stop at the very moment it started.
bool
time_before (const GTimeVal &a, const GTimeVal &b)
{
  return recording_block_start_time_data_compare_func (&a, &b, nullptr) < 0;
}

const gchar *
block_base_path_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  if (block->base_path != nullptr)
    return block->base_path;
  if (!rec_indexer_valid_time (block->start_time))
    return nullptr;
  block->base_path = create_block_base_path (block->start_time);
  return block->base_path;
}

const gchar *
block_storage_id_locked (RecordingBlockEntry *block) REQUIRES (block->lock)
{
  if (block->storage_id != nullptr || block->recording == nullptr)
    return block->storage_id;
  recording_lock_held_by_caller (block->recording);
  return block->recording->storage_id;
}

G_DEFINE_TYPE (RecordingBlockEntry, recording_block_entry, G_TYPE_OBJECT)

static void
recording_block_entry_set_property (GObject *object, guint prop_id, const GValue *,
                                    GParamSpec *pspec)
{
  // The values change only through the block's operations.
  G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
recording_block_entry_get_property (GObject *object, guint prop_id, GValue *value,
                                    GParamSpec *pspec)
{
  RecordingBlockEntry *self = RECORDING_BLOCK_ENTRY (object);
  // The lock is a plain GMutex and not recursive, so the cases below may call only helpers that do
  // not take it again.
  MutexLock lock (self->lock);

  switch (prop_id) {
  case PROP_BLOCK_ID:
  case PROP_FILENAME:
    g_value_set_string (value, self->block_id);
    break;
  case PROP_STORAGE_ID:
    g_value_set_string (value, block_storage_id_locked (self));
    break;
  case PROP_START_TIME:
    // The new text is handed over to the value, which frees it later. The g_value_set_string cases
    // copy, because there the text still belongs to the block or its recording.
    g_value_take_string (value, time_text (self->start_time).release ());
    break;
  case PROP_STOP_TIME:
    g_value_take_string (value, time_text (self->stop_time).release ());
    break;
  case PROP_BASE_PATH:
    g_value_set_string (value, block_base_path_locked (self));
    break;
  case PROP_FILESIZE:
    g_value_set_uint64 (value, self->file_size);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    break;
  }
}

// The recording pointer is left alone, since the block took no reference on it.
static void
recording_block_entry_finalize (GObject *object)
{
  RecordingBlockEntry *self = RECORDING_BLOCK_ENTRY (object);

  g_mutex_lock (self->lock);
  g_clear_pointer (&self->block_id, g_free);
  g_clear_pointer (&self->base_path, g_free);
  g_clear_pointer (&self->storage_id, g_free);
  g_clear_pointer (&self->recording_id, g_free);
  g_clear_pointer (&self->recording_path, g_free);
  // A GMutex must not be freed while it is locked, so it is released first.
  g_mutex_unlock (self->lock);
  mutex_free (self->lock);
  self->lock = nullptr;

  // The parent finalizer comes last because it tears down the base object that the fields above
  // live in.
  G_OBJECT_CLASS (recording_block_entry_parent_class)->finalize (object);
}

static GParamSpec *
string_property (const gchar *name, const gchar *nick, const gchar *blurb)
{
  return g_param_spec_string (name, nick, blurb, nullptr, G_PARAM_READWRITE);
}

static void
recording_block_entry_class_init (RecordingBlockEntryClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = recording_block_entry_set_property;
  object_class->get_property = recording_block_entry_get_property;
  object_class->finalize = recording_block_entry_finalize;

  g_object_class_install_property (
      object_class, PROP_BLOCK_ID,
      string_property ("block_id", "The block id", "Unique identifier of the recording block"));
  g_object_class_install_property (object_class, PROP_STORAGE_ID,
                                   string_property ("storage_id",
                                                    "The storage id of the recording media",
                                                    "The storage id of the recording media"));
  g_object_class_install_property (object_class, PROP_START_TIME,
                                   string_property ("start_time",
                                                    "The start time of the recording block",
                                                    "The start time of the recording block"));
  g_object_class_install_property (object_class, PROP_STOP_TIME,
                                   string_property ("stop_time",
                                                    "The stop time of the recording block",
                                                    "The stop time of the recording block"));
  g_object_class_install_property (object_class, PROP_BASE_PATH,
                                   string_property ("base_path",
                                                    "The base path of the recording block",
                                                    "The base path of the recording block"));
  g_object_class_install_property (
      object_class, PROP_FILENAME,
      string_property ("filename", "The filename of the recording block",
                       "The filename of the recording block with no file extension"));
  g_object_class_install_property (
      object_class, PROP_FILESIZE,
      g_param_spec_uint64 ("filesize", "The filesize of the recording block",
                           "The filesize is the sum of the Matroska and XML file sizes.", 0,
                           G_MAXUINT64, 0, G_PARAM_READABLE));

  klass->delete_recording_block_signal = g_signal_new (
      "delete_recording_block", G_TYPE_FROM_CLASS (klass),
      static_cast<GSignalFlags> (G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS), 0,
      nullptr, nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

static void
recording_block_entry_init (RecordingBlockEntry *self)
{
  self->lock = mutex_new ();
  // An invalid time means "not set yet", which the setters test for. Zero-filled fields would read
  // as the Epoch instead.
  rec_indexer_set_invalid_time (&self->start_time);
  rec_indexer_set_invalid_time (&self->stop_time);
}

RecordingBlockEntry *
recording_block_entry_new (RecordingEntry *recording, const GTimeVal *start_time)
{
  g_return_val_if_fail (recording != NULL, NULL);
  g_return_val_if_fail (start_time != NULL, NULL);
  recording_lock_held_by_caller (recording);

  BlockIdCheck check = block_id_check_of (recording, start_time);
  GCharPtr block_id (utils_create_untaken_block_id (start_time, block_id_taken, &check));
  if (!block_id) {
    g_warning ("No free block id for recording '%s' at %" G_GINT64_FORMAT
               " s since the Epoch: %u drawn ids were all taken",
               or_text (recording->recording_id, "(null)"),
               static_cast<gint64> (start_time->tv_sec), BLOCK_ID_DRAWS);
    return nullptr;
  }
  if (!check.directory.empty () && recording->block_names != nullptr)
    recording->block_names->add (check.directory, block_id.get ());

  auto *self = RECORDING_BLOCK_ENTRY (g_object_new (TYPE_RECORDING_BLOCK_ENTRY, nullptr));
  self->recording = recording;
  self->storage_id = g_strdup (recording->storage_id);
  self->recording_id = g_strdup (recording->recording_id);
  self->recording_path = g_strdup (recording->base_path);
  self->block_id = block_id.release ();
  return self;
}

gboolean
recording_block_entry_set_start_time (RecordingBlockEntry *block, const GTimeVal *start_time)
{
  g_return_val_if_fail (start_time != NULL, FALSE);
  MutexLock lock (block->lock);

  if (rec_indexer_valid_time (block->start_time) || !rec_indexer_valid_time (*start_time))
    return FALSE;
  // Its metafile could never be written, nor its events name its start.
  if (!time_has_text (*start_time)) {
    g_warning ("Refusing start time of block '%s' of recording '%s': %" G_GINT64_FORMAT
               " s since the Epoch is after 9999-12-31T23:59:59Z",
               block->block_id, or_text (block->recording_id, ""),
               static_cast<gint64> (start_time->tv_sec));
    return FALSE;
  }
  block->start_time = *start_time;
  block_base_path_locked (block);
  // A failed write has been logged and reported by the writer; the block
  // keeps its start time all the same.
  write_metafile_locked (block);
  if (debug_trace_enabled ())
    trace_opened_locked (block);
  return TRUE;
}

gboolean
recording_block_entry_set_stop_time (RecordingBlockEntry *block, const GTimeVal *stop_time,
                                     gboolean time_only)
{
  g_return_val_if_fail (stop_time != NULL, FALSE);
  MutexLock lock (block->lock);

  if (!rec_indexer_valid_time (block->start_time) || !rec_indexer_valid_time (*stop_time)
      || time_before (*stop_time, block->start_time))
    return FALSE;
  block->stop_time = *stop_time;
  if (time_only)
    return TRUE;
  guint64 metafile_bytes = METAFILE_NOT_MEASURED;
  if (!write_metafile_locked (block, &metafile_bytes))
    return FALSE;
  block->file_size = measure_file_size_locked (block, metafile_bytes);
  if (debug_trace_enabled ())
    trace_closed_locked (block);
  return TRUE;
}

// The text belongs to the block, carries no extension, and must not be freed by the caller.
const gchar *
recording_block_entry_get_filename (RecordingBlockEntry *block)
{
  return block->block_id;
}

gchar *
recording_block_entry_metafile_text_locked (RecordingBlockEntry *block, gsize *length)
    REQUIRES (block->lock)
{
  BlockMetafileFields fields = {};
  fields.block_id = block->block_id;
  fields.recording_id =
      block->recording != nullptr ? block->recording->recording_id : block->recording_id;
  fields.start_time = block->start_time;
  fields.stop_time = block->stop_time;
  return block_metafile_text (fields, length);
}

// Seconds decide first, so 5 s 900000 us sorts before 6 s 0 us. The parts are compared and not
// subtracted, because a difference of two tv_sec values may not fit a gint. The unused last
// parameter gives the function the form of a GCompareDataFunc.
gint
recording_block_start_time_data_compare_func (const GTimeVal *a, const GTimeVal *b, gpointer)
{
  if (a->tv_sec != b->tv_sec)
    return a->tv_sec < b->tv_sec ? -1 : 1;
  if (a->tv_usec != b->tv_usec)
    return a->tv_usec < b->tv_usec ? -1 : 1;
  return 0;
}

// Neither block's lock is taken, so the start times must not change while a list is being sorted
// or searched with this.
gint
recording_block_start_time_compare_func (RecordingBlockEntry *a, RecordingBlockEntry *b)
{
  return recording_block_start_time_data_compare_func (&a->start_time, &b->start_time, nullptr);
}

// The times must match to the microsecond: a block that stops at 10 s 0 us is not followed by one
// that starts at 10 s 1 us.
gboolean
recording_block_is_next_block (RecordingBlockEntry *a, RecordingBlockEntry *b)
{
  return a->stop_time.tv_sec == b->start_time.tv_sec
         && a->stop_time.tv_usec == b->start_time.tv_usec;
}

void
recording_block_debug (RecordingBlockEntry *block)
{
  GCharPtr start = time_text (block->start_time);
  GCharPtr stop = time_text (block->stop_time);

  g_print ("-----------------------\n");
  g_print ("RecordingBlockEntry: %p\n", static_cast<void *> (block));
  g_print ("-----------------------\n");
  // Absent texts print the way the C library prints them, without handing
  // it a NULL: a block from the indexer often has no recording path.
  g_print ("  block id %s\n", or_text (block->block_id, "(null)"));
  g_print ("  recording id %s\n", or_text (block->recording_id, "(null)"));
  g_print ("  recording path %s\n", or_text (block->recording_path, "(null)"));
  g_print ("  start time %s\n", start ? start.get () : "Invalid");
  g_print ("  stop time %s\n", stop ? stop.get () : "Invalid");
  g_print ("-----------------------\n");
}
