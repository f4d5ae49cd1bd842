/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the index holds, as plain records. Times are microseconds since the
// Epoch, UTC; an absent stop time (still running) is std::nullopt. Nothing
// here knows D-Bus or ISO 8601: that happens only at the service boundary.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace indexer {

struct Recording {
  std::string id;
  std::string volume_id;
  std::string group_id;   // "" when the recording belongs to no group
  std::string base_path;  // relative to the volume's mount path
  std::string source;
  std::string trigger_name;
  std::string trigger_trigger;  // the "TriggerTrigger" text
  std::string trigger_type;
  gint64 start_us = 0;
  std::optional<gint64> stop_us;
};

// One stream of a recording; a recording has at most one per kind.
struct Stream {
  std::string recording_id;
  std::string kind;  // "video" or "audio", as the event names it
  std::string encoding;
  std::string properties;  // the event's properties text, as sent
};

struct Block {
  std::string id;
  std::string recording_id;
  std::string volume_id;
  std::string hour_dir;  // the block directory name inside the recording directory
  gint64 start_us = 0;
  std::optional<gint64> stop_us;
  gint64 file_size = 0;   // bytes, as the producer measured it when the block finished
  bool complete = false;  // false while the block is being recorded

  // The block path of the replies: directory name "/" block id.
  std::string path () const { return hour_dir + "/" + id; }
  bool running () const { return !stop_us.has_value (); }
};

// A block as a query's row holds it, for answers that turn rows straight
// into replies: the texts are valid only while the row is looked at.
struct BlockView {
  std::string_view id;
  std::string_view hour_dir;
  gint64 start_us = 0;
  std::optional<gint64> stop_us;
  gint64 file_size = 0;
  bool complete = false;

  static BlockView of (const Block &b)
  {
    return BlockView{ b.id, b.hour_dir, b.start_us, b.stop_us, b.file_size, b.complete };
  }
};

// A block of a recording group, with what a reader needs of its member.
struct GroupBlock {
  Block block;
  std::string recording_base_path;
};

// What the index answers for a recording group: the first member (by
// start) names it, the group spans from that member's start to the last
// stop of any member; no stop while any member still runs.
struct GroupSummary {
  Recording first_member;
  gint64 start_us = 0;
  std::optional<gint64> stop_us;
};

}  // namespace indexer
