/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The events of an event search, in time order, made as they are asked
// for from the search's snapshots: each recording's history (recording
// started and stopped, its trigger, data present and absent per track at
// every run of blocks and every gap) walks its blocks a page at a time,
// and the recordings are merged by time. Memory follows the number of
// recordings in scope, never the number of blocks.
//
// Order, forward: time, then recording token, then within one recording
// and instant: recording started, trigger, data present, data absent,
// recording stopped, tracks in token order (video before audio).
// Backward is exactly the reverse. With start states, they come first:
// per recording in token order, its IsRecording and then each track's
// IsDataPresent at the start point.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "search/index_rows.h"
#include "search/search_scope.h"

namespace indexer {

constexpr const char *TOPIC_RECORDING_STATE = "tns1:RecordingHistory/Recording/State";
constexpr const char *TOPIC_TRACK_STATE = "tns1:RecordingHistory/Track/State";
constexpr const char *TOPIC_TRIGGER = "tnsvelk:RecordingHistory/Trigger";

struct SearchEvent {
  std::string recording;
  std::string track;  // "" for the recording's own events
  gint64 time_us = 0;
  std::string topic;
  std::vector<std::pair<std::string, std::string>> data;
  bool start_state = false;
};

struct EventRange {
  gint64 start_us = 0;
  std::optional<gint64> end_us;  // nullopt: to the end of the data
  bool forward () const { return !end_us || *end_us >= start_us; }
};

struct EventQuery {
  EventRange range;
  std::set<std::string> topics;  // empty: every topic
  bool include_start_state = false;
  gint64 longest_block_us = 0;
  gint64 now_us = 0;
};

class RecordingHistory;

// Where an event sits in the forward order.
struct EventKey {
  gint64 time_us = 0;
  const std::string *recording = nullptr;
  int rank = 0;
  size_t track = 0;

  bool before_forward (const EventKey &o) const
  {
    if (time_us != o.time_us)
      return time_us < o.time_us;
    int c = recording->compare (*o.recording);
    if (c != 0)
      return c < 0;
    if (rank != o.rank)
      return rank < o.rank;
    return track < o.track;
  }
  bool before (const EventKey &o, bool forward) const
  {
    return forward ? before_forward (o) : o.before_forward (*this);
  }
};

class EventCursor {
public:
  // Chooses the recordings of @scope from @volumes (which it keeps).
  static std::unique_ptr<EventCursor> create (std::vector<std::unique_ptr<IndexRows>> volumes,
                                              const SearchScope &scope, const EventQuery &query,
                                              GError **error);
  ~EventCursor ();
  EventCursor (const EventCursor &) = delete;
  EventCursor &operator= (const EventCursor &) = delete;

  enum class Step { EVENT, END, BUSY };
  // The next event; BUSY when a stretch of events was skipped by the
  // topic filter without finding one (call again: the caller keeps its
  // own time). false with @error when the index cannot be read.
  bool next (SearchEvent *out, Step *step, GError **error);

  // The volumes the search reads.
  std::vector<std::string> volume_ids () const;

private:
  EventCursor (std::vector<std::unique_ptr<IndexRows>> volumes, EventQuery query);
  bool choose_recordings (const SearchScope &scope, GError **error);
  bool next_start_state (GError **error);
  bool start_merge (GError **error);
  struct HeapEntry {
    EventKey key;
    size_t index = 0;
    bool exact = true;  // false: a bound, its history not read yet
  };
  bool later (const HeapEntry &a, const HeapEntry &b) const;
  bool push_ready (size_t index, GError **error);

  std::vector<std::unique_ptr<IndexRows>> volumes_;
  EventQuery query_;
  std::vector<std::unique_ptr<RecordingHistory>> histories_;  // in token order
  std::vector<SearchEvent> start_states_;                     // of one recording at a time
  size_t start_state_recording_ = 0;
  bool merging_ = false;
  // Histories with a next event and its key, the earliest (in the
  // search's direction) on top.
  std::vector<HeapEntry> heap_;
};

}  // namespace indexer
