/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Removal of a block's files, and of a recording's directory once its
// blocks are gone, strictly inside the volume's layout. Every directory
// on the way is opened with O_DIRECTORY|O_NOFOLLOW below the mount, must
// lie on the volume's own mount (a bind mount inside it is another
// place), and every unlink is relative to it, so neither a link nor a
// mount planted in the tree can turn a removal into one outside the
// volume. Before anything is unlinked the volume itself must show whose
// files they are: the recording directory's "recording.xml" names the
// recording, the block's metafile names the block and its recording. A
// name that is not one of the layout's is refused: retention never
// guesses what a file belongs to.
#pragma once

#include <string>

#include "scan/mount_id.h"

namespace indexer {

enum class Removal {
  done,     // the files are gone (now, or they already were)
  refused,  // not the layout's, not on the volume's mount, or not shown to be
            // this recording's: the files stay, and trying again cannot help
  failed,   // an error of the file system: worth another try later
};

// Removes blocks one after the other, keeping the block directory of the
// last one open: blocks deleted oldest first mostly share their
// directories, which are then opened, checked, synced and checked for
// emptiness once instead of once per block. finish() (or the destructor)
// syncs the last directory; a removal counts as durable only after it.
class BlockRemover {
public:
  explicit BlockRemover (std::string mount_path);
  ~BlockRemover ();
  BlockRemover (const BlockRemover &) = delete;
  BlockRemover &operator= (const BlockRemover &) = delete;

  Removal remove (const std::string &recording_id, const std::string &recording_path,
                  const std::string &block_dir, const std::string &block_id, std::string *problem);
  // FALSE with @problem when the last directory could not be synced.
  bool finish (std::string *problem);

private:
  Removal open_block_dir (const std::string &recording_id, const std::string &recording_path,
                          const std::string &block_dir, std::string *problem);
  bool close_current (std::string *problem);
  std::string mount_path_;
  std::string recording_path_, block_dir_;
  int recording_fd_ = -1;
  int block_fd_ = -1;
};

// The recording's metafile, its empty block directories and the directory
// itself. A directory still holding anything else stays (done, with
// @kept saying why); its metafile is gone all the same.
Removal remove_recording_directory (const std::string &mount_path, const std::string &recording_id,
                                    const std::string &recording_path, std::string *problem,
                                    std::string *kept);

}  // namespace indexer
