/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What a volume's metafiles say, as plain values: read from the files
// alone, with no library object behind them.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace indexer {

// A time element of a metafile. The library writes the empty text for a
// time it holds but cannot write (after 9999-12-31T23:59:59Z): such an
// element is present with no value.
struct MetafileTime {
  bool present = false;
  std::optional<gint64> us;  // microseconds since the epoch, UTC

  bool known () const { return us.has_value (); }
};

struct VideoTrack {
  gint32 width = 0;
  gint32 height = 0;
  double framerate = 0.0;  // as written, five decimals
  guint32 framerate_num = 0;
  guint32 framerate_den = 0;
  std::string encoding;
  gint32 bitrate = 0;
};

struct AudioTrack {
  std::string encoding;
  gint32 bitrate = 0;
  gint32 samplerate = 0;
};

struct RecordingMetafile {
  std::string recording_id;             // one path component
  std::optional<std::string> group_id;  // absent: not in a group
  std::optional<std::string> source;    // absent: none stored
  MetafileTime start;
  MetafileTime stop;  // not present: still recording
  std::optional<VideoTrack> video;
  std::optional<AudioTrack> audio;
  std::string application;
  // The library writes an absent trigger text as the empty text.
  std::string trigger_trigger;
  std::string trigger_name;
  std::string trigger_type;
};

enum class BlockStatus { RECORDING, COMPLETE };

struct BlockMetafile {
  std::string block_id;      // one path component
  std::string recording_id;  // one path component
  MetafileTime start;
  MetafileTime stop;  // present exactly when the status is complete
  BlockStatus status = BlockStatus::RECORDING;
};

}  // namespace indexer
