/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A producer of recording events of the test's own making, bad ones
// included: every key is set by the test. The events travel on the
// (private) system bus like a real producer's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "eventlib.h"

class RawProducer {
public:
  RawProducer () : producer_ (event_producer_new ("odd producer"))
  {
    EventDeclaration *d = event_declaration_new (1);
    event_declaration_add_key_value (d, "Category", "Recording", 4);
    declaration_ = event_producer_declare (producer_, d);
    event_declaration_free (d);
  }
  ~RawProducer () { event_producer_free (producer_); }
  RawProducer (const RawProducer &) = delete;
  RawProducer &operator= (const RawProducer &) = delete;

  void send (const std::vector<std::pair<std::string, std::string>> &values)
  {
    Event *event = event_producer_prepare_event (producer_, declaration_);
    g_assert_nonnull (event);
    for (const auto &[key, value] : values)
      event_set_value (event, key.c_str (), value.c_str ());
    event_producer_send_event_async (producer_, event);
    event_free (event);
  }

  void create_recording (const char *recording_id, const char *storage_id, const char *start)
  {
    send ({ { "EventName", "CreateRecording" },
            { "RecordingId", recording_id },
            { "DiskID", storage_id },
            { "TriggerName", "Motion" },
            { "TriggerTrigger", "Door" },
            { "TriggerType", "Event" },
            { "Source", " " },
            { "StartTime", start },
            { "RecordingPath", " " },
            { "RecordingGroupId", "" } });
  }

  void new_block (const char *recording_id, const std::string &block_id, const char *storage_id,
                  const std::string &start)
  {
    send ({ { "EventName", "NewRecordingBlock" },
            { "RecordingId", recording_id },
            { "RecordingBlockId", block_id },
            { "DiskID", storage_id },
            { "StartTime", start },
            { "RecordingBlockPath", "20240301_10/" + block_id } });
  }

  void finish_block (const char *recording_id, const std::string &block_id, const std::string &stop)
  {
    send ({ { "EventName", "FinishedRecordingBlock" },
            { "RecordingId", recording_id },
            { "RecordingBlockId", block_id },
            { "StopTime", stop },
            { "FileSize", "1000" } });
  }

private:
  EventProducer *producer_;
  gint declaration_;
};
