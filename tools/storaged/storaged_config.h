/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What recindex-storaged watches: the volumes (from --volume ID=MOUNT_PATH
// or a key file) and the free-space thresholds, checked before anything
// is watched.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

struct VolumeConfig {
  std::string id;
  std::string mount_path;
  // A plain directory that counts as mounted while it is there (tests,
  // machines without a card): never a mount point itself.
  bool always_mounted = false;
};

struct StoragedConfig {
  std::vector<VolumeConfig> volumes;
  // "DiskFull" "Yes" below full_below free bytes, "No" again above
  // not_full_above (0: twice full_below).
  guint64 full_below = 16 << 20;
  guint64 not_full_above = 0;
  guint space_interval_ms = 1000;
};

// Returns: false with @why when @id is not one path component that can
// travel in the indexer's comma-separated list of ready volumes.
bool storaged_volume_id_valid (const std::string &id, std::string &why);
// Returns: false with @why when @path is not an absolute, normalised path
// below the root ("/a/b": no ".", "..", empty or trailing component).
bool storaged_mount_path_valid (const std::string &path, std::string &why);

// Parses "ID=MOUNT_PATH" into a volume. Returns: false with @why.
bool storaged_parse_volume (const gchar *text, VolumeConfig &volume, std::string &why);

// Reads groups "[Volume ID]" (MountPath=, AlwaysMounted=) and "[Storage]"
// (FullBelowBytes=, NotFullAboveBytes=, SpaceIntervalMs=) from @path.
// Returns: false with @why.
bool storaged_load_key_file (const gchar *path, StoragedConfig &config, std::string &why);

// Checks the whole: at least one volume, no id or mount path twice, an
// always-mounted id that is configured, thresholds in order. Fills in
// not_full_above. Returns: false with @why.
bool storaged_config_check (StoragedConfig &config, const std::vector<std::string> &always_mounted,
                            std::string &why);
