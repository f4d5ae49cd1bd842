// SPDX-License-Identifier: LGPL-2.1-or-later
// The producer's recording calls: storage checks, the events that follow
// accepted changes, the rule that a deleted recording ignores stop times,
// the group step of block stop times and full file paths.
#include <string>

#include "api/api_private.h"
#include "api/new_recording_failures.h"
#include "metafile/failure_note.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/time_text.h"

namespace {

// A snapshot: deletion events arrive independently of the producer's calls, so the flag may be set
// right after the lock is released.
bool
entry_is_deleted (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return entry->deleted;
}

// Returns a copy that the caller frees, or NULL for an entry without a group.
gchar *
entry_group_id (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  return g_strdup (entry->group_id);
}

// The group entry, when cached, keeps the member's block times too; its
// outcome does not change the member's result.
void
set_group_block_stop_time (RecordingEntryCache *cache, RecordingEntry *entry, const gchar *block_id,
                           const GTimeVal *stop_time)
{
  GCharPtr group_id (entry_group_id (entry));
  if (group_id == nullptr)
    return;
  RecordingEntry *group =
      recording_entry_cache_get_recording_group (cache, group_id.get (), nullptr, FALSE);
  if (group == nullptr)
    return;
  recording_entry_set_block_stop_time (group, block_id, stop_time, TRUE);
  g_object_unref (group);
}

// A volume the manager does not list with a mount path, or one it lists
// that is unavailable, going away or removed.
void
report_not_usable (const gchar *recording_id, const gchar *storage_id)
{
  GCharPtr mount_path (rec_indexer_get_mount_path (storage_id));
  if (mount_path == nullptr) {
    new_recording_failure_report (recording_id, storage_id, NewRecordingFailure::NOT_USABLE,
                                  "the storage is not usable: no volume of this id is listed "
                                  "with a mount path");
    return;
  }
  GCharPtr reason (g_strdup_printf ("the storage mounted at '%s' is not usable: it is not "
                                    "available, going away or removed",
                                    mount_path.get ()));
  new_recording_failure_report (recording_id, storage_id, NewRecordingFailure::NOT_USABLE,
                                reason.get ());
}

void
report_not_writable (const gchar *recording_id, const gchar *storage_id)
{
  GCharPtr mount_path (rec_indexer_get_mount_path (storage_id));
  GCharPtr reason (g_strdup_printf ("the storage mounted at '%s' is not writable: it is full, "
                                    "locked or read-only",
                                    mount_path != nullptr ? mount_path.get () : ""));
  new_recording_failure_report (recording_id, storage_id, NewRecordingFailure::NOT_WRITABLE,
                                reason.get ());
}

// The first metafile could not be written, or the start time was one no
// metafile can hold. A start time refused as too late has been named in
// the entry's own warning already.
void
report_start_failed (const gchar *recording_id, const gchar *storage_id, const GTimeVal *start_time)
{
  std::string reported;
  int error = 0;
  if (metafile_failure_noted (&reported, &error)) {
    GCharPtr reason (g_strdup_printf ("its metafile '%s' could not be written: %s",
                                      reported.c_str (), g_strerror (error)));
    new_recording_failure_report (recording_id, storage_id, NewRecordingFailure::METAFILE,
                                  reason.get ());
    return;
  }
  if (start_time != nullptr && !rec_indexer_valid_time (*start_time)) {
    GCharPtr reason (g_strdup_printf ("its start time (%ld s, %ld us) is not a valid time",
                                      (long) start_time->tv_sec, (long) start_time->tv_usec));
    new_recording_failure_report (recording_id, storage_id, NewRecordingFailure::START_TIME,
                                  reason.get ());
  }
}

void
trace_recording_opened (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  GCharPtr start (time_text_or (entry->start_time, "Invalid"));
  if (entry->group_id != nullptr)
    g_debug ("Recording '%s' of group '%s' opened on storage '%s', starting %s",
             entry->recording_id, entry->group_id, entry->storage_id, start.get ());
  else
    g_debug ("Recording '%s' opened on storage '%s', starting %s", entry->recording_id,
             entry->storage_id, start.get ());
}

}  // namespace

// Only makes the text, from the current wall-clock time. No entry is created until the id is
// passed to one of the functions below.
gchar *
rec_indexer_get_new_recording_id (void)
{
  GTimeVal now;
  g_get_current_time (&now);
  return utils_create_recording_id (&now);
}

RecordingEntry *
rec_indexer_new_recording_with_group (const gchar *group_id, const gchar *recording_id,
                                      const gchar *storage_id, const GTimeVal *start_time)
{
  VolumeManager *library_volume_manager = rec_indexer_library_volume_manager ();
  g_return_val_if_fail (library_volume_manager != NULL, NULL);
  if (!volume_manager_is_useable (library_volume_manager, storage_id)) {
    report_not_usable (recording_id, storage_id);
    return nullptr;
  }
  if (!volume_manager_is_writable (library_volume_manager, storage_id)) {
    report_not_writable (recording_id, storage_id);
    return nullptr;
  }

  RecordingEntry *entry = recording_entry_new (recording_id, storage_id, start_time);
  if (entry == nullptr)
    return nullptr;

  if (group_id != nullptr && !recording_entry_add_to_recording_group (entry, group_id)) {
    g_object_unref (entry);
    return nullptr;
  }

  RecordingEntryCache *cache = rec_indexer_library_cache ();
  if (cache != nullptr && !recording_entry_is_recording_group (entry))
    recording_entry_cache_insert (cache, entry);

  metafile_failure_forget ();
  if (!recording_entry_set_recording_start_time (entry, start_time)) {
    report_start_failed (recording_id, storage_id, start_time);
    g_object_unref (entry);
    return nullptr;
  }
  new_recording_failures_volume_ok (storage_id);
  if (debug_trace_enabled ())
    trace_recording_opened (entry);
  return entry;
}

RecordingEntry *
rec_indexer_new_recording (const gchar *recording_id, const gchar *storage_id,
                           const GTimeVal *start_time)
{
  return rec_indexer_new_recording_with_group (nullptr, recording_id, storage_id, start_time);
}

// The result is fixed at TRUE and says nothing about what the entry did with the source.
gboolean
rec_indexer_add_source (RecordingEntry *entry, const gchar *source)
{
  recording_entry_add_source (entry, source);
  return TRUE;
}

// Announces the recording only after its trigger data was accepted, creation before start. Each
// accepted call goes through both send steps; a refused one sends nothing.
gboolean
rec_indexer_add_trigger_data (RecordingEntry *entry, const gchar *trigger_name,
                              const gchar *trigger, const gchar *trigger_type)
{
  if (!recording_entry_add_trigger_data (entry, trigger_name, trigger, trigger_type))
    return FALSE;
  recording_entry_send_event_create_recording (entry);
  recording_entry_send_event_started_recording (entry);
  return TRUE;
}

gboolean
rec_indexer_add_video_stream_properties (RecordingEntry *entry, const gchar *encoding, gint width,
                                         gint height, guint framerate_num, guint framerate_den)
{
  if (!recording_entry_add_video_stream_properties (entry, encoding, width, height, framerate_num,
                                                    framerate_den))
    return FALSE;
  recording_entry_send_event_add_recording_stream_video (entry);
  return TRUE;
}

gboolean
rec_indexer_add_audio_stream_properties (RecordingEntry *entry, const gchar *encoding, gint bitrate,
                                         gint samplerate)
{
  if (!recording_entry_add_audio_stream_properties (entry, encoding, bitrate, samplerate))
    return FALSE;
  recording_entry_send_event_add_recording_stream_audio (entry);
  return TRUE;
}

gboolean
rec_indexer_add_storage (RecordingEntry *entry, const gchar *storage_id)
{
  recording_entry_add_storage (entry, storage_id);
  return TRUE;
}

gboolean
rec_indexer_set_recording_stop_time (RecordingEntry *entry, const GTimeVal *stop_time)
{
  // Removing a recording marks it deleted before its stop handlers run, so a producer that reacts
  // by setting the stop time arrives here. It gets TRUE, while no time is stored and no finished
  // event is sent.
  if (entry_is_deleted (entry))
    return TRUE;
  if (!recording_entry_set_recording_stop_time (entry, stop_time))
    return FALSE;
  recording_entry_send_event_finished_recording (entry);
  return TRUE;
}

gboolean
rec_indexer_get_start_stop_times (RecordingEntry *entry, GTimeVal *start_time, GTimeVal *stop_time)
{
  g_return_val_if_fail (entry != NULL, FALSE);
  g_return_val_if_fail (start_time != NULL || stop_time != NULL, FALSE);
  return recording_entry_get_start_stop_times (entry, start_time, stop_time);
}

// Joins the volume's mount path and the entry's relative name: "/mnt/card" and "a/b" give
// "/mnt/card/a/b". The caller frees the result.
gchar *
rec_indexer_get_recording_metafile_filename (RecordingEntry *entry)
{
  GCharPtr relative (recording_entry_get_metafile_filename (entry));
  if (relative == nullptr)
    return nullptr;
  gchar *raw_storage_id = nullptr;
  // g_object_get hands out a copy of a string property, which the smart pointer below takes over
  // so that each return path frees it.
  g_object_get (entry, "storage_id", &raw_storage_id, nullptr);
  GCharPtr storage_id (raw_storage_id);
  if (storage_id == nullptr)
    return nullptr;
  // Asked for on every call instead of being stored with the entry, so the result depends on the
  // mount path known at that moment.
  GCharPtr mount_path (rec_indexer_get_mount_path (storage_id.get ()));
  if (mount_path == nullptr)
    return nullptr;
  return g_strdup_printf ("%s/%s", mount_path.get (), relative.get ());
}

// Runs the stop handlers on this thread with the reason "normal"; the cache uses "immediate" and
// "error" for its own stops. No stop time is set here, which remains a separate call.
void
rec_indexer_stop_recording (RecordingEntry *entry)
{
  g_signal_emit_by_name (entry, "stop_recording", "normal");
}

gchar *
rec_indexer_get_new_recording_block (RecordingEntry *entry, const GTimeVal *start_time)
{
  return recording_entry_get_new_block (entry, start_time);
}

gboolean
rec_indexer_set_recording_block_stop_time (RecordingEntry *entry, const gchar *block_id,
                                           const GTimeVal *stop_time)
{
  // Needed for the group step, but required for entries without a group as well.
  RecordingEntryCache *library_cache = rec_indexer_library_cache ();
  g_return_val_if_fail (library_cache != NULL, FALSE);
  if (entry_is_deleted (entry))
    return TRUE;
  // The member comes first: if it refuses the time, the group is left unchanged.
  if (!recording_entry_set_block_stop_time (entry, block_id, stop_time, FALSE))
    return FALSE;
  set_group_block_stop_time (library_cache, entry, block_id, stop_time);
  return TRUE;
}

gboolean
rec_indexer_get_recording_block_times (RecordingEntry *entry, const gchar *block_id,
                                       GTimeVal *start_time, GTimeVal *stop_time)
{
  return recording_entry_get_recording_block_times (entry, block_id, start_time, stop_time);
}

gchar *
rec_indexer_get_recording_block_filename (RecordingEntry *entry, const gchar *block_id)
{
  gchar *raw_storage_id = nullptr;
  // The storage id comes back together with the path, so the two belong to the same block; it is
  // not read from the entry separately.
  GCharPtr relative (recording_entry_get_block_path (entry, block_id, &raw_storage_id));
  // Takes ownership before the test below, so the id is freed even when there is no path.
  GCharPtr storage_id (raw_storage_id);
  if (relative == nullptr || storage_id == nullptr)
    return nullptr;
  GCharPtr mount_path (rec_indexer_get_mount_path (storage_id.get ()));
  if (mount_path == nullptr)
    return nullptr;
  return g_strdup_printf ("%s/%s", mount_path.get (), relative.get ());
}
