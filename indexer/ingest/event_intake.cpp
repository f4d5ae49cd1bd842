// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/event_intake.h"

#include <memory>
#include <string>

namespace indexer {

namespace {

struct EventDeleter {
  void operator() (Event *e) const { event_free (e); }
};
using EventPtr = std::unique_ptr<Event, EventDeleter>;

constexpr RecordingEventKind KINDS[] = {
  RecordingEventKind::CREATE_RECORDING,    RecordingEventKind::ADD_RECORDING_STREAM,
  RecordingEventKind::STARTED_RECORDING,   RecordingEventKind::FINISHED_RECORDING,
  RecordingEventKind::NEW_RECORDING_BLOCK, RecordingEventKind::FINISHED_RECORDING_BLOCK,
};

gint
subscribe (EventConsumer *consumer, const gchar *category, const gchar *name,
           EventCallback callback, gpointer user_data)
{
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, "Category", category);
  subscribe_expression_add_key_value (e, "EventName", name);
  gint id = event_consumer_subscribe (consumer, e, callback, user_data);
  subscribe_expression_free (e);
  return id;
}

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
  for (gsize i = 0; i < G_N_ELEMENTS (KINDS); i++) {
    recording_[i] = { this, KINDS[i], -1 };
    recording_[i].id = subscribe (consumer_, "Recording", recording_event_name (KINDS[i]),
                                  on_recording_event, &recording_[i]);
  }
}

EventIntake::~EventIntake ()
{
  event_consumer_unsubscribe (consumer_, storage_subscription_, nullptr);
  for (const Subscription &s : recording_)
    event_consumer_unsubscribe (consumer_, s.id, nullptr);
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
  auto *s = static_cast<Subscription *> (user_data);
  RecordingEvent parsed;
  std::string problem;
  if (!recording_event_parse (recording_event_name (s->kind), lookup_in (event), &parsed,
                              &problem)) {
    g_warning ("%s", problem.c_str ());
    return;
  }
  s->intake->queue_->push (std::move (parsed));
}

}  // namespace indexer
