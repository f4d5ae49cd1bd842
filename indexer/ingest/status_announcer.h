/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The indexer status event the library follows: "topic0" "Indexer",
// "topic1" "Status" (namespace "tnsvelk"), "status" "Active" with the
// ids of the volumes whose database is ready in the user data, joined by
// ",", or "Paused" when the service stops answering.
#pragma once

#include <glib.h>

#include <set>
#include <string>

#include "eventlib.h"

namespace indexer {

class StatusAnnouncer {
public:
  StatusAnnouncer ();
  // Returns once the events sent have left the process.
  ~StatusAnnouncer ();
  StatusAnnouncer (const StatusAnnouncer &) = delete;
  StatusAnnouncer &operator= (const StatusAnnouncer &) = delete;

  void announce_active (const std::set<std::string> &ready_volumes);
  void announce_paused ();

private:
  void send (const gchar *status, const gchar *user_data);

  EventProducer *producer_;
  gint declaration_;
};

}  // namespace indexer
