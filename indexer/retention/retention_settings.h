/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What retention keeps free and for how long, per volume: group
// [retention] of the configuration file sets every volume's values, a
// group [retention VOLUME_ID] overrides them for one volume.
#pragma once

#include <glib.h>

#include <map>
#include <string>

#include "retention/removal_workers.h"

namespace indexer {

struct RetentionSettings {
  // Free space kept on the volume, as a share of its size.
  double min_free_percent = 10.0;
  // Complete blocks older than this many days go; 0 keeps them for ever.
  guint max_age_days = 0;
  // When set, the volume is taken to hold this many bytes, its blocks'
  // files using them (instead of the file system's own figures): for a
  // share of a card, and for tests that need no full disk.
  guint64 space_budget_bytes = 0;

  bool operator== (const RetentionSettings &) const = default;
};

struct RetentionConfig {
  RetentionSettings defaults;
  std::map<std::string, RetentionSettings> volumes;
  // Between timer checks (each finished block also starts one).
  guint check_interval_seconds = 60;
  // Recording directories whose files a pass removes (and syncs) at once.
  // Not a key of the file: the service keeps the default, tests choose.
  guint removal_threads = RemovalWorkers::MOST_AT_ONCE;

  const RetentionSettings &for_volume (const std::string &volume_id) const;
  bool operator== (const RetentionConfig &) const = default;
};

// Reads the groups from @file; FALSE with @error naming the group and key
// of a value that is not usable.
bool retention_config_read (GKeyFile *file, RetentionConfig *config, GError **error);

}  // namespace indexer
