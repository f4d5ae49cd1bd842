// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/identity.h"

#include <gio/gio.h>

#include "store/statement.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

constexpr const char *GROUP = "Index";
constexpr const char *KEY_VOLUME = "VolumeId";
constexpr const char *KEY_STAMP = "Stamp";

struct GKeyFileDeleter {
  void operator() (GKeyFile *k) const { g_key_file_unref (k); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

void
write_identity_file (const std::string &path, const std::string &volume_id,
                     const std::string &stamp)
{
  GKeyFilePtr file (g_key_file_new ());
  g_key_file_set_string (file.get (), GROUP, KEY_VOLUME, volume_id.c_str ());
  g_key_file_set_string (file.get (), GROUP, KEY_STAMP, stamp.c_str ());
  gsize length = 0;
  GCharPtr data (g_key_file_to_data (file.get (), &length, nullptr));
  GCharPtr dir (g_path_get_dirname (path.c_str ()));
  GError *error = nullptr;
  // Owner-only, as the index beside it; the file needs no mode of its own.
  if (g_mkdir_with_parents (dir.get (), 0700) != 0 ||
      !g_file_set_contents (path.c_str (), data.get (), static_cast<gssize> (length), &error)) {
    g_warning ("Could not write the identity file '%s' of volume '%s' - %s", path.c_str (),
               volume_id.c_str (), error != nullptr ? error->message : g_strerror (errno));
    g_clear_error (&error);
  }
}

// The stamp the identity file holds for @volume_id, or "" when there is
// none (no file, unreadable, or written for another volume id).
std::string
read_identity_stamp (const std::string &path, std::string *file_volume)
{
  GKeyFilePtr file (g_key_file_new ());
  if (!g_key_file_load_from_file (file.get (), path.c_str (), G_KEY_FILE_NONE, nullptr))
    return "";
  GCharPtr volume (g_key_file_get_string (file.get (), GROUP, KEY_VOLUME, nullptr));
  GCharPtr stamp (g_key_file_get_string (file.get (), GROUP, KEY_STAMP, nullptr));
  *file_volume = volume != nullptr ? volume.get () : "";
  return stamp != nullptr ? stamp.get () : "";
}

}  // namespace

bool
identity_stamp (Database &db, const std::string &volume_id, const std::string &identity_path,
                GError **error)
{
  GCharPtr stamp (g_uuid_string_random ());
  Statement clear (db.handle (), "DELETE FROM identity");
  Statement insert (db.handle (), "INSERT INTO identity (volume_id, stamp) VALUES (?1, ?2)");
  insert.bind (1, volume_id).bind (2, stamp.get ());
  if (!clear.step_done () || !insert.step_done ()) {
    set_sqlite_error (error, db.handle (), "identity stamp");
    return false;
  }
  if (!identity_path.empty ())
    write_identity_file (identity_path, volume_id, stamp.get ());
  return true;
}

bool
identity_check (Database &db, const std::string &volume_id, const std::string &identity_path,
                IdentityCheck *check, GError **error)
{
  Statement select (db.handle (), "SELECT volume_id, stamp FROM identity LIMIT 1");
  bool found = select.step ();
  if (select.failed ()) {
    set_sqlite_error (error, db.handle (), "identity read");
    return false;
  }
  check->matches = false;
  if (!found) {
    check->mismatch = "it carries no identity stamp";
    return true;
  }
  std::string db_volume = select.string (0);
  std::string db_stamp = select.string (1);
  if (db_volume != volume_id) {
    check->mismatch = "it was made for volume '" + db_volume + "'";
    return true;
  }
  if (!identity_path.empty ()) {
    std::string file_volume;
    std::string file_stamp = read_identity_stamp (identity_path, &file_volume);
    if (file_stamp.empty ()) {
      check->mismatch = "the volume has no identity file '" + identity_path + "'";
      return true;
    }
    if (file_stamp != db_stamp) {
      check->mismatch = "its stamp differs from the one in '" + identity_path + "'";
      return true;
    }
  }
  check->matches = true;
  return true;
}

}  // namespace indexer
