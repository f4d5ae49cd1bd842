/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The recordings the search tests find: made by the real library in a
// producer process of their own (role_search_producer), at offsets from a
// base time the test chooses.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

constexpr const char *SEARCH_STORAGE_ID = "SD_SEARCH";

struct FixtureBlock {
  gint64 start_s;
  gint64 stop_s;  // -1: still being recorded
};

struct FixtureRecording {
  const char *id;
  const char *source;
  const char *trigger_name, *trigger_trigger, *trigger_type;
  bool video, audio;
  std::vector<FixtureBlock> blocks;
  gint64 stop_s;          // -1: not stopped
  gsize media_bytes = 5;  // each block's media file
};

// REC_A: cam1, video and audio, a gap (1800 to 3000); REC_B: cam2, video;
// REC_C: cam1, audio only; REC_D: cam3, video, its one block still running.
const std::vector<FixtureRecording> &search_fixture ();
// For retention: REC_OLD, six blocks of 64 KiB with a gap (2400 to 3000),
// then REC_NEW, six more after it.
const std::vector<FixtureRecording> &retention_fixture_old ();
const std::vector<FixtureRecording> &retention_fixture_new ();

// In the trapped child: records @recordings from @base_s on the volume
// at @mount and returns once the library has sent everything; first
// waits until the service announces the volume when @wait_ready.
void role_search_producer (const char *mount, gint64 base_s,
                           const std::vector<FixtureRecording> &recordings, bool wait_ready);

// The ISO 8601 text the service writes for @seconds.
std::string iso_time (gint64 seconds);
