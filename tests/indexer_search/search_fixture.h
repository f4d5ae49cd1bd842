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
  const char *trigger_name, *trigger, *trigger_type;
  bool video, audio;
  std::vector<FixtureBlock> blocks;
  gint64 stop_s;  // -1: not stopped
};

// REC_A: cam1, video and audio, a gap (1800 to 3000); REC_B: cam2, video;
// REC_C: cam1, audio only; REC_D: cam3, video, its one block still running.
const std::vector<FixtureRecording> &search_fixture ();

// In the trapped child: records the fixture from @base_s on the volume
// at @mount and returns once the library has sent everything.
void role_search_producer (const char *mount, gint64 base_s);

// The ISO 8601 text the service writes for @seconds.
std::string iso_time (gint64 seconds);
