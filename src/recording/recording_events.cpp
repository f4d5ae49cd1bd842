// SPDX-License-Identifier: LGPL-2.1-or-later
// The content of the recording and block events. Each sender holds its
// object's lock while it reads the values; the send itself is
// asynchronous, so the lock is not held across any delivery.
//
// No value is ever NULL: an absent text goes out as the text the event
// defines for its key, or else as the empty text.
#include "recording_block_entry.h"
#include "recording_entry.h"

#include "rec_indexer_events.h"
#include "recording/block_private.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/time_text.h"

namespace {

void
set_text (Event *event, const gchar *key, const gchar *value, const gchar *absent = "")
{
  event_set_value (event, key, or_text (value, absent));
}

// A time without text (absent, or one no text can express) goes out as "".
void
set_time (Event *event, const gchar *key, const GTimeVal &time)
{
  // The temporary owner keeps the text alive until set_text has returned.
  set_text (event, key, time_text_or (time, "").get ());
}

const gchar *
entry_base_path_text (RecordingEntry *entry) REQUIRES (entry->lock)
{
  return or_text (recording_entry_base_path_locked (entry), " ");
}

// Both tracks announce themselves with the same keys; the caller holds
// the entry's lock.
void
send_stream_event_locked (Event *event, RecordingEntry *entry, const gchar *identifier,
                          const gchar *encoding, const gchar *properties) REQUIRES (entry->lock)
{
  set_text (event, "RecordingId", entry->recording_id);
  set_text (event, "StreamIdentifier", identifier);
  set_text (event, "StreamEncoding", encoding);
  set_text (event, "StreamProperties", properties);
  rec_indexer_send_event (REC_INDEXER_EVENT_ADD_RECORDING_STREAM, event);
}

}  // namespace

void
recording_entry_send_event_create_recording (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_CREATE_RECORDING);
  if (event == nullptr)
    return;
  set_text (event, "RecordingId", entry->recording_id);
  set_text (event, "RecordingGroupId", entry->group_id);
  set_text (event, "DiskID", entry->storage_id);
  set_text (event, "Source", entry->source, " ");
  set_text (event, "TriggerName", entry->trigger_name);
  set_text (event, "TriggerTrigger", entry->trigger_trigger);
  set_text (event, "TriggerType", entry->trigger_type);
  set_text (event, "RecordingPath", entry_base_path_text (entry));
  set_time (event, "StartTime", entry->start_time);
  rec_indexer_send_event (REC_INDEXER_EVENT_CREATE_RECORDING, event);
}

void
recording_entry_send_event_add_recording_stream_video (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr)
    return;
  GCharPtr properties (g_strdup_printf (
      "\"width\"=\"%d\"\n\"height\"=\"%d\"\n\"framerate\"=\"%d:%d\"\n \"resolution\"=\"%dx%d\" ",
      entry->width, entry->height, static_cast<gint> (entry->framerate_num),
      static_cast<gint> (entry->framerate_den), entry->width, entry->height));
  send_stream_event_locked (event, entry, "video", entry->video_encoding, properties.get ());
}

void
recording_entry_send_event_add_recording_stream_audio (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr)
    return;
  GCharPtr properties (g_strdup_printf ("\"bitrate\"=\"%d\"\n\"samplerate\"=\"%d\"\n",
                                        entry->bitrate, entry->samplerate));
  send_stream_event_locked (event, entry, "audio", entry->audio_encoding, properties.get ());
}

void
recording_entry_send_event_started_recording (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_STARTED_RECORDING);
  if (event == nullptr)
    return;
  set_text (event, "RecordingId", entry->recording_id);
  set_text (event, "DiskID", entry->storage_id);
  set_text (event, "RecordingPath", entry_base_path_text (entry));
  set_time (event, "StartTime", entry->start_time);
  rec_indexer_send_event (REC_INDEXER_EVENT_STARTED_RECORDING, event);
}

void
recording_entry_send_event_finished_recording (RecordingEntry *entry)
{
  MutexLock lock (entry->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_FINISHED_RECORDING);
  if (event == nullptr)
    return;
  set_text (event, "RecordingId", entry->recording_id);
  set_time (event, "StopTime", entry->stop_time);
  rec_indexer_send_event (REC_INDEXER_EVENT_FINISHED_RECORDING, event);
}

void
recording_block_entry_send_event_new_recording_block (RecordingBlockEntry *block)
{
  MutexLock lock (block->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_NEW_RECORDING_BLOCK);
  if (event == nullptr)
    return;
  // The path starts at the block's directory, without the recording's: directory "d1" and block
  // "b1" give "d1/b1", and without a directory "/b1" goes out.
  const gchar *base_path = block_base_path_locked (block);
  GCharPtr block_path (g_strdup_printf ("%s/%s", or_text (base_path, ""), block->block_id));
  // Read from the block's own copy: taking the entry's lock here, under the block's, would reverse
  // the lock order.
  set_text (event, "RecordingId", block->recording_id, "NA");
  set_text (event, "RecordingBlockId", block->block_id);
  set_text (event, "DiskID", block_storage_id_locked (block));
  set_time (event, "StartTime", block->start_time);
  set_text (event, "RecordingBlockPath", block_path.get ());
  rec_indexer_send_event (REC_INDEXER_EVENT_NEW_RECORDING_BLOCK, event);
}

void
recording_block_entry_send_event_finished_recording_block (RecordingBlockEntry *block)
{
  MutexLock lock (block->lock);
  Event *event = rec_indexer_get_event (REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK);
  if (event == nullptr)
    return;
  GCharPtr file_size (g_strdup_printf ("%llu", static_cast<unsigned long long> (block->file_size)));
  set_text (event, "RecordingId", block->recording_id);
  set_text (event, "RecordingBlockId", block->block_id);
  set_time (event, "StopTime", block->stop_time);
  set_text (event, "FileSize", file_size.get ());
  rec_indexer_send_event (REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK, event);
}
