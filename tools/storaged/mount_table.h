/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The mount table of this process's mount namespace, as
// /proc/self/mountinfo lists it.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

struct MountEntry {
  std::string mount_point;  // unescaped
  std::string fs_type;
  bool read_only = false;  // the mount's own flags or its file system's
};

// Returns: the entries of @text in table order; lines that do not have
// the table's shape are skipped.
std::vector<MountEntry> mount_table_parse (const std::string &text);

// Returns: (nullable): the topmost mount whose mount point is exactly
// @path (the last one listed there), or nullptr.
const MountEntry *mount_table_find (const std::vector<MountEntry> &table, const std::string &path);
