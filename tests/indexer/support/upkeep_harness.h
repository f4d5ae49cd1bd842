/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the upkeep tests share: a directory with the volume in it, the
// producer run in a trapped child, the volume announced to the service,
// and looks at what the service answers.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "indexer_daemon.h"
#include "upkeep_producer.h"

constexpr guint UPKEEP_WAIT_MS = 20000;

struct SharedVolume {
  gchar *path;
  std::string volume;
  SharedVolume ();
  ~SharedVolume ();
  SharedVolume (const SharedVolume &) = delete;
  SharedVolume &operator= (const SharedVolume &) = delete;
};

// In a trapped child: plays the producer and returns true.
bool upkeep_play_role ();
// Runs the producer with @plan in a child; @expect_killed: it ends by SIGKILL.
void upkeep_run_producer (const ProducerPlan &plan, bool expect_killed);
// Runs role_retention_producer() with @blocks blocks of B in a child;
// whether it passed.
bool upkeep_run_retention_producer (int blocks);

// Tells the service the volume is mounted and waits for it to be ready
// (the @nth ready line of its log naming it).
void upkeep_announce (TestIndexerDaemon *daemon, const SharedVolume &shared, guint nth);

// The blocks the service lists for the recording: (id, stop text, state).
struct ServiceBlock {
  std::string id;
  std::string stop;
  std::string size;
  std::string state;
};
std::vector<ServiceBlock> upkeep_service_blocks (const std::string &recording_id);
bool upkeep_service_knows (const std::string &recording_id);

// Removes a block's two files.
void upkeep_remove_block_files (const std::string &stem);
