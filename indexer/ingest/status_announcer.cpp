// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/status_announcer.h"

namespace indexer {

namespace {

// Every key of the event is text.
constexpr gint TEXT_TYPE = 4;

}  // namespace

StatusAnnouncer::StatusAnnouncer () : producer_ (event_producer_new ("recindex-indexerd"))
{
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "topic0", "Indexer", TEXT_TYPE);
  event_declaration_add_key_value (d, "topic1", "Status", TEXT_TYPE);
  event_declaration_set_name_space (d, "topic0", "tnsvelk");
  event_declaration_set_name_space (d, "topic1", "tnsvelk");
  event_declaration_add_key (d, "status", TEXT_TYPE);
  // Stateful, with one instance (the fixed "topic0"): a process that
  // subscribes after the last announcement still learns it.
  event_declaration_add_key_tag (d, "topic0", "state-instance");
  declaration_ = event_producer_declare (producer_, d);
  event_declaration_free (d);
}

StatusAnnouncer::~StatusAnnouncer ()
{
  event_producer_free (producer_);
}

void
StatusAnnouncer::send (const gchar *status, const gchar *user_data)
{
  Event *event = event_producer_prepare_event (producer_, declaration_);
  // The status is dropped with a warning and not retried; callers are not told.
  if (event == nullptr) {
    g_warning ("Could not prepare the indexer status event '%s'", status);
    return;
  }
  event_set_value (event, "status", status);
  // "Paused" passes no user data at all, whereas "Active" with no ready volume passes an empty
  // string.
  if (user_data != nullptr)
    event_set_user_data (event, user_data);
  event_producer_send_event_async (producer_, event);
  event_free (event);
}

void
StatusAnnouncer::announce_active (const std::set<std::string> &ready_volumes)
{
  std::string list;
  // A std::set iterates in sorted order, so the same volumes give the same list: "B" and "A"
  // become "A,B".
  for (const std::string &id : ready_volumes) {
    if (!list.empty ())
      list += ",";
    list += id;
  }
  g_info ("Indexer status Active, ready volumes: '%s'", list.c_str ());
  send ("Active", list.c_str ());
}

void
StatusAnnouncer::announce_paused ()
{
  g_info ("Indexer status Paused");
  send ("Paused", nullptr);
}

}  // namespace indexer
