// SPDX-License-Identifier: LGPL-2.1-or-later
// The event side of the search: FindEvents and GetEventSearchResults.
#include "search/event_records.h"
#include "search/search_handlers.h"
#include "service/replies.h"
#include "store/store_error.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer::search {

namespace {

// "" for every topic, else topics joined by "|", each one the service
// gives.
bool
read_topics (const char *filter, std::set<std::string> *out, GError **error)
{
  static const char *const known[] = { TOPIC_RECORDING_STATE, TOPIC_TRACK_STATE, TOPIC_TRIGGER };
  // g_strsplit gives an empty vector for "", so the loop is skipped and the set stays empty, which
  // EventQuery takes as every topic.
  GStrvPtr parts (g_strsplit (filter, "|", -1));
  bool blank = true;
  for (gchar **p = parts.get (); *p != nullptr; p++) {
    std::string topic = g_strstrip (*p);
    // Blank pieces are passed over, so a doubled or trailing "|" does no harm next to a real
    // topic.
    if (topic.empty ())
      continue;
    blank = false;
    bool ok = false;
    for (const char *k : known)
      ok = ok || topic == k;
    if (!ok) {
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                   "search_filter: topic '%s' is not one this service gives (%s, %s, %s)",
                   quoted_argument (topic.c_str ()).c_str (), TOPIC_RECORDING_STATE,
                   TOPIC_TRACK_STATE, TOPIC_TRIGGER);
      return false;
    }
    out->insert (topic);
  }
  // A filter made only of blanks and "|" is refused: passed on, it would leave the set empty and
  // widen the search to every topic.
  if (blank && filter[0] != '\0' && g_strstr_len (filter, -1, "|") != nullptr) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "search_filter '%s' names no topic", quoted_argument (filter).c_str ());
    return false;
  }
  return true;
}

// start_point is required, while an empty end_point leaves end_us unset. An end before the start
// is no error: EventRange::forward() is then false, so a start at 20 s with an end at 10 s asks
// for a backward search.
bool
read_range (const char *start_point, const char *end_point, EventRange *out, GError **error)
{
  std::optional<gint64> start = iso8601_microseconds (start_point);
  if (!start) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "start_point '%s' is not an ISO 8601 time",
                 quoted_argument (start_point).c_str ());
    return false;
  }
  out->start_us = *start;
  out->end_us.reset ();
  if (end_point[0] == '\0')
    return true;
  out->end_us = iso8601_microseconds (end_point);
  if (!out->end_us) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "end_point '%s' is not an ISO 8601 time (\"\" for the end of the data)",
                 quoted_argument (end_point).c_str ());
    return false;
  }
  return true;
}

}  // namespace

// Converts every argument before open_search, so a bad request opens no search. The token in the
// reply is what handle_get_event_search_results takes to fetch pages.
gboolean
handle_find_events (IndexerSearch1 *skeleton, GDBusMethodInvocation *call, const gchar *start_point,
                    const gchar *end_point, GVariant *scope, const gchar *search_filter,
                    gboolean include_start_state, gint max_matches, guint keep_alive_ms,
                    gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  EventQuery query;
  SearchScope s;
  gint64 keep_alive_us = 0;
  GError *error = nullptr;
  // The || chain stops at the first reader that fails, so error is set at most once, as GError
  // requires.
  if (!read_range (start_point, end_point, &query.range, &error) || !read_scope (scope, &s, &error)
      || !read_topics (search_filter, &query.topics, &error)
      || !keep_alive (keep_alive_ms, &keep_alive_us, &error))
    return reply_error (call, GErrorPtr (error));
  query.include_start_state = include_start_state;
  query.longest_block_us = context->longest_block_us ();
  query.now_us = g_get_real_time ();
  // Zero and negative counts both become 0 before the cast; a plain cast would turn -1 into
  // 18446744073709551615.
  guint64 matches = max_matches > 0 ? (guint64) max_matches : 0;
  std::string token;
  // The callback borrows s, query and matches from this frame, so open_search has to run it before
  // returning and must not keep it.
  bool opened = context->open_search (
      keep_alive_us,
      [&] (std::vector<std::unique_ptr<IndexRows>> volumes, GError **e) -> std::unique_ptr<Search> {
        std::unique_ptr<EventCursor> cursor =
            EventCursor::create (std::move (volumes), s, query, e);
        if (cursor == nullptr)
          return nullptr;
        return std::make_unique<Search> (std::move (cursor), query.range.start_us, matches);
      },
      &token, &error);
  if (!opened)
    return reply_error (call, GErrorPtr (error));
  indexer_search1_complete_find_events (skeleton, call, token.c_str ());
  return TRUE;
}

gboolean
handle_get_event_search_results (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                 const gchar *token, gint min_results, gint max_results,
                                 guint wait_ms, gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  PageLimits limits;
  Search *search =
      context->use_for_results (call, token, true, min_results, max_results, wait_ms, &limits);
  // Nothing is sent on this path, so use_for_results, which was given the call, must have answered
  // it already.
  if (search == nullptr)
    return TRUE;
  GError *error = nullptr;
  std::vector<SearchEvent> page;
  if (!search->event_page (limits, &page, &error))
    return reply_error (call, GErrorPtr (error));
  EventRecords records;
  // One slot per text, because the views passed to add() have to stay valid side by side until it
  // returns. add() copies the bytes, so the slots can be reused for the next event.
  std::string scratch[4];
  std::vector<std::pair<std::string, std::string>> data;
  for (const SearchEvent &e : page) {
    data.clear ();
    // add() needs valid UTF-8 without NUL, and end() has GVariant take the bytes unchecked, so
    // names and values go through reply_text first.
    for (const auto &[name, value] : e.data)
      data.emplace_back (reply_text (name), reply_text (value));
    // The temporary from format_time_text lives until the end of this full expression, so its view
    // outlasts the add() call.
    records.add (reply_view (e.recording, &scratch[0]), reply_view (e.track, &scratch[1]),
                 format_time_text (e.time_us).view (), reply_view (e.topic, &scratch[3]), data,
                 e.start_state);
  }
  indexer_search1_complete_get_event_search_results (
      skeleton, call, search_state_name (search->state ()), records.end ());
  return TRUE;
}

}  // namespace indexer::search
