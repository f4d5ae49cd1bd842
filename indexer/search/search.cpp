// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/search.h"

#include "store/store_error.h"

namespace indexer {

namespace {

constexpr guint DEFAULT_MAX_RESULTS = 100;
constexpr guint LARGEST_MAX_RESULTS = 1000;
// Once a call holds its minimum it scans at most this long for more;
// every call scans at least this long unless it is done sooner.
constexpr gint64 SLICE_US = 50 * 1000;
// A call never holds the main loop longer than this, whatever it waits.
constexpr gint64 LONGEST_CALL_US = 2 * G_USEC_PER_SEC;

enum class Step { RESULT, END, BUSY };

// Fills @out from @next (and the one result looked ahead) by the rules of
// PageLimits; *complete when the cursor is done or @room is used up.
template <typename Result, typename Next>
bool
fill_page (Next next, std::optional<Result> &lookahead, const PageLimits &limits, guint64 room,
           std::vector<Result> *out, bool *complete, GError **error)
{
  *complete = false;
  gint64 start = g_get_monotonic_time ();
  gint64 deadline = start + std::min (std::max (limits.wait_us, SLICE_US), LONGEST_CALL_US);
  guint64 want = std::min<guint64> (limits.max_results, room);
  gint64 now = start;
  while (out->size () < want) {
    if (lookahead) {
      out->push_back (std::move (*lookahead));
      lookahead.reset ();
      continue;
    }
    now = g_get_monotonic_time ();
    if (now >= deadline || (out->size () >= limits.min_results && now - start >= SLICE_US))
      break;
    Result r;
    Step step = Step::END;
    if (!next (&r, &step, error))
      return false;
    if (step == Step::END) {
      *complete = true;
      return true;
    }
    if (step == Step::RESULT)
      out->push_back (std::move (r));
  }
  if (out->size () == room) {
    *complete = true;
    return true;
  }
  // One more, so the last page already says the search is complete.
  if (!lookahead && g_get_monotonic_time () < deadline) {
    Result r;
    Step step = Step::BUSY;
    if (!next (&r, &step, error))
      return false;
    if (step == Step::END)
      *complete = true;
    else if (step == Step::RESULT)
      lookahead = std::move (r);
  }
  return true;
}

}  // namespace

const char *
search_state_name (SearchState state)
{
  switch (state) {
  case SearchState::QUEUED:
    return "Queued";
  case SearchState::SEARCHING:
    return "Searching";
  case SearchState::COMPLETED:
    return "Completed";
  }
  return "Unknown";
}

bool
page_limits (gint32 min_results, gint32 max_results, guint32 wait_ms, PageLimits *out,
             GError **error)
{
  if (min_results < -1 || max_results < -1 || max_results == 0
      || max_results > (gint32) LARGEST_MAX_RESULTS) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "min_results %d, max_results %d: each must be -1 (the default) or a count, "
                 "max_results from 1 to %u",
                 min_results, max_results, LARGEST_MAX_RESULTS);
    return false;
  }
  out->max_results = max_results == -1 ? DEFAULT_MAX_RESULTS : (guint) max_results;
  out->min_results = min_results == -1 ? std::min (1u, out->max_results) : (guint) min_results;
  if (min_results != -1 && max_results != -1 && min_results > max_results) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "min_results %d is more than max_results %d", min_results, max_results);
    return false;
  }
  if (out->min_results > out->max_results) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "min_results %d is more than max_results %u (the default)", min_results,
                 out->max_results);
    return false;
  }
  out->wait_us = (gint64) wait_ms * 1000;
  return true;
}

Search::Search (std::unique_ptr<RecordingCursor> cursor, guint64 max_matches)
    : recordings_ (std::move (cursor)), max_matches_ (max_matches)
{
}

Search::Search (std::unique_ptr<EventCursor> cursor, gint64 start_point_us, guint64 max_matches)
    : events_ (std::move (cursor)), max_matches_ (max_matches), end_point_ (start_point_us)
{
}

std::vector<std::string>
Search::volume_ids () const
{
  return events_ != nullptr ? events_->volume_ids () : recordings_->volume_ids ();
}

guint64
Search::room () const
{
  return max_matches_ == 0 ? G_MAXUINT64 : max_matches_ - delivered_;
}

bool
Search::recording_page (const PageLimits &limits, std::vector<RecordingInformation> *out,
                        GError **error)
{
  out->clear ();
  if (state_ == SearchState::COMPLETED)
    return true;
  auto next = [this] (RecordingInformation *r, Step *step, GError **e) {
    bool end = false;
    if (!recordings_->next (r, &end, e))
      return false;
    *step = end ? Step::END : Step::RESULT;
    return true;
  };
  bool complete = false;
  if (!fill_page<RecordingInformation> (next, next_recording_, limits, room (), out, &complete,
                                        error))
    return false;
  delivered_ += out->size ();
  state_ = complete ? SearchState::COMPLETED : SearchState::SEARCHING;
  return true;
}

bool
Search::event_page (const PageLimits &limits, std::vector<SearchEvent> *out, GError **error)
{
  out->clear ();
  if (state_ == SearchState::COMPLETED)
    return true;
  auto next = [this] (SearchEvent *event, Step *step, GError **e) {
    EventCursor::Step s = EventCursor::Step::END;
    if (!events_->next (event, &s, e))
      return false;
    *step = s == EventCursor::Step::EVENT ? Step::RESULT
            : s == EventCursor::Step::END ? Step::END
                                          : Step::BUSY;
    return true;
  };
  bool complete = false;
  if (!fill_page<SearchEvent> (next, next_event_, limits, room (), out, &complete, error))
    return false;
  delivered_ += out->size ();
  if (!out->empty ())
    end_point_ = out->back ().time_us;
  state_ = complete ? SearchState::COMPLETED : SearchState::SEARCHING;
  return true;
}

}  // namespace indexer
