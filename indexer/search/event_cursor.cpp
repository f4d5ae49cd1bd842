// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/event_cursor.h"

#include <algorithm>
#include <deque>
#include <map>

#include "search/recording_information.h"

namespace indexer {

namespace {

// Pages of blocks start small (the first page of a search touches every
// recording) and grow while a recording is walked.
constexpr guint FIRST_PAGE = 2;
constexpr guint LARGEST_PAGE = 256;
// Events a topic filter may skip in one call before it returns BUSY.
constexpr guint SKIP_BUDGET = 4096;

enum Rank { RECORDING_STARTED, TRIGGER, DATA_PRESENT, DATA_ABSENT, RECORDING_STOPPED };

const char *
truth (bool value)
{
  return value ? "true" : "false";
}

}  // namespace

// One recording's history within the range, in the search's direction.
class RecordingHistory {
public:
  RecordingHistory (IndexRows &rows, Recording recording, std::vector<std::string> tracks,
                    const EventQuery &query)
      : rows_ (rows), recording_ (std::move (recording)), tracks_ (std::move (tracks)),
        query_ (query), forward_ (query.range.forward ())
  {
    add_fixed_events ();
    key_.start_us = forward_ ? query.range.start_us - query.longest_block_us : query.range.start_us;
  }

  const Recording &recording () const { return recording_; }
  IndexRows &rows () const { return rows_; }
  const std::vector<std::string> &tracks () const { return tracks_; }

  // The next event in range, or false in @has when there is none. While
  // no transition of its blocks is known yet, the key may be only a bound
  // (@exact false): no event of the recording comes before it, and none
  // of its blocks is read for it. load() then has the next peek() walk
  // its blocks to the exact key.
  bool peek (EventKey *key, bool *has, bool *exact, GError **error)
  {
    *exact = true;
    if (!tracks_.empty () && transitions_.empty () && !walk_done_ && !exhausted_ && !load_)
      return peek_bound (key, has, exact);
    load_ = false;
    for (;;) {
      if (!candidate (key, has, error))
        return false;
      if (!*has)
        return true;
      if (!in_range_so_far (key->time_us)) {
        drop ();
        continue;
      }
      if (beyond_end (key->time_us)) {
        exhausted_ = true;
        *has = false;
      }
      return true;
    }
  }

  void load () { load_ = true; }

  // Takes the event peek() gave.
  void take (SearchEvent *out)
  {
    EventKey key;
    bool from_fixed = fixed_first (&key);
    out->recording = recording_.id;
    out->time_us = key.time_us;
    out->start_state = false;
    out->data.clear ();
    out->track.clear ();
    if (from_fixed) {
      const Fixed &f = fixed_[fixed_next_++];
      out->topic = f.rank == TRIGGER ? TOPIC_TRIGGER : TOPIC_RECORDING_STATE;
      if (f.rank == TRIGGER) {
        out->data = { { "TriggerName", recording_.trigger_name },
                      { "TriggerTrigger", recording_.trigger_trigger },
                      { "TriggerType", recording_.trigger_type } };
      } else {
        out->data = { { "IsRecording", truth (f.rank == RECORDING_STARTED) } };
      }
      return;
    }
    const Transition &t = transitions_.front ();
    out->topic = TOPIC_TRACK_STATE;
    out->track = tracks_[track_index (track_next_)];
    out->data = { { "IsDataPresent", truth (t.present) } };
    drop_track_event ();
  }

private:
  struct Fixed {
    gint64 time_us;
    int rank;
  };
  struct Transition {
    gint64 time_us;
    bool present;
  };

  // The earliest key (in the walk's direction) the next transition can
  // have: not before the range's start, nor before the end of the run
  // walked so far (forward; its start backward): the run must end before
  // anything else happens on its tracks.
  EventKey transition_bound () const
  {
    gint64 t = query_.range.start_us;
    if (forward_) {
      if (in_run_ && edge_)
        t = std::max (t, *edge_);
      return EventKey{ t, &recording_.id, DATA_PRESENT, 0 };
    }
    if (in_run_)
      t = std::min (t, *edge_);
    return EventKey{ t, &recording_.id, DATA_ABSENT, G_MAXSIZE };
  }

  bool peek_bound (EventKey *key, bool *has, bool *exact)
  {
    while (fixed_next_ < fixed_.size () && !in_range_so_far (fixed_[fixed_next_].time_us))
      fixed_next_++;
    EventKey bound = transition_bound ();
    *has = true;
    if (fixed_next_ < fixed_.size () && !beyond_end (fixed_[fixed_next_].time_us)
        && fixed_key (fixed_[fixed_next_]).before (bound, forward_)) {
      *key = fixed_key (fixed_[fixed_next_]);
      return true;
    }
    if (beyond_end (bound.time_us)) {
      exhausted_ = true;
      *has = false;
      return true;
    }
    *key = bound;
    *exact = false;
    return true;
  }

  void add_fixed_events ()
  {
    const Recording &r = recording_;
    fixed_.push_back ({ r.start_us, RECORDING_STARTED });
    if (!recording_content (r).empty ())
      fixed_.push_back ({ r.start_us, TRIGGER });
    if (r.stop_us)
      fixed_.push_back ({ *r.stop_us, RECORDING_STOPPED });
    auto order = [this] (const Fixed &a, const Fixed &b) {
      return fixed_key (a).before (fixed_key (b), forward_);
    };
    std::sort (fixed_.begin (), fixed_.end (), order);
  }

  EventKey fixed_key (const Fixed &f) const
  {
    return EventKey{ f.time_us, &recording_.id, f.rank, 0 };
  }

  // Backward, the tracks of one instant come in reverse token order.
  size_t track_index (size_t n) const { return forward_ ? n : tracks_.size () - 1 - n; }

  EventKey transition_key () const
  {
    const Transition &t = transitions_.front ();
    return EventKey{ t.time_us, &recording_.id, t.present ? DATA_PRESENT : DATA_ABSENT,
                     track_index (track_next_) };
  }

  // Whether the fixed events' next one comes before the transitions'
  // (both known to exist when the answer matters).
  bool fixed_first (EventKey *key) const
  {
    bool has_fixed = fixed_next_ < fixed_.size ();
    bool has_track = !transitions_.empty ();
    if (has_fixed
        && (!has_track || fixed_key (fixed_[fixed_next_]).before (transition_key (), forward_))) {
      *key = fixed_key (fixed_[fixed_next_]);
      return true;
    }
    if (has_track)
      *key = transition_key ();
    return false;
  }

  bool candidate (EventKey *key, bool *has, GError **error)
  {
    *has = false;
    if (exhausted_)
      return true;
    if (!tracks_.empty () && !fill_transitions (error))
      return false;
    *has = fixed_next_ < fixed_.size () || !transitions_.empty ();
    if (*has)
      fixed_first (key);
    return true;
  }

  void drop ()
  {
    EventKey key;
    if (fixed_first (&key))
      fixed_next_++;
    else
      drop_track_event ();
  }

  void drop_track_event ()
  {
    if (++track_next_ == tracks_.size ()) {
      track_next_ = 0;
      transitions_.pop_front ();
    }
  }

  bool in_range_so_far (gint64 t) const
  {
    return forward_ ? t >= query_.range.start_us : t <= query_.range.start_us;
  }
  bool beyond_end (gint64 t) const
  {
    if (!query_.range.end_us)
      return false;
    return forward_ ? t > *query_.range.end_us : t < *query_.range.end_us;
  }

  // Walks blocks until a transition is known or the blocks are done.
  bool fill_transitions (GError **error)
  {
    while (transitions_.empty () && !walk_done_) {
      if (page_next_ == page_.size ()) {
        if (!blocks_done_ && !next_page (error))
          return false;
        if (page_next_ == page_.size ()) {
          finish_walk ();
          continue;
        }
      }
      walk (page_[page_next_++]);
    }
    return true;
  }

  bool next_page (GError **error)
  {
    page_next_ = 0;
    if (!rows_.blocks_page (recording_.id, forward_, &key_, page_size_, &page_, &blocks_done_,
                            error))
      return false;
    page_size_ = std::min (page_size_ * 2, LARGEST_PAGE);
    return true;
  }

  // A run is blocks that follow each other without a gap; data is present
  // from a run's first start to its last stop. A running block keeps its
  // run open.
  void walk (const BlockSpan &b)
  {
    if (forward_) {
      if (!in_run_) {
        transitions_.push_back ({ b.start_us, true });
        in_run_ = true;
        edge_ = b.stop_us;
      } else if (edge_ && b.start_us > *edge_) {
        transitions_.push_back ({ *edge_, false });
        transitions_.push_back ({ b.start_us, true });
        edge_ = b.stop_us;
      } else if (edge_) {
        edge_ = b.stop_us ? std::optional<gint64> (std::max (*edge_, *b.stop_us)) : std::nullopt;
      }
      return;
    }
    if (!in_run_) {
      if (b.stop_us)
        transitions_.push_back ({ *b.stop_us, false });
      in_run_ = true;
      edge_ = b.start_us;
    } else if (b.stop_us && *b.stop_us < *edge_) {
      transitions_.push_back ({ *edge_, true });
      transitions_.push_back ({ *b.stop_us, false });
      edge_ = b.start_us;
    } else {
      edge_ = std::min (*edge_, b.start_us);
    }
  }

  void finish_walk ()
  {
    walk_done_ = true;
    if (!in_run_ || !edge_)
      return;
    transitions_.push_back ({ *edge_, !forward_ });
  }

  IndexRows &rows_;
  Recording recording_;
  std::vector<std::string> tracks_;
  const EventQuery &query_;
  bool forward_;
  std::vector<Fixed> fixed_;
  size_t fixed_next_ = 0;
  std::deque<Transition> transitions_;
  size_t track_next_ = 0;  // which track of the front transition comes next
  BlockKey key_;
  std::vector<BlockSpan> page_;
  size_t page_next_ = 0;
  guint page_size_ = FIRST_PAGE;
  bool blocks_done_ = false;
  bool walk_done_ = false;
  bool exhausted_ = false;
  bool load_ = false;  // the next peek() walks the blocks to an exact key
  bool in_run_ = false;
  // Forward: the run's end so far (nullopt: a block runs); backward: its
  // start so far.
  std::optional<gint64> edge_;
};

EventCursor::EventCursor (std::vector<std::unique_ptr<IndexRows>> volumes, EventQuery query)
    : volumes_ (std::move (volumes)), query_ (std::move (query))
{
}

EventCursor::~EventCursor () = default;

std::unique_ptr<EventCursor>
EventCursor::create (std::vector<std::unique_ptr<IndexRows>> volumes, const SearchScope &scope,
                     const EventQuery &query, GError **error)
{
  std::unique_ptr<EventCursor> cursor (new EventCursor (std::move (volumes), query));
  if (!cursor->choose_recordings (scope, error))
    return nullptr;
  return cursor;
}

std::vector<std::string>
EventCursor::volume_ids () const
{
  std::vector<std::string> ids;
  for (const auto &v : volumes_)
    ids.push_back (v->volume_id ());
  return ids;
}

bool
EventCursor::choose_recordings (const SearchScope &scope, GError **error)
{
  const EventRange &range = query_.range;
  bool forward = range.forward ();
  for (const auto &rows : volumes_) {
    std::map<std::string, std::vector<std::string>> kinds;
    if (!rows->stream_kinds (&kinds, error))
      return false;
    std::string after;
    std::vector<Recording> page;
    do {
      if (!rows->recordings_after (after, 256, &page, error))
        return false;
      for (Recording &r : page) {
        after = r.id;
        if (!scope.admits_row (r))
          continue;
        // Without start states, a recording wholly outside the range
        // adds nothing (its blocks lie within its own span).
        if (!query_.include_start_state) {
          gint64 lo = forward ? range.start_us : range.end_us.value_or (range.start_us);
          std::optional<gint64> hi =
              forward ? range.end_us : std::optional<gint64> (range.start_us);
          if ((r.stop_us && *r.stop_us < lo - query_.longest_block_us) || (hi && r.start_us > *hi))
            continue;
        }
        if (scope.needs_information ()) {
          RecordingInformation info;
          if (!recording_information (*rows, r, query_.now_us, &info, error))
            return false;
          if (!scope.admits (info))
            continue;
        }
        std::vector<std::string> tracks = std::move (kinds[r.id]);
        histories_.push_back (
            std::make_unique<RecordingHistory> (*rows, std::move (r), std::move (tracks), query_));
      }
    } while (page.size () == 256);
  }
  std::sort (histories_.begin (), histories_.end (),
             [] (const auto &a, const auto &b) { return a->recording ().id < b->recording ().id; });
  return true;
}

bool
EventCursor::next_start_state (GError **error)
{
  while (start_states_.empty () && start_state_recording_ < histories_.size ()) {
    RecordingHistory &h = *histories_[start_state_recording_++];
    const Recording &r = h.recording ();
    gint64 at = query_.range.start_us;
    bool recording = r.start_us <= at && (!r.stop_us || *r.stop_us > at);
    start_states_.push_back (SearchEvent{
        r.id, "", at, TOPIC_RECORDING_STATE, { { "IsRecording", truth (recording) } }, true });
    // Every track of a recording shares its blocks: asked once.
    bool present = false;
    if (!h.tracks ().empty ()
        && !h.rows ().data_present_at (r.id, at, query_.longest_block_us, &present, error))
      return false;
    for (const std::string &track : h.tracks ())
      start_states_.push_back (SearchEvent{
          r.id, track, at, TOPIC_TRACK_STATE, { { "IsDataPresent", truth (present) } }, true });
    if (!query_.topics.empty ()) {
      auto unwanted = [this] (const SearchEvent &e) { return query_.topics.count (e.topic) == 0; };
      start_states_.erase (std::remove_if (start_states_.begin (), start_states_.end (), unwanted),
                           start_states_.end ());
    }
  }
  return true;
}

bool
EventCursor::later (const HeapEntry &a, const HeapEntry &b) const
{
  return b.key.before (a.key, query_.range.forward ());
}

bool
EventCursor::push_ready (size_t index, GError **error)
{
  HeapEntry entry;
  bool has = false;
  if (!histories_[index]->peek (&entry.key, &has, &entry.exact, error))
    return false;
  if (!has)
    return true;
  entry.index = index;
  heap_.push_back (entry);
  std::push_heap (heap_.begin (), heap_.end (),
                  [this] (const HeapEntry &a, const HeapEntry &b) { return later (a, b); });
  return true;
}

bool
EventCursor::start_merge (GError **error)
{
  merging_ = true;
  for (size_t i = 0; i < histories_.size (); i++)
    if (!push_ready (i, error))
      return false;
  return true;
}

bool
EventCursor::next (SearchEvent *out, Step *step, GError **error)
{
  if (query_.include_start_state && !merging_) {
    if (!next_start_state (error))
      return false;
    if (!start_states_.empty ()) {
      *out = std::move (start_states_.front ());
      start_states_.erase (start_states_.begin ());
      *step = Step::EVENT;
      return true;
    }
  }
  if (!merging_ && !start_merge (error))
    return false;
  auto order = [this] (const HeapEntry &a, const HeapEntry &b) { return later (a, b); };
  guint skipped = 0;
  while (skipped < SKIP_BUDGET) {
    if (heap_.empty ()) {
      *step = Step::END;
      return true;
    }
    std::pop_heap (heap_.begin (), heap_.end (), order);
    HeapEntry top = heap_.back ();
    heap_.pop_back ();
    RecordingHistory &history = *histories_[top.index];
    if (!top.exact) {
      // Its turn has come: read its blocks, and queue it by its real key.
      history.load ();
      if (!push_ready (top.index, error))
        return false;
      continue;
    }
    history.take (out);
    if (!push_ready (top.index, error))
      return false;
    if (query_.topics.empty () || query_.topics.count (out->topic) != 0) {
      *step = Step::EVENT;
      return true;
    }
    skipped++;
  }
  *step = Step::BUSY;
  return true;
}

}  // namespace indexer
