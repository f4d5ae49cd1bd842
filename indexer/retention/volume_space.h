/* SPDX-License-Identifier: LGPL-2.1-or-later */
// How much room a volume has: the file system's own figures (statvfs of
// its mount), or a budget of bytes that the blocks' files use up.
#pragma once

#include <glib.h>

#include <string>

#include "retention/retention_settings.h"

namespace indexer {

struct VolumeSpace {
  guint64 total = 0;
  guint64 free = 0;
};

// @used_by_blocks: what the volume's blocks take now, and the index when
// it is on the volume (for a budget).
bool volume_space (const std::string &mount_path, const RetentionSettings &settings,
                   guint64 used_by_blocks, VolumeSpace *out, std::string *problem);

}  // namespace indexer
