/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A recording as the search describes it, made from its rows: source,
// earliest and latest data, content, one track per stream, status. Also
// a stream's attributes read from its properties text.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "search/index_rows.h"

namespace indexer {

struct TrackInformation {
  std::string token;        // the stream's kind: "video" or "audio"
  std::string type;         // "Video" or "Audio"
  std::string description;  // encoding and properties, e.g. "H264, 1920x1080, 30:1 fps"
  std::optional<gint64> data_from;
  std::optional<gint64> data_to;
};

struct SourceInformation {
  std::string id;  // the recording's source text; the events give nothing more
  std::string name;
  std::string location;
  std::string description;
  std::string address;
};

struct RecordingInformation {
  std::string token;  // the recording id
  std::string volume_id;
  SourceInformation source;
  std::optional<gint64> earliest;  // first block's start
  std::optional<gint64> latest;    // last block's stop; now while it runs
  std::string content;             // the trigger texts
  std::vector<TrackInformation> tracks;
  std::string status;  // "Recording", "Stopped" or "Removing"
};

// The trigger texts that are not empty, joined by ", ".
std::string recording_content (const Recording &r);

// Reads everything but the recording row itself from @rows.
bool recording_information (IndexRows &rows, const Recording &r, gint64 now_us,
                            RecordingInformation *out, GError **error);

// What a stream's properties text says, by the names the library writes
// ("width", "height", "framerate" as "N:D", "bitrate", "samplerate").
struct StreamAttributes {
  std::string encoding;
  std::optional<gint64> width, height, bitrate, sample_rate;
  std::optional<double> frame_rate;
  std::string frame_rate_text;  // as written, "30:1"
};
StreamAttributes stream_attributes (const Stream &stream);

}  // namespace indexer
