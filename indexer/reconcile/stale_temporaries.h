/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The temporary files of metafile writes that were killed. A write makes
// "<name>.temp" beside its metafile under the volume's file lock and,
// when it fails, removes it under that lock; so a temporary file seen
// while holding the lock belongs to no write in progress. A killed
// producer never writes those metafiles again, and nothing else would
// remove them: on a small card they gather by the thousand.
//
// Only regular files of the writer's names in recording and block
// directories are candidates (the walk tells them). They are gathered
// during the walk without the lock (producers would wait for the whole
// walk) and removed after it under the lock, each checked again.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <vector>

namespace indexer {

class StaleTemporaries {
public:
  // @dir: relative to the mount path, as the walk gives it.
  void add (const std::string &dir, const std::string &name);
  gsize candidates () const { return count_; }

  // Removes the candidates still there and still regular files, under the
  // volume's file lock, and syncs the directories they were in. FALSE
  // when the lock could not be had within a few seconds: nothing is
  // removed and @why says so. @removed: how many were.
  bool remove (const gchar *mount_path, guint *removed, std::string *why) const;

private:
  std::map<std::string, std::vector<std::string>> by_dir_;
  gsize count_ = 0;
};

}  // namespace indexer
