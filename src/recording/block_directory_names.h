/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The block files a recording's next block id must not name, in the block
// directory the new block will have on the volume.
//
// Only a recording's own producer makes block files in that recording's
// block directories, and it makes them only under ids this recording
// handed out. So the directory is listed once, when the recording first
// gives a block id for it (the files of a killed producer of the same
// recording, or of an earlier run, are in that listing), and every id
// handed out for it afterwards is added: a new id then needs no look at
// the volume. On tmpfs each look for a name that is not there costs as
// much as a small metafile write; a block asked three of them.
//
// A directory with more block files than a listing keeps (an hour of
// blocks shorter than a second) is asked about each name instead, as is a
// directory whose listing failed for another reason than not being there
// (a pulled card): then the next id looks again.
//
// Not thread-safe: it lives in its recording and is used under the
// recording's lock.
#pragma once

#include <glib.h>

#include <string>
#include <unordered_set>

class BlockDirectoryNames {
public:
  // At most this many block ids are kept for one directory.
  static constexpr gsize MAX_KEPT = 4096;

  // Whether a file of block @block_id (its metafile, the metafile's
  // temporary or its media) is at @directory (the block directory's whole
  // path). Anything at the name counts, a dangling link too; an error
  // other than "not there" is left to the metafile write.
  bool holds (const std::string &directory, const gchar *block_id);
  // @block_id was handed out for @directory: its files may be there now.
  void add (const std::string &directory, const gchar *block_id);

private:
  enum class Knowledge {
    NONE,     // nothing known of directory_: list it at the next question
    LISTED,   // every block id at directory_ is in ids_
    ASK_EACH  // too many names to keep: each one is looked up
  };

  void look_into (const std::string &directory);
  bool list ();
  bool file_system_holds (const gchar *block_id) const;

  std::string directory_;
  Knowledge knowledge_ = Knowledge::NONE;
  std::unordered_set<std::string> ids_;
};
