/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The indexer's deletion events ("Category" "RecordingIndexer"), sent by a
// producer of the test's own on the private bus, the way the indexer
// database service announces what it deleted.
#pragma once

#include <cstdarg>

#include <glib.h>

#include <eventlib.h>
#include <eventlib_control.h>

class DeletionSender {
public:
  DeletionSender () = default;
  ~DeletionSender ()
  {
    if (producer_ != nullptr)
      event_producer_free (producer_);
  }
  DeletionSender (const DeletionSender &) = delete;
  DeletionSender &operator= (const DeletionSender &) = delete;

  // @args: key, value, ..., NULL; delivered (callbacks returned) when this
  // returns. A key left out is absent from the event.
  void send (const gchar *event_name, va_list args)
  {
    if (producer_ == nullptr)
      producer_ = event_producer_new ("indexer");
    Event *event = event_producer_prepare_event (producer_, declare (event_name));
    g_assert_nonnull (event);
    while (const gchar *key = va_arg (args, const gchar *))
      event_set_value (event, key, va_arg (args, const gchar *));
    event_producer_send_event_async (producer_, event);
    event_free (event);
    event_stand_in_flush ();
  }

private:
  gint declare (const gchar *event_name)
  {
    static const gchar *keys[] = { "RecordingId", "RecordingBlockId", "RecordingGroupId",
                                   "RecordingNewStartTime" };
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", "RecordingIndexer", 4);
    event_declaration_add_key_value (d, "EventName", event_name, 4);
    for (const gchar *key : keys)
      event_declaration_add_key (d, key, 4);
    gint id = event_producer_declare (producer_, d);
    event_declaration_free (d);
    return id;
  }

  EventProducer *producer_ = nullptr;
};
