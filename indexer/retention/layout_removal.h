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

#include <set>
#include <string>
#include <unordered_map>

#include "scan/mount_id.h"
#include "util/unique_fd.h"

namespace indexer {

enum class Removal {
  DONE,     // the files are gone (now, or they already were)
  REFUSED,  // not the layout's, not on the volume's mount, or not shown to be
            // this recording's: the files stay, and trying again cannot help
  FAILED,   // an error of the file system: worth another try later
};

// Removes blocks one after the other, keeping the recording directory and
// the block directory of the last one open: given the blocks grouped by
// directory, each recording directory is opened, checked (its metafile
// names the recording) and synced once, and each block directory opened,
// listed, synced and checked for emptiness once, instead of once per
// block. A removal counts as durable only once sync_directory() (or
// finish()) has synced its block directory.
class BlockRemover {
public:
  // A directory's names and their types as the listing gave them.
  using Listing = std::unordered_map<std::string, unsigned char>;
  // A block directory with more names is not listed: each block's files
  // are looked at one by one instead.
  static constexpr gsize MOST_LISTED = 4096;

  // @removed_next: the recordings whose directories the caller removes
  // next (remove_recording_directory), which syncs them: their directories
  // are not synced here for the empty block directories removed. (Should
  // one stay after all, for a block whose files could not go, a power cut
  // may bring back an empty block directory of it: it holds nothing.)
  BlockRemover (std::string mount_path, std::set<std::string> removed_next = {});
  ~BlockRemover ();
  BlockRemover (const BlockRemover &) = delete;
  BlockRemover &operator= (const BlockRemover &) = delete;

  Removal remove (const std::string &recording_id, const std::string &recording_path,
                  const std::string &block_dir, const std::string &block_id, std::string *problem);
  // Syncs and closes the block directory open (removing it when it is
  // empty). FALSE with @problem when it could not be synced: the removals
  // made in it since the last call are not known to be durable.
  bool sync_directory (std::string *problem);
  // The same, and the recording directory is synced and closed too.
  bool finish (std::string *problem);

private:
  Removal open_recording_dir (const std::string &recording_id, const std::string &recording_path,
                              std::string *problem);
  Removal open_block_dir (const std::string &recording_id, const std::string &recording_path,
                          const std::string &block_dir, std::string *problem);
  void list_block_dir ();
  bool close_block_dir (std::string *problem);
  void close_recording ();

  std::string mount_path_;
  std::set<std::string> removed_next_;
  std::string recording_path_, recording_id_;  // the recording directory open, and its owner
  UniqueFd recording_fd_;
  MountPlace volume_;               // the mount the recording directory lies on
  bool recording_owned_ = false;    // its metafile was read and names recording_id_
  bool recording_changed_ = false;  // a block directory of it removed, not synced since
  std::string block_dir_;
  UniqueFd block_fd_;
  Listing entries_;
  bool listed_ = false;  // entries_ holds every name of the block directory
};

// The recording's metafile and the directory itself. A directory still
// holding anything else stays (done, with @kept saying why); its metafile
// is gone all the same. The directory and the hour directory above it
// are synced; with @unsynced_parent the hour directory is not, but handed
// over (when the removal changed it) for the caller to sync once for all
// the recordings it removes from it: until then the removal is not
// durable.
Removal remove_recording_directory (const std::string &mount_path, const std::string &recording_id,
                                    const std::string &recording_path, std::string *problem,
                                    std::string *kept, UniqueFd *unsynced_parent = nullptr);

}  // namespace indexer
