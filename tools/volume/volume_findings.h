/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What on a volume does not add up, in the words `verify` prints them:
// shared by `verify` and by `ls --json`, so both report the same problems.
#pragma once

#include <string>
#include <vector>

#include "volume_collect.h"

struct Finding {
  std::string path;
  std::string what;
};

// The problems of one recording and of each of its blocks.
void findings_of_recording (const indexer::ScannedRecording &recording, std::vector<Finding> &out);

// A problem the walk itself met (a link, an unreadable directory, ...).
Finding finding_of_walk_problem (const indexer::WalkProblem &problem);
