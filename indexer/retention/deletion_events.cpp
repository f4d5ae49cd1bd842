// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/deletion_events.h"

#include "scan/metafile_time.h"

namespace indexer {

namespace {

constexpr gint TEXT_TYPE = 4;

}  // namespace

// The producer must exist before the three declarations, since declare() registers each on it. The
// ids kept here are what the public methods later hand to send() to choose the kind of event.
DeletionEvents::DeletionEvents () : producer_ (event_producer_new ("recindex-indexerd retention"))
{
  block_ = declare ("DeletedRecordingBlock",
                    { "RecordingId", "RecordingBlockId", "RecordingNewStartTime" });
  recording_ = declare ("DeletedRecording", { "RecordingId" });
  group_ = declare ("DeletedRecordingGroup", { "RecordingGroupId" });
}

DeletionEvents::~DeletionEvents ()
{
  // The class cannot be copied, so this pointer has one owner and is freed once.
  event_producer_free (producer_);
}

// Builds a declaration from two fixed pairs, Category and EventName, plus keys named without a
// value, which send() fills in for each event. The declaration is freed here; only its id outlives
// the call.
gint
DeletionEvents::declare (const gchar *event_name, std::initializer_list<const gchar *> keys)
{
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "RecordingIndexer", TEXT_TYPE);
  event_declaration_add_key_value (d, "EventName", event_name, TEXT_TYPE);
  for (const gchar *key : keys)
    event_declaration_add_key (d, key, TEXT_TYPE);
  gint id = event_producer_declare (producer_, d);
  event_declaration_free (d);
  return id;
}

// Sending reports nothing back: when no event can be prepared, the deletion goes unannounced apart
// from a warning. @values must not be empty, because that warning reads its first pair.
void
DeletionEvents::send (gint declaration,
                      std::initializer_list<std::pair<const gchar *, std::string>> values)
{
  Event *event = event_producer_prepare_event (producer_, declaration);
  if (event == nullptr) {
    g_warning ("Could not prepare a deletion event of recording '%s'",
               values.begin ()->second.c_str ());
    return;
  }
  for (const auto &[key, value] : values)
    event_set_value (event, key, value.c_str ());
  event_producer_send_event_async (producer_, event);
  event_free (event);
}

void
DeletionEvents::block_deleted (const std::string &recording_id, const std::string &block_id,
                               std::optional<gint64> new_start_us)
{
  // Without a new start the key is left out of the event, not sent as empty text.
  if (new_start_us.has_value ())
    send (block_,
          { { "RecordingId", recording_id },
            { "RecordingBlockId", block_id },
            { "RecordingNewStartTime", std::string (metafile_time_text (new_start_us).view ()) } });
  else
    send (block_, { { "RecordingId", recording_id }, { "RecordingBlockId", block_id } });
}

void
DeletionEvents::recording_deleted (const std::string &recording_id)
{
  send (recording_, { { "RecordingId", recording_id } });
}

void
DeletionEvents::group_deleted (const std::string &group_id)
{
  send (group_, { { "RecordingGroupId", group_id } });
}

}  // namespace indexer
