/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Where a block's files lie on a volume (the library's layout): the
// recording directory, the block directory, the block id with ".mkv" for
// the media file and ".xml" for its metafile.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "store/records.h"

namespace indexer {

// The bytes the block's two files take now under @mount_path; nullopt
// when the media file is missing or a path would leave the volume (no
// link on the way is followed).
std::optional<gint64> block_files_size (const std::string &mount_path,
                                        const std::string &recording_base_path, const Block &block);

// The bytes the file system mounted at @mount_path holds in all: no
// file on it can be larger. 0 when it cannot be told.
gint64 volume_capacity_bytes (const std::string &mount_path);

}  // namespace indexer
