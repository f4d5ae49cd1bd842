/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The deletion events the library consumes (Category "RecordingIndexer"):
// a producer that still holds a deleted recording or block hears of it
// and drops it from its cache (its "stop_recording" fires for a deleted
// recording or group).
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "eventlib.h"

namespace indexer {

class DeletionEvents {
public:
  DeletionEvents ();
  ~DeletionEvents ();
  DeletionEvents (const DeletionEvents &) = delete;
  DeletionEvents &operator= (const DeletionEvents &) = delete;

  // @new_start_us: the recording's first block changed; its start now.
  void block_deleted (const std::string &recording_id, const std::string &block_id,
                      std::optional<gint64> new_start_us);
  void recording_deleted (const std::string &recording_id);
  void group_deleted (const std::string &group_id);

private:
  gint declare (const gchar *event_name, std::initializer_list<const gchar *> keys);
  void send (gint declaration, std::initializer_list<std::pair<const gchar *, std::string>> values);

  EventProducer *producer_;
  gint block_;
  gint recording_;
  gint group_;
};

}  // namespace indexer
