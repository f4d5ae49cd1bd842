// SPDX-License-Identifier: LGPL-2.1-or-later
// RecordingEntry: one recording, or one recording group, in memory; its
// identity, times, streams and trigger, and its recording metafile.
//
// Lock order: docs/lock-order.md. The entry's lock is not recursive:
// public operations take it once and call only _locked helpers.
#include "recording_entry.h"

#include "metafile.h"
#include "metafile/metafile_texts.h"
#include "rec_indexer_identifiers.h"
#include "rec_indexer_time.h"
#include "recording/block_directory_names.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/or_text.h"
#include "util/path_safety.h"
#include "util/time_compare.h"
#include "util/time_text.h"

G_DEFINE_TYPE (RecordingEntry, recording_entry, G_TYPE_OBJECT)

namespace {

enum {
  PROP_0,
  PROP_RECORDING_ID,
  PROP_STORAGE_ID,
  PROP_EVENT_NAME,
  PROP_TRIGGER_NAME,
};

// The name carries no extension; recording_entry_get_metafile_filename adds ".xml" itself.
constexpr const gchar *METAFILE_NAME = "recording";

// The old text is freed before the new one is copied, so value must not point into the field being
// replaced. A NULL value clears the field.
void
replace_text (gchar **field, const gchar *value)
{
  g_free (*field);
  *field = g_strdup (value);
}

// The trigger texts given as properties never overwrite stored ones.
void
store_if_absent (gchar **field, const gchar *value)
{
  if (*field == nullptr)
    *field = g_strdup (value);
}

// Lets the start time setter tell a repeated value from an attempt to change it.
bool
differs (const GTimeVal &a, const GTimeVal &b)
{
  return a.tv_sec != b.tv_sec || a.tv_usec != b.tv_usec;
}

// A new volume gets the recording under the directory of its start time in
// the zone now in force; the old volume keeps its copy.
gboolean
change_storage_locked (RecordingEntry *self, const gchar *storage_id) REQUIRES (self->lock)
{
  replace_text (&self->storage_id, storage_id);
  g_clear_pointer (&self->base_path, g_free);
  recording_entry_base_path_locked (self);
  return recording_entry_write_metafile_locked (self);
}

RecordingMetafileFields
metafile_fields_locked (RecordingEntry *self) REQUIRES (self->lock)
{
  RecordingMetafileFields f = {};
  f.recording_id = self->recording_id;
  f.group_id = recording_entry_is_recording_group (self) ? self->group_id : nullptr;
  f.source = self->source;
  f.start_time = self->start_time;
  f.stop_time = self->stop_time;
  f.video_encoding = self->video_encoding;
  f.width = self->width;
  f.height = self->height;
  f.framerate_num = self->framerate_num;
  f.framerate_den = self->framerate_den;
  f.audio_encoding = self->audio_encoding;
  f.bitrate = self->bitrate;
  f.samplerate = self->samplerate;
  f.trigger_name = self->trigger_name;
  f.trigger_trigger = self->trigger_trigger;
  f.trigger_type = self->trigger_type;
  return f;
}

// The text is owned by the returned pointer. In recording_entry_debug that temporary lives until
// the end of the g_print statement, long enough for its get () to be printed.
GCharPtr
shown_time (GTimeVal time)
{
  return time_text_or (time, "Invalid");
}

void
recording_entry_set_property (GObject *object, guint property_id, const GValue *value,
                              GParamSpec *pspec)
{
  RecordingEntry *self = RECORDING_ENTRY (object);
  MutexLock lock (self->lock);
  switch (property_id) {
  case PROP_RECORDING_ID:
    // The identity of an entry never changes.
    break;
  case PROP_STORAGE_ID:
    change_storage_locked (self, g_value_get_string (value));
    break;
  case PROP_EVENT_NAME:
    store_if_absent (&self->trigger_name, g_value_get_string (value));
    break;
  case PROP_TRIGGER_NAME:
    store_if_absent (&self->trigger_trigger, g_value_get_string (value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    break;
  }
}

void
recording_entry_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  RecordingEntry *self = RECORDING_ENTRY (object);
  MutexLock lock (self->lock);
  switch (property_id) {
  case PROP_RECORDING_ID:
    g_value_set_string (value, self->recording_id);
    break;
  case PROP_STORAGE_ID:
    g_value_set_string (value, self->storage_id);
    break;
  case PROP_EVENT_NAME:
    g_value_set_string (value, self->trigger_name);
    break;
  case PROP_TRIGGER_NAME:
    g_value_set_string (value, self->trigger_trigger);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    break;
  }
}

void
recording_entry_finalize (GObject *object)
{
  RecordingEntry *self = RECORDING_ENTRY (object);
  mutex_lock (self->lock);

  g_free (self->recording_id);
  g_free (self->group_id);
  g_free (self->base_path);
  g_free (self->storage_id);
  g_free (self->source);
  g_free (self->video_encoding);
  g_free (self->audio_encoding);
  g_free (self->trigger_name);
  g_free (self->trigger_trigger);
  g_free (self->trigger_type);

  g_clear_pointer (&self->block_table, g_hash_table_destroy);
  delete self->block_names;
  self->block_names = nullptr;
  while (GList *node = g_queue_pop_head_link (&self->blocks)) {
    // A block that someone still holds must not point at the freed node.
    if (IS_RECORDING_BLOCK_ENTRY (node->data)) {
      g_assert (RECORDING_BLOCK_ENTRY (node->data)->list_node == node);
      RECORDING_BLOCK_ENTRY (node->data)->list_node = nullptr;
    }
    g_object_unref (node->data);
    g_list_free_1 (node);
  }
  // The iterators belong to their callers; only the nodes are ours.
  g_list_free (self->iterators);
  self->iterators = nullptr;

  mutex_unlock (self->lock);
  mutex_free (self->lock);
  self->lock = nullptr;

  G_OBJECT_CLASS (recording_entry_parent_class)->finalize (object);
}

void
install_properties (GObjectClass *object_class)
{
  g_object_class_install_property (object_class, PROP_RECORDING_ID,
                                   g_param_spec_string ("recording_id", "The recording id",
                                                        "Unique identifier of the recording",
                                                        nullptr, G_PARAM_READWRITE));
  g_object_class_install_property (
      object_class, PROP_STORAGE_ID,
      g_param_spec_string ("storage_id", "The storage id of the recording media",
                           "The storage id of the recording media", nullptr, G_PARAM_READWRITE));
  g_object_class_install_property (
      object_class, PROP_EVENT_NAME,
      g_param_spec_string ("event_name", "The event name ",
                           "The name of the event creating the recording", nullptr,
                           G_PARAM_READWRITE));
  g_object_class_install_property (
      object_class, PROP_TRIGGER_NAME,
      g_param_spec_string ("trigger_name", "The trigger name ",
                           "The name of the trigger creating the recording", nullptr,
                           G_PARAM_READWRITE));
}

void
install_signals (RecordingEntryClass *klass)
{
  const GSignalFlags flags =
      (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
  klass->stop_recording_signal =
      g_signal_new ("stop_recording", G_TYPE_FROM_CLASS (klass), flags, 0, nullptr, nullptr,
                    g_cclosure_marshal_VOID__STRING, G_TYPE_NONE, 1, G_TYPE_STRING);
  klass->delete_recording_block_signal =
      g_signal_new ("delete_recording_block", G_TYPE_FROM_CLASS (klass), flags, 0, nullptr, nullptr,
                    g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
}

}  // namespace

static void
recording_entry_class_init (RecordingEntryClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = recording_entry_set_property;
  object_class->get_property = recording_entry_get_property;
  object_class->finalize = recording_entry_finalize;
  install_signals (klass);
  install_properties (object_class);
}

// Before the instance is shared: the guarded fields are set without the
// lock (here and in recording_entry_new).
static void
recording_entry_init (RecordingEntry *self) NO_THREAD_SAFETY_ANALYSIS
{
  self->lock = mutex_new ();
  rec_indexer_set_invalid_time (&self->start_time);
  rec_indexer_set_invalid_time (&self->stop_time);
  rec_indexer_set_time_zero (&self->removed_duration);
  // Keys are the blocks' own id texts; only the values are released.
  self->block_table = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, g_object_unref);
  g_queue_init (&self->blocks);
}

const gchar *
recording_entry_base_path_locked (RecordingEntry *entry) REQUIRES (entry->lock)
{
  if (entry->base_path == nullptr && rec_indexer_valid_time (entry->start_time))
    entry->base_path = create_recording_base_path (entry->recording_id, entry->start_time);
  return entry->base_path;
}

RecordingEntry *
recording_entry_new (const gchar *recording_id, const gchar *storage_id,
                     const GTimeVal *start_time) NO_THREAD_SAFETY_ANALYSIS
{
  g_return_val_if_fail (storage_id != NULL, NULL);
  g_return_val_if_fail (recording_id != NULL || (!recording_id && start_time), NULL);

  // The id names the recording's directory on the volume.
  if (recording_id != nullptr && !path_is_single_component (recording_id)) {
    g_warning ("Refusing recording id '%s': not a single path component", recording_id);
    return nullptr;
  }

  auto *self = static_cast<RecordingEntry *> (g_object_new (TYPE_RECORDING_ENTRY, nullptr));
  self->recording_id =
      recording_id != nullptr ? g_strdup (recording_id) : utils_create_recording_id (start_time);
  self->storage_id = g_strdup (storage_id);
  if (start_time != nullptr)
    self->start_time = *start_time;
  return self;
}

gboolean
recording_entry_set_recording_start_time (RecordingEntry *entry, const GTimeVal *start_time)
{
  g_return_val_if_fail (start_time != NULL, FALSE);
  MutexLock lock (entry->lock);
  // Once valid, the start time is fixed, since id and directory may already depend on it. With 100
  // s stored, 100 s again is accepted and rewrites the metafile, while 101 s returns FALSE.
  if (rec_indexer_valid_time (entry->start_time) && differs (entry->start_time, *start_time))
    return FALSE;
  // Its metafile could never be written, nor its events name its start.
  if (rec_indexer_valid_time (*start_time) && !time_has_text (*start_time)) {
    g_warning ("Refusing start time of recording '%s': %" G_GINT64_FORMAT
               " s since the Epoch is after 9999-12-31T23:59:59Z",
               entry->recording_id, static_cast<gint64> (start_time->tv_sec));
    return FALSE;
  }
  entry->start_time = *start_time;
  // The new start time is kept even when the write fails, so FALSE can mean either a refused time
  // or a failed write.
  return recording_entry_write_metafile_locked (entry);
}

gboolean
recording_entry_set_recording_stop_time (RecordingEntry *entry, const GTimeVal *stop_time)
{
  g_return_val_if_fail (stop_time != NULL, FALSE);
  MutexLock lock (entry->lock);
  // A stop time needs a valid start time to be measured against.
  if (!rec_indexer_valid_time (entry->start_time) || earlier (*stop_time, entry->start_time))
    return FALSE;
  // A later call replaces the stop time and rewrites the metafile. The time stays stored when that
  // write fails.
  entry->stop_time = *stop_time;
  return recording_entry_write_metafile_locked (entry);
}

// Either output may be NULL when the caller does not need it. Both times are read under one lock,
// so they belong together. TRUE vouches only for the start time: the stop time may still be
// invalid when none has been set.
gboolean
recording_entry_get_start_stop_times (RecordingEntry *self, GTimeVal *start_time,
                                      GTimeVal *stop_time)
{
  g_return_val_if_fail (self != NULL, FALSE);
  MutexLock lock (self->lock);
  if (!rec_indexer_valid_time (self->start_time))
    return FALSE;
  if (start_time != nullptr)
    *start_time = self->start_time;
  if (stop_time != nullptr)
    *stop_time = self->stop_time;
  return TRUE;
}

// The lock protects the lookup, not the returned text, which a change of storage frees. A caller
// that keeps the path longer must copy it.
const gchar *
recording_entry_get_base_path (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return recording_entry_base_path_locked (entry);
}

gchar *
recording_entry_get_metafile_filename (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  if (entry->deleted || !rec_indexer_valid_time (entry->start_time))
    return nullptr;
  const gchar *base_path = recording_entry_base_path_locked (entry);
  if (base_path == nullptr)
    return nullptr;
  return g_strdup_printf ("%s/%s.xml", base_path, METAFILE_NAME);
}

// Having a group id is what makes an entry a recording group, so passing NULL turns it back into a
// plain recording. The change stays in memory until something else writes the metafile.
gboolean
recording_entry_add_to_recording_group (RecordingEntry *entry, const gchar *group_id)
{
  MutexLock lock (entry->lock);
  replace_text (&entry->group_id, group_id);
  return TRUE;
}

// Replaces any earlier source in memory; no metafile is written here.
gboolean
recording_entry_add_source (RecordingEntry *entry, const gchar *source)
{
  MutexLock lock (entry->lock);
  replace_text (&entry->source, source);
  return TRUE;
}

gboolean
recording_entry_add_trigger_data (RecordingEntry *entry, const gchar *trigger_name,
                                  const gchar *trigger, const gchar *trigger_type)
{
  MutexLock lock (entry->lock);
  replace_text (&entry->trigger_name, trigger_name);
  replace_text (&entry->trigger_trigger, trigger);
  replace_text (&entry->trigger_type, trigger_type);
  return TRUE;
}

void
recording_entry_apply_indexed_fields (RecordingEntry *entry,
                                      const RecordingEntryIndexedFields *fields)
{
  MutexLock lock (entry->lock);
  if (fields->base_path != nullptr)
    replace_text (&entry->base_path, fields->base_path);
  else
    recording_entry_base_path_locked (entry);
  replace_text (&entry->trigger_name, fields->trigger_name);
  replace_text (&entry->trigger_trigger, fields->trigger_trigger);
  replace_text (&entry->trigger_type, fields->trigger_type);
  entry->stop_time = fields->stop_time;
}

gboolean
recording_entry_add_video_stream_properties (RecordingEntry *entry, const gchar *encoding,
                                             gint32 width, gint32 height, guint32 framerate_num,
                                             guint32 framerate_den)
{
  MutexLock lock (entry->lock);
  if (entry->video_encoding != nullptr)
    return FALSE;
  entry->video_encoding = g_strdup (encoding);
  entry->width = width;
  entry->height = height;
  entry->framerate_num = framerate_num;
  entry->framerate_den = framerate_den;
  return recording_entry_write_metafile_locked (entry);
}

gboolean
recording_entry_add_audio_stream_properties (RecordingEntry *entry, const gchar *encoding,
                                             gint32 bitrate, gint32 samplerate)
{
  MutexLock lock (entry->lock);
  // Follows the same rule as the video stream, but independently of it: a recording may have
  // either, both or none.
  if (entry->audio_encoding != nullptr)
    return FALSE;
  entry->audio_encoding = g_strdup (encoding);
  entry->bitrate = bitrate;
  entry->samplerate = samplerate;
  return recording_entry_write_metafile_locked (entry);
}

// Notified as writing the property is, after the lock is released: the
// cache follows the entry to its new volume.
gboolean
recording_entry_add_storage (RecordingEntry *entry, const gchar *storage_id)
{
  {
    MutexLock lock (entry->lock);
    change_storage_locked (entry, storage_id);
  }
  g_object_notify (G_OBJECT (entry), "storage_id");
  return TRUE;
}

// Removes nothing from the volume by itself. From now on the entry's metafile writes return FALSE,
// its blocks skip theirs and report success, and recording_entry_get_metafile_filename returns
// NULL.
void
recording_entry_set_deleted (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  entry->deleted = TRUE;
}

// Takes no lock, because metafile_fields_locked calls it with the entry's lock already held and
// locking again would deadlock.
gboolean
recording_entry_is_recording_group (RecordingEntry *entry)
{
  return entry->group_id != nullptr;
}

// Reads without the entry's lock, as a debugging aid that a holder of the
// lock may call too.
void
recording_entry_debug (RecordingEntry *entry, const gchar *caller) NO_THREAD_SAFETY_ANALYSIS
{
  g_print ("-----------------------\n");
  g_print ("Debug from: %s\n", or_text (caller, "(null)"));
  g_print ("-----------------------\n");
  if (entry == nullptr) {
    g_print ("RecordingEntry: is NULL\n");
    return;
  }
  g_print ("RecordingEntry: %p\n", (void *) entry);
  g_print ("  Id :'%s'\n", or_text (entry->recording_id, "(null)"));
  g_print ("  group id:'%s'\n", or_text (entry->group_id, "(null)"));
  g_print ("  storage :'%s'\n", or_text (entry->storage_id, "(null)"));
  g_print ("  recording path :'%s'\n", or_text (entry->base_path, "(null)"));
  g_print ("  start time :'%s'\n", shown_time (entry->start_time).get ());
  g_print ("  stop time :'%s'\n", shown_time (entry->stop_time).get ());
  g_print ("  source  :'%s'\n", or_text (entry->source, "(null)"));
  g_print ("  event name  :'%s'\n", or_text (entry->trigger_name, "(null)"));
  g_print ("  trigger name  :'%s'\n", or_text (entry->trigger_trigger, "(null)"));
  g_print ("  trigger type  :'%s'\n", or_text (entry->trigger_type, "(null)"));
  g_print ("  Recording blocks in: \n");
  g_print ("    Hash: %d\n", (int) g_hash_table_size (entry->block_table));
  g_print ("    List: %d\n", (int) g_queue_get_length (&entry->blocks));
  g_print ("  Iterators: %d\n", (int) g_list_length (entry->iterators));
  g_print ("-----------------------\n");
}

gboolean
recording_entry_write_metafile_locked (RecordingEntry *entry)
{
  mutex_assert_held (entry->lock);
  // A start time without text (one the indexer reported) is as good as none.
  if (entry->deleted || !time_has_text (entry->start_time))
    return FALSE;
  const gchar *base_path = recording_entry_base_path_locked (entry);
  gsize length = 0;
  GCharPtr text (recording_metafile_text (metafile_fields_locked (entry), &length));
  return metafile_write_file (entry->storage_id, base_path, METAFILE_NAME, text.get (), length);
}
