/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The inspector's scan of a volume: the inventory of its tree, with a
// progress line on stderr while it runs.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "volume_inventory.h"

// A line on stderr that says how far a long scan has come, rewritten in
// place; nothing when stderr is not a terminal or the scan is quick.
class ScanProgress {
public:
  ScanProgress ();
  ~ScanProgress ();
  ScanProgress (const ScanProgress &) = delete;
  ScanProgress &operator= (const ScanProgress &) = delete;

  void update (guint64 directories, guint64 metafiles);

private:
  bool terminal_;
  bool shown_ = false;
  gint64 started_;
  gint64 last_ = 0;
};

struct ScanResult {
  std::vector<indexer::WalkProblem> problems;
  std::vector<std::string> outside_layout;
};

// Scans @mount_path, handing each recording to @each as the walk leaves
// it. FALSE (and @error) when the volume cannot be opened at all.
bool volume_scan (const gchar *mount_path,
                  const std::function<void (indexer::ScannedRecording &)> &each, ScanResult *result,
                  GError **error);
