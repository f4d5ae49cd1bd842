// Removal of a block's files, and of a recording's directory once its
// blocks are gone, strictly inside the volume's layout. Every directory
// on the way is opened with O_DIRECTORY|O_NOFOLLOW below the mount and
// every unlink is relative to it, so a link planted in the tree can never
// turn a removal into one outside the volume. A name that is not one of
// the layout's is refused: retention never guesses what a file belongs to.
#pragma once

#include <string>

// FALSE with @problem saying what failed; files already gone count as
// removed.
bool remove_block_files (const std::string &mount_path, const std::string &recording_path,
                         const std::string &block_dir, const std::string &block_id,
                         std::string *problem);
// The recording's metafile, its empty block directories and the directory
// itself; a directory still holding anything else stays (and is named in
// @problem).
bool remove_recording_directory (const std::string &mount_path,
                                 const std::string &recording_path, std::string *problem);
