/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Removal of a block's files, and of a recording's directory once its
// blocks are gone, strictly inside the volume's layout. Every directory
// on the way is opened with O_DIRECTORY|O_NOFOLLOW below the mount and
// every unlink is relative to it, so a link planted in the tree can never
// turn a removal into one outside the volume. A name that is not one of
// the layout's is refused: retention never guesses what a file belongs to.
#pragma once

#include <string>

// Removes blocks one after the other, keeping the block directory of the
// last one open: blocks deleted oldest first mostly share their
// directories, which are then opened, synced and checked for emptiness
// once instead of once per block. finish() (or the destructor) syncs
// the last directory; a removal counts as durable only after it.
class BlockRemover {
public:
  explicit BlockRemover (std::string mount_path);
  ~BlockRemover ();
  BlockRemover (const BlockRemover &) = delete;
  BlockRemover &operator= (const BlockRemover &) = delete;

  bool remove (const std::string &recording_path, const std::string &block_dir,
               const std::string &block_id, std::string *problem);
  // FALSE with @problem when the last directory could not be synced.
  bool finish (std::string *problem);

private:
  bool close_current (std::string *problem);
  std::string mount_path_;
  std::string recording_path_, block_dir_;
  int recording_fd_ = -1;
  int block_fd_ = -1;
};

// The recording's metafile, its empty block directories and the directory
// itself; a directory still holding anything else stays (and is named in
// @problem).
bool remove_recording_directory (const std::string &mount_path,
                                 const std::string &recording_path, std::string *problem);
