// SPDX-License-Identifier: LGPL-2.1-or-later
#include "recording/block_directory_names.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "util/glib_ptr.h"
#include "util/unique_fd.h"

namespace {

// The files a block owns: its metafile, the metafile's temporary and its
// media.
constexpr const gchar *BLOCK_FILE_SUFFIXES[] = { ".xml", ".temp", ".mkv" };

// The block id a directory entry belongs to, or empty when the name is no
// block file's.
std::string
block_id_of_file (const gchar *name)
{
  const gsize length = strlen (name);
  for (const gchar *suffix : BLOCK_FILE_SUFFIXES) {
    const gsize suffix_length = strlen (suffix);
    if (length > suffix_length && strcmp (name + length - suffix_length, suffix) == 0)
      return std::string (name, length - suffix_length);
  }
  return {};
}

}  // namespace

bool
BlockDirectoryNames::holds (const std::string &directory, const gchar *block_id)
{
  look_into (directory);
  if (knowledge_ == Knowledge::LISTED)
    return ids_.count (block_id) != 0;
  return file_system_holds (block_id);
}

void
BlockDirectoryNames::add (const std::string &directory, const gchar *block_id)
{
  if (directory != directory_ || knowledge_ != Knowledge::LISTED)
    return;
  ids_.insert (block_id);
  if (ids_.size () > MAX_KEPT) {
    knowledge_ = Knowledge::ASK_EACH;
    ids_ = {};
  }
}

// Another directory than the last one (the next hour, a start time from
// the past, another mount path) is listed anew.
void
BlockDirectoryNames::look_into (const std::string &directory)
{
  if (directory == directory_ && knowledge_ != Knowledge::NONE)
    return;
  directory_ = directory;
  ids_ = {};
  knowledge_ = list () ? Knowledge::LISTED : Knowledge::ASK_EACH;
}

// A directory that is not there (yet) holds no block files: its listing
// is empty. False when the names are to be asked for one by one.
bool
BlockDirectoryNames::list ()
{
  GError *raw = nullptr;
  GDir *dir = g_dir_open (directory_.c_str (), 0, &raw);
  if (dir == nullptr) {
    GErrorPtr error (raw);
    return g_error_matches (error.get (), G_FILE_ERROR, G_FILE_ERROR_NOENT)
           || g_error_matches (error.get (), G_FILE_ERROR, G_FILE_ERROR_NOTDIR);
  }
  bool kept = true;
  while (const gchar *name = g_dir_read_name (dir)) {
    std::string id = block_id_of_file (name);
    if (id.empty ())
      continue;
    ids_.insert (std::move (id));
    if (ids_.size () > MAX_KEPT) {
      kept = false;
      break;
    }
  }
  g_dir_close (dir);
  if (!kept)
    ids_ = {};
  return kept;
}

// Each name is looked up in the directory opened once, not along the whole
// path again. A directory that cannot be opened (not there, a pulled card)
// holds none of them.
bool
BlockDirectoryNames::file_system_holds (const gchar *block_id) const
{
  UniqueFd dir (open (directory_.c_str (), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid ())
    return false;
  for (const gchar *suffix : BLOCK_FILE_SUFFIXES) {
    std::string name = std::string (block_id) + suffix;
    struct stat st;
    if (fstatat (dir.get (), name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return true;
  }
  return false;
}
