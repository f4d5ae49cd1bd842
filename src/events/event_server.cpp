// SPDX-License-Identifier: LGPL-2.1-or-later
// The process's event producer and the declarations of the six recording
// events. Written once at start-up before any sender runs, read without a
// lock afterwards.
#include "rec_indexer_events.h"

#include <eventlib.h>

// Four parallel tables describe the events: names, own keys, key counts and, once started,
// declaration ids. Starting the server builds one declaration per event from them, registers it
// with the producer and keeps the returned id under the event's index. A sender then fetches an
// event by that index, and sending passes it to the producer and frees it. Fetching works only
// between start and stop, as both sides go through the one shared producer.
const gchar *event_properties[] = {
  "Category",           "EventName",        "RecordingId",    "DiskID",
  "RecordingGroupId",   "StreamIdentifier", "StreamEncoding", "StreamProperties",
  "StartTime",          "StopTime",         "RecordingPath",  "RecordingBlockId",
  "RecordingBlockPath", "FileSize",         "TriggerName",    "TriggerTrigger",
  "TriggerType",        "Source",           nullptr,
};

namespace {

// Positions in event_properties.
enum Key {
  // The order must match event_properties entry for entry: KEY_DISK_ID is 3 and so picks "DiskID".
  // A name inserted in only one of the two shifts every later key to a wrong name without a
  // compile error.
  KEY_CATEGORY,
  KEY_EVENT_NAME,
  KEY_RECORDING_ID,
  KEY_DISK_ID,
  KEY_RECORDING_GROUP_ID,
  KEY_STREAM_IDENTIFIER,
  KEY_STREAM_ENCODING,
  KEY_STREAM_PROPERTIES,
  KEY_START_TIME,
  KEY_STOP_TIME,
  KEY_RECORDING_PATH,
  KEY_RECORDING_BLOCK_ID,
  KEY_RECORDING_BLOCK_PATH,
  KEY_FILE_SIZE,
  KEY_TRIGGER_NAME,
  KEY_TRIGGER_TRIGGER,
  KEY_TRIGGER_TYPE,
  KEY_SOURCE,
};

constexpr gint EVENT_COUNT = 6;
constexpr gint KEY_TYPE = 4;
constexpr const gchar *PRODUCER_NAME = "LIB_INDEXER";
constexpr const gchar *SOURCE_TAG = "onvif-source";
constexpr const gchar *DATA_TAG = "onvif-data";
constexpr const gchar *TOPIC_NAME_SPACE = "tnsvelk";

// The position is the event index callers pass, and it also selects the row in own_keys: 2 is
// "StartedRecording" with started_recording_keys.
const gchar *const event_names[] = {
  "CreateRecording",
  "AddRecordingStream",
  "StartedRecording",
  "FinishedRecording",
  "NewRecordingBlock",
  "FinishedRecordingBlock",
  nullptr,
};

struct OwnKey {
  Key key;
  const gchar *tag;  // NULL: no tag
};

// The count travels with the pointer because the key arrays differ in length and have no
// terminator.
struct EventKeys {
  const OwnKey *keys;
  gsize count;
};

const OwnKey create_recording_keys[] = {
  { KEY_DISK_ID, SOURCE_TAG },       { KEY_TRIGGER_NAME, DATA_TAG },
  { KEY_TRIGGER_TRIGGER, DATA_TAG }, { KEY_TRIGGER_TYPE, DATA_TAG },
  { KEY_SOURCE, nullptr },           { KEY_START_TIME, nullptr },
  { KEY_RECORDING_PATH, nullptr },   { KEY_RECORDING_GROUP_ID, nullptr },
};
const OwnKey add_recording_stream_keys[] = {
  { KEY_STREAM_IDENTIFIER, DATA_TAG },
  { KEY_STREAM_ENCODING, DATA_TAG },
  { KEY_STREAM_PROPERTIES, nullptr },
};
const OwnKey started_recording_keys[] = {
  { KEY_START_TIME, DATA_TAG },
  { KEY_RECORDING_PATH, nullptr },
  { KEY_DISK_ID, SOURCE_TAG },
};
const OwnKey finished_recording_keys[] = {
  { KEY_STOP_TIME, DATA_TAG },
};
const OwnKey new_recording_block_keys[] = {
  { KEY_RECORDING_BLOCK_ID, DATA_TAG },
  { KEY_START_TIME, DATA_TAG },
  { KEY_DISK_ID, SOURCE_TAG },
  { KEY_RECORDING_BLOCK_PATH, nullptr },
};
// The block id is tagged as source here but as data in new_recording_block_keys, so a tag belongs
// to the key within one event, not to the key itself.
const OwnKey finished_recording_block_keys[] = {
  { KEY_RECORDING_BLOCK_ID, SOURCE_TAG },
  { KEY_STOP_TIME, DATA_TAG },
  { KEY_FILE_SIZE, DATA_TAG },
};

// Rows follow event_names. A row left out would be zero-filled, and its event would be declared
// with the common keys alone.
const EventKeys own_keys[EVENT_COUNT] = {
  { create_recording_keys, G_N_ELEMENTS (create_recording_keys) },
  { add_recording_stream_keys, G_N_ELEMENTS (add_recording_stream_keys) },
  { started_recording_keys, G_N_ELEMENTS (started_recording_keys) },
  { finished_recording_keys, G_N_ELEMENTS (finished_recording_keys) },
  { new_recording_block_keys, G_N_ELEMENTS (new_recording_block_keys) },
  { finished_recording_block_keys, G_N_ELEMENTS (finished_recording_block_keys) },
};

EventProducer *producer;
EventConsumer *consumer;
gint declaration_ids[EVENT_COUNT];

void
add_common_keys (EventDeclaration *d, const gchar *event_name)
{
  const gchar *recording_id = event_properties[KEY_RECORDING_ID];

  event_declaration_add_key_value (d, event_properties[KEY_CATEGORY], "Recording", KEY_TYPE);
  event_declaration_add_key_value (d, event_properties[KEY_EVENT_NAME], event_name, KEY_TYPE);
  event_declaration_add_key (d, recording_id, KEY_TYPE);
  event_declaration_set_nice_names (d, recording_id, "Recording ID", nullptr);
  event_declaration_add_key_tag (d, recording_id, SOURCE_TAG);
  event_declaration_add_key_value (d, "topic0", "Recording", KEY_TYPE);
  event_declaration_add_key_value (d, "topic1", event_name, KEY_TYPE);
  event_declaration_set_nice_names (d, "topic1", nullptr, event_name);
  event_declaration_set_name_space (d, "topic0", TOPIC_NAME_SPACE);
  event_declaration_set_name_space (d, "topic1", TOPIC_NAME_SPACE);
}

void
add_own_keys (EventDeclaration *d, const EventKeys &keys)
{
  for (gsize i = 0; i < keys.count; i++) {
    const gchar *name = event_properties[keys.keys[i].key];
    event_declaration_add_key (d, name, KEY_TYPE);
    if (keys.keys[i].tag != nullptr)
      event_declaration_add_key_tag (d, name, keys.keys[i].tag);
  }
}

// Reads the global producer, so that must be set first. The declaration is freed once registered;
// only the id is kept.
gint
declare_event (gint index)
{
  EventDeclaration *d = event_declaration_new (1);
  add_common_keys (d, event_names[index]);
  add_own_keys (d, own_keys[index]);
  gint id = event_producer_declare (producer, d);
  event_declaration_free (d);
  return id;
}

}  // namespace

gboolean
rec_indexer_start_event_server (void)
{
  consumer = event_consumer_new (PRODUCER_NAME);
  producer = event_producer_new (PRODUCER_NAME);
  for (gint i = 0; i < EVENT_COUNT; i++)
    declaration_ids[i] = declare_event (i);
  return TRUE;
}

gboolean
rec_indexer_stop_event_server (void)
{
  // g_clear_pointer also resets the variable to NULL, so a second stop does nothing and
  // rec_indexer_get_event() returns NULL from here on, whatever ids remain in declaration_ids.
  g_clear_pointer (&producer, event_producer_free);
  g_clear_pointer (&consumer, event_consumer_free);
  return TRUE;
}

// Valid indexes are 0 to 5. Any other reaches g_error(), which aborts the process, so only a
// stopped server yields NULL from the checks here.
Event *
rec_indexer_get_event (gint index)
{
  if (index < 0 || index >= EVENT_COUNT)
    g_error ("Unknown event %d", index);
  // Outside start and stop there is no producer to prepare with.
  if (producer == nullptr)
    return nullptr;
  return event_producer_prepare_event (producer, declaration_ids[index]);
}

// Takes over the event, which the caller must not use afterwards. The index is ignored, since the
// event was already prepared from its declaration id.
gboolean
rec_indexer_send_event (gint, Event *event)
{
  event_producer_send_event_async (producer, event);
  event_free (event);
  return TRUE;
}
