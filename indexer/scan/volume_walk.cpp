// SPDX-License-Identifier: LGPL-2.1-or-later
// Every directory is opened relative to its parent with O_NOFOLLOW and
// O_DIRECTORY, and every entry is classified without following links, so
// neither a link planted in the tree nor one swapped in during the walk
// can lead it off the volume.
#include "volume_walk.h"

#include "mount_id.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace indexer {

namespace {

// Skipped in the root alone; deeper down, an entry of this name is treated like the others.
constexpr const gchar *SERVICE_DIR = ".recindex";
constexpr const gchar *RECORDING_METAFILE = "recording.xml";
constexpr const gchar *RECORDING_TEMPORARY = "recording.temp";

enum class EntryType { DIRECTORY, REGULAR, SYMLINK, SPECIAL };

struct DirEntry {
  std::string name;
  EntryType type;
};

// closedir() also closes the descriptor, so a value from dirfd() is usable just as long as its
// DirPtr lives.
struct DirCloser {
  void operator() (DIR *d) const { closedir (d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

EntryType
type_of_mode (mode_t mode)
{
  if (S_ISDIR (mode))
    return EntryType::DIRECTORY;
  if (S_ISREG (mode))
    return EntryType::REGULAR;
  if (S_ISLNK (mode))
    return EntryType::SYMLINK;
  return EntryType::SPECIAL;
}

// The entry's type from readdir, or from fstatat (never following a link)
// on file systems that do not fill it in. FALSE: the entry is gone.
bool
entry_type (int dir_fd, const struct dirent *d, EntryType *type)
{
  switch (d->d_type) {
  case DT_DIR:
    *type = EntryType::DIRECTORY;
    return true;
  case DT_REG:
    *type = EntryType::REGULAR;
    return true;
  case DT_LNK:
    *type = EntryType::SYMLINK;
    return true;
  case DT_UNKNOWN:
    break;
  default:
    *type = EntryType::SPECIAL;
    return true;
  }
  struct stat st;
  if (fstatat (dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *type = type_of_mode (st.st_mode);
  return true;
}

// "<block id>.temp": the block id is never empty.
bool
is_block_temporary (const std::string &name)
{
  // ".temp" alone has 5 characters, not more than n = 5, and fails; "a.temp" passes.
  const gsize n = strlen (TEMPORARY_EXTENSION);
  return name.size () > n && name.compare (name.size () - n, n, TEMPORARY_EXTENSION) == 0;
}

std::string
join (const std::string &dir, const std::string &name)
{
  return dir.empty () ? name : dir + "/" + name;
}

class Walk {
public:
  Walk (VolumeVisitor &visitor, MountPlace volume) : visitor_ (visitor), volume_ (volume) {}

  void root (int fd);

private:
  DirPtr open_dir (int parent_fd, const std::string &name, const std::string &path);
  bool list (DIR *dir, const std::string &path, std::vector<DirEntry> *entries);
  bool usable (const DirEntry &entry, const std::string &path);
  // One level of the date/hour layout: a child directory the level accepts is
  // walked by the next level, anything else lies outside the layout.
  using Level = void (Walk::*) (int parent_fd, const std::string &path, const std::string &name);
  void layout_dir (int parent_fd, const std::string &path, const std::string &name,
                   bool (*accepts) (const gchar *child), Level next);
  void date_dir (int parent_fd, const std::string &path, const std::string &name);
  void hour_dir (int parent_fd, const std::string &path, const std::string &name);
  void recording_dir (int parent_fd, const std::string &path, const std::string &name);
  void block_dir (const RecordingDir &recording, const std::string &name);
  void outside_layout (const DirEntry &entry, const std::string &dir, const std::string &path,
                       bool temporary_name);

  void report (WalkProblem::Kind kind, const std::string &path, int error_number)
  {
    visitor_.problem (WalkProblem{ kind, path, error_number });
  }

  VolumeVisitor &visitor_;
  MountPlace volume_;
};

DirPtr
Walk::open_dir (int parent_fd, const std::string &name, const std::string &path)
{
  int fd = openat (parent_fd, name.c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    report (e == ELOOP ? WalkProblem::Kind::SYMLINK : WalkProblem::Kind::UNREADABLE, path, e);
    return nullptr;
  }
  MountPlace place;
  if (!mount_place_of (fd, &place)) {
    report (WalkProblem::Kind::UNREADABLE, path, errno);
    close (fd);
    return nullptr;
  }
  // A bind mount of the same file system has the volume's device: only
  // its mount id tells it apart.
  if (place != volume_) {
    report (WalkProblem::Kind::OTHER_FILE_SYSTEM, path, 0);
    close (fd);
    return nullptr;
  }
  DIR *dir = fdopendir (fd);
  if (dir == nullptr) {
    report (WalkProblem::Kind::UNREADABLE, path, errno);
    close (fd);
  }
  return DirPtr (dir);
}

bool
Walk::list (DIR *dir, const std::string &path, std::vector<DirEntry> *entries)
{
  entries->clear ();
  int fd = dirfd (dir);
  while (true) {
    errno = 0;
    struct dirent *d = readdir (dir);
    if (d == nullptr)
      break;
    if (d->d_name[0] == '.'
        && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
      continue;
    EntryType type;
    if (entry_type (fd, d, &type))
      entries->push_back (DirEntry{ d->d_name, type });
  }
  if (errno != 0) {
    report (WalkProblem::Kind::UNREADABLE, path, errno);
    return false;
  }
  std::sort (entries->begin (), entries->end (),
             [] (const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  return true;
}

// Links and special files are reported and never opened.
bool
Walk::usable (const DirEntry &entry, const std::string &path)
{
  if (entry.type == EntryType::SYMLINK) {
    report (WalkProblem::Kind::SYMLINK, path, 0);
    return false;
  }
  if (entry.type == EntryType::SPECIAL) {
    report (WalkProblem::Kind::SPECIAL_FILE, path, 0);
    return false;
  }
  return true;
}

// Only a regular file can be a write's temporary file: a directory or a
// link of that name is someone else's.
void
Walk::outside_layout (const DirEntry &entry, const std::string &dir, const std::string &path,
                      bool temporary_name)
{
  visitor_.outside_layout (path);
  if (temporary_name && entry.type == EntryType::REGULAR)
    visitor_.temporary_file (dir, entry.name);
}

void
Walk::root (int fd)
{
  // The root is read through a descriptor of its own, so the caller's
  // stays open and the DIR stream can own this one.
  DirPtr dir = open_dir (fd, ".", "");
  std::vector<DirEntry> entries;
  if (!dir || !list (dir.get (), ".", &entries))
    return;
  for (const DirEntry &e : entries) {
    if (e.name == SERVICE_DIR || !usable (e, e.name))
      continue;
    if (e.type == EntryType::DIRECTORY && layout_is_date_dir (e.name.c_str ()))
      date_dir (dirfd (dir.get ()), e.name, e.name);
    else
      visitor_.outside_layout (e.name);
  }
}

// Every directory under an hour is a recording, whatever its name.
bool
any_name (const gchar *)
{
  return true;
}

void
Walk::layout_dir (int parent_fd, const std::string &path, const std::string &name,
                  bool (*accepts) (const gchar *child), Level next)
{
  DirPtr dir = open_dir (parent_fd, name, path);
  std::vector<DirEntry> entries;
  if (!dir || !list (dir.get (), path, &entries))
    return;
  for (const DirEntry &e : entries) {
    std::string child = join (path, e.name);
    if (!usable (e, child))
      continue;
    if (e.type == EntryType::DIRECTORY && accepts (e.name.c_str ()))
      (this->*next) (dirfd (dir.get ()), child, e.name);
    else
      visitor_.outside_layout (child);
  }
}

void
Walk::date_dir (int parent_fd, const std::string &path, const std::string &name)
{
  layout_dir (parent_fd, path, name, layout_is_hour_dir, &Walk::hour_dir);
}

void
Walk::hour_dir (int parent_fd, const std::string &path, const std::string &name)
{
  layout_dir (parent_fd, path, name, any_name, &Walk::recording_dir);
}

void
Walk::recording_dir (int parent_fd, const std::string &path, const std::string &name)
{
  DirPtr dir = open_dir (parent_fd, name, path);
  std::vector<DirEntry> entries;
  if (!dir || !list (dir.get (), path, &entries))
    return;
  RecordingDir recording{ path, name, dirfd (dir.get ()), false };
  std::vector<std::string> blocks;
  for (const DirEntry &e : entries) {
    std::string child = join (path, e.name);
    if (!usable (e, child))
      continue;
    if (e.type == EntryType::REGULAR && e.name == RECORDING_METAFILE)
      recording.has_metafile = true;
    else if (e.type == EntryType::DIRECTORY && layout_is_block_dir (e.name.c_str ()))
      blocks.push_back (e.name);
    else
      outside_layout (e, path, child, e.name == RECORDING_TEMPORARY);
  }
  visitor_.enter_recording (recording);
  for (const std::string &b : blocks)
    block_dir (recording, b);
  visitor_.leave_recording (recording);
}

void
Walk::block_dir (const RecordingDir &recording, const std::string &name)
{
  std::string path = join (recording.path, name);
  DirPtr dir = open_dir (recording.fd, name, path);
  std::vector<DirEntry> entries;
  if (!dir || !list (dir.get (), path, &entries))
    return;
  BlockDir block{ path, name, dirfd (dir.get ()), {} };
  for (const DirEntry &e : entries) {
    std::string child = join (path, e.name);
    if (!usable (e, child))
      continue;
    if (e.type == EntryType::REGULAR) {
      block.files.push_back (e.name);
      if (is_block_temporary (e.name))
        visitor_.temporary_file (path, e.name);
    } else {
      visitor_.outside_layout (child);
    }
  }
  visitor_.block_dir (recording, block);
}

}  // namespace

bool
volume_walk (const gchar *mount_path, VolumeVisitor &visitor, GError **error)
{
  int fd = open (mount_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  MountPlace volume;
  if (fd < 0 || !mount_place_of (fd, &volume)) {
    int e = errno;
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (e),
                 "Could not open the volume '%s': %s", mount_path, g_strerror (e));
    if (fd >= 0)
      close (fd);
    return false;
  }
  Walk (visitor, volume).root (fd);
  close (fd);
  return true;
}

}  // namespace indexer
