/* SPDX-License-Identifier: LGPL-2.1-or-later */
// One open search: its cursor over the snapshots it took, how far it has
// gone, and the pages it hands out (never one result twice).
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/event_cursor.h"
#include "search/recording_cursor.h"

namespace indexer {

enum class SearchState { QUEUED, SEARCHING, COMPLETED };
const char *search_state_name (SearchState state);

// What one Get...SearchResults call asks for.
struct PageLimits {
  guint min_results = 1;
  guint max_results = 100;
  gint64 wait_us = 0;
};

// Reads the call's arguments: -1 asks for the defaults; min above max,
// other negative values and max above 1000 are refused (STORE_ERROR_INVALID).
bool page_limits (gint32 min_results, gint32 max_results, guint32 wait_ms, PageLimits *out,
                  GError **error);

class Search {
public:
  // @max_matches: 0 for no bound.
  Search (std::unique_ptr<RecordingCursor> cursor, guint64 max_matches);
  Search (std::unique_ptr<EventCursor> cursor, gint64 start_point_us, guint64 max_matches);

  bool is_event_search () const { return events_ != nullptr; }
  SearchState state () const { return state_; }
  std::vector<std::string> volume_ids () const;
  // The time an event search had reached: its last event, or its start
  // point before the first; nullopt for a recording search.
  std::optional<gint64> end_point () const { return end_point_; }

  bool recording_page (const PageLimits &limits, std::vector<RecordingInformation> *out,
                       GError **error);
  bool event_page (const PageLimits &limits, std::vector<SearchEvent> *out, GError **error);

  // Kept by the registry.
  gint64 keep_alive_us = 0;
  gint64 last_use_us = 0;

private:
  guint64 room () const;

  std::unique_ptr<RecordingCursor> recordings_;
  std::unique_ptr<EventCursor> events_;
  std::optional<RecordingInformation> next_recording_;
  std::optional<SearchEvent> next_event_;
  guint64 max_matches_;
  guint64 delivered_ = 0;
  SearchState state_ = SearchState::QUEUED;
  std::optional<gint64> end_point_;
};

}  // namespace indexer
