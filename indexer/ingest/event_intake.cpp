// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/event_intake.h"

#include <memory>
#include <string>

namespace indexer {

namespace {

// Turns bus deliveries into typed items on the ingest queue. The constructor passes each recording
// subscription's own record as user data, so one callback serves the six kinds and learns from the
// record which one arrived. Both callbacks take ownership of the event first, so a failed parse
// frees it too, and push only what parsed.
struct EventDeleter {
  void operator() (Event *e) const { event_free (e); }
};
using EventPtr = std::unique_ptr<Event, EventDeleter>;

// The constructor uses one index for this table and recording_, so their lengths must match.
constexpr RecordingEventKind KINDS[] = {
  RecordingEventKind::CREATE_RECORDING,    RecordingEventKind::ADD_RECORDING_STREAM,
  RecordingEventKind::STARTED_RECORDING,   RecordingEventKind::FINISHED_RECORDING,
  RecordingEventKind::NEW_RECORDING_BLOCK, RecordingEventKind::FINISHED_RECORDING_BLOCK,
};

// @name: nullptr for every event of @category.
gint
subscribe (EventConsumer *consumer, const gchar *category, const gchar *name,
           EventCallback callback, gpointer user_data)
{
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, "Category", category);
  if (name != nullptr)
    subscribe_expression_add_key_value (e, "EventName", name);
  gint id = event_consumer_subscribe (consumer, e, callback, user_data);
  subscribe_expression_free (e);
  return id;
}

bool
is_recording_event (const gchar *name)
{
  for (RecordingEventKind kind : KINDS)
    if (g_strcmp0 (name, recording_event_name (kind)) == 0)
      return true;
  return false;
}

// Holds a bare pointer: call the result only while the event is alive, as the callbacks do.
EventValueLookup
lookup_in (Event *event)
{
  return [event] (const gchar *key) { return event_get_value (event, key); };
}

}  // namespace

EventIntake::EventIntake (IngestQueue *queue)
    : queue_ (queue), consumer_ (event_consumer_new ("recindex-indexerd"))
{
  storage_subscription_ =
      subscribe (consumer_, "Storage", "StorageStatus", on_storage_status, this);
  // One subscription for the six: the order of a producer's events is kept
  // within a subscription, not across subscriptions (a new one holds what
  // comes while it collects its states), and a block's finish must not
  // overtake its start, nor either its recording's creation.
  recording_subscription_ = subscribe (consumer_, "Recording", nullptr, on_recording_event, this);
}

EventIntake::~EventIntake ()
{
  event_consumer_unsubscribe (consumer_, storage_subscription_, nullptr);
  event_consumer_unsubscribe (consumer_, recording_subscription_, nullptr);
  event_consumer_free (consumer_);
}

void
EventIntake::on_storage_status (Event *event, gpointer user_data)
{
  EventPtr owned (event);
  auto *self = static_cast<EventIntake *> (user_data);
  StorageStatus status;
  std::string problem;
  if (!storage_status_parse (lookup_in (event), &status, &problem)) {
    g_warning ("%s", problem.c_str ());
    return;
  }
  self->queue_->push (std::move (status));
}

void
EventIntake::on_recording_event (Event *event, gpointer user_data)
{
  EventPtr owned (event);
  auto *self = static_cast<EventIntake *> (user_data);
  // Another event of the category is not the index's business.
  const gchar *name = event_get_value (event, "EventName");
  if (!is_recording_event (name))
    return;
  RecordingEvent parsed;
  std::string problem;
  if (!recording_event_parse (name, lookup_in (event), &parsed, &problem)) {
    g_warning ("%s", problem.c_str ());
    return;
  }
  self->queue_->push (std::move (parsed));
}

}  // namespace indexer
