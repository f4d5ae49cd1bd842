/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The parts of the end-to-end tests that run in processes of their own
// (started with g_test_trap_subprocess): a producer that records through
// the public API, a reader that reads back through the indexer, and a
// listener of the library's database signals. They meet the test through
// files in a shared directory and through the bus only.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

constexpr const char *E2E_STORAGE_ID = "SD_E2E";
constexpr const char *E2E_GROUP_ID = "GROUP_E2E";

// What the producer recorded, as the reader expects to find it.
struct Recorded {
  std::string recording_id;
  gint64 start_s = 0;
  gint64 stop_s = 0;
  std::vector<std::string> block_ids;
  std::vector<gint64> block_sizes;  // the block's two files on the volume
  std::vector<std::string> group_members;
  gint64 group_start_s = 0;
  gint64 group_second_start_s = 0;
};

void recorded_save (const Recorded &r, const char *path);
Recorded recorded_load (const char *path);

// Each runs inside the trapped child; a failure fails the child.
void role_producer (const char *shared_dir);
void role_reader (const char *shared_dir);
void role_database_signals (const char *shared_dir, GPid daemon);
