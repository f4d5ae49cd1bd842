/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The service's settings: defaults, then the configuration file (a
// GKeyFile, group "Indexer"), then the command line, which wins.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "retention/retention_settings.h"

namespace indexer {

struct DaemonConfig {
  std::string state_directory = "/var/lib/recindex-indexerd";
  bool databases_in_state_directory = false;
  bool verbose = false;
  guint batch_delay_ms = 50;                 // at most this long before an event is committed
  guint batch_size = 8000;                   // events per transaction at most
  guint queue_capacity = 20000;              // events waiting for the ingest thread
  guint max_pending_events = 10000;          // events kept for volumes not open yet
  guint longest_block_seconds = 3600;        // a longer block is refused at ingest
  guint max_searches = 16;                   // recording and event searches open at once
  RetentionConfig retention;                 // groups [retention] and [retention VOLUME_ID]
  std::vector<std::string> rebuild_volumes;  // --rebuild: indexes made again from the files
  bool show_version = false;                 // --version: print it and exit
  std::string config_file;                   // --config: the file read, or empty
};

// Parses @argv (GOptionContext: --state-dir, --config, --verbose, --help)
// and the configuration file it names. Returns false with @error set when
// an option or the file is unusable; "--help" prints and exits there.
bool daemon_config_load (int *argc, char ***argv, DaemonConfig *config, GError **error);

// The configuration read again as at start (SIGHUP): defaults, the file,
// then the command line @args (the program's arguments as given, not
// changed by an earlier parse).
bool daemon_config_reload (const gchar *const *args, DaemonConfig *config, GError **error);

// The settings that differ between @before and @after but take effect
// only at start, by their key names in the file.
std::vector<std::string> daemon_config_fixed_changes (const DaemonConfig &before,
                                                      const DaemonConfig &after);

}  // namespace indexer
