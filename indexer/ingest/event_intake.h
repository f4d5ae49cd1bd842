/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The indexer's subscriptions on the event bus: storage status events and
// the six recording events (one subscription, so they keep their order).
// Callbacks run on the event library's delivery thread; each reads and
// checks its event there (a bad one is logged with one WARNING and goes no
// further) and queues the result for the thread that owns the databases.
#pragma once

#include "eventlib.h"
#include "ingest/ingest_queue.h"

namespace indexer {

class EventIntake {
public:
  // Subscribes at once; @queue must outlive the intake.
  explicit EventIntake (IngestQueue *queue);
  // Returns once no callback is running any more.
  ~EventIntake ();
  EventIntake (const EventIntake &) = delete;
  EventIntake &operator= (const EventIntake &) = delete;

private:
  static void on_storage_status (Event *event, gpointer user_data);
  static void on_recording_event (Event *event, gpointer user_data);

  IngestQueue *queue_;
  EventConsumer *consumer_;
  gint storage_subscription_ = -1;
  gint recording_subscription_ = -1;
};

}  // namespace indexer
