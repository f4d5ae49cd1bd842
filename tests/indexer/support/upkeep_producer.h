/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A producer of the upkeep tests: records through the public API, in a
// process of its own, on the volume of a shared directory. What it made
// goes to "<shared>/made.ini" for the test to check against.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

constexpr const char *UPKEEP_STORAGE_ID = "SD_UPKEEP";

struct MadeRecording {
  std::string id;
  std::string path;                      // the recording directory, relative to the mount
  std::vector<std::string> blocks;       // in recording order
  std::vector<std::string> block_stems;  // absolute, without extension
};

// What the producer is asked to do, from the environment the test set.
struct ProducerPlan {
  int recordings = 1;
  int blocks = 3;
  bool wait_for_service = false;  // the service has every recording stopped before it goes
  bool die_mid_block = false;     // a block is started, its media written, then SIGKILL
  int days_ago = 0;               // the recordings' times lie this many days back
};

void producer_plan_export (const ProducerPlan &plan);
void role_upkeep_producer (const char *shared_dir);
// Records a short recording A and stops it (keeping its entry and a stop
// handler), then a recording B of @plan.blocks blocks on a volume whose
// service deletes old blocks; waits until A's "stop_recording" fired and
// B's start time moved, then records one more block of B and stops it.
void role_retention_producer (const char *shared_dir);

std::vector<MadeRecording> made_load (const char *shared_dir);
std::string upkeep_volume_path (const char *shared_dir);
