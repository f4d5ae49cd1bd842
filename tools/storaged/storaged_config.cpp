// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storaged_config.h"

#include <string.h>

#include "util/glib_ptr.h"

namespace {

// A file name's limit: the id names directories of the indexer.
constexpr gsize MAX_ID_BYTES = 255;

// A missing key, or a missing group, counts as success and leaves @value as it was, so defaults
// survive. @value is written only once the number has parsed and is at most @max.
bool
read_uint (GKeyFile *file, const gchar *group, const gchar *key, guint64 max, guint64 &value,
           std::string &why)
{
  if (!g_key_file_has_key (file, group, key, nullptr))
    return true;
  GError *raw = nullptr;
  guint64 read = g_key_file_get_uint64 (file, group, key, &raw);
  GErrorPtr error (raw);
  if (error != nullptr || read > max) {
    why = std::string ("[") + group + "] " + key + " is not a number up to " + std::to_string (max);
    return false;
  }
  value = read;
  return true;
}

bool
load_volume_group (GKeyFile *file, const gchar *group, StoragedConfig &config, std::string &why)
{
  VolumeConfig volume;
  // The caller has matched the prefix, so this stays inside the string: "Volume card" gives
  // "card". A bare "Volume " gives an empty id, which the check below refuses.
  volume.id = group + strlen ("Volume ");
  gchar *path = g_key_file_get_string (file, group, "MountPath", nullptr);
  if (path == nullptr) {
    why = std::string ("[") + group + "] has no MountPath";
    return false;
  }
  volume.mount_path = path;
  g_free (path);
  if (g_key_file_has_key (file, group, "AlwaysMounted", nullptr)) {
    GError *raw = nullptr;
    volume.always_mounted = g_key_file_get_boolean (file, group, "AlwaysMounted", &raw);
    GErrorPtr error (raw);
    if (error != nullptr) {
      why = std::string ("[") + group + "] AlwaysMounted is not true or false";
      return false;
    }
  }
  if (!storaged_volume_id_valid (volume.id, why)
      || !storaged_mount_path_valid (volume.mount_path, why))
    return false;
  // Added only after every check has passed, so a refused group leaves no partial volume behind.
  config.volumes.push_back (std::move (volume));
  return true;
}

}  // namespace

bool
storaged_volume_id_valid (const std::string &id, std::string &why)
{
  bool valid = !id.empty () && id != "." && id != ".." && id.size () <= MAX_ID_BYTES
               && id.find_first_of ("/,") == std::string::npos
               && g_utf8_validate (id.c_str (), id.size (), nullptr);
  // Bytes of multi-byte characters are not ASCII control characters, so they pass. Once false, the
  // result stays false.
  for (char c : id)
    valid = valid && !g_ascii_iscntrl (c);
  if (!valid)
    why = "volume id '" + id
          + "' is not one path component (no '/' or ',', not '.' or '..', "
            "at most 255 bytes of printable UTF-8)";
  return valid;
}

// The daemon compares this path byte for byte with the mount table, so a spelling such as
// "/media//card" or "/media/card/" would never match there and is refused here.
bool
storaged_mount_path_valid (const std::string &path, std::string &why)
{
  bool valid = path.size () > 1 && path[0] == '/' && path.back () != '/'
               && g_utf8_validate (path.c_str (), path.size (), nullptr);
  if (valid) {
    // Skipping the leading slash avoids an empty first part; any other empty part means a doubled
    // slash, as in "/a//b", which splits into "a", "" and "b".
    gchar **parts = g_strsplit (path.c_str () + 1, "/", -1);
    for (gchar **part = parts; *part != nullptr; part++)
      valid = valid && **part != '\0' && strcmp (*part, ".") != 0 && strcmp (*part, "..") != 0;
    g_strfreev (parts);
  }
  if (!valid)
    why = "mount path '" + path + "' is not an absolute, normalised path below '/'";
  return valid;
}

bool
storaged_parse_volume (const gchar *text, VolumeConfig &volume, std::string &why)
{
  // The first "=" divides the text, so the path may contain more of them: "card=/media/a=b" gives
  // id "card" and path "/media/a=b". The id cannot contain one.
  const gchar *equals = strchr (text, '=');
  if (equals == nullptr) {
    why = std::string ("'") + text + "' is not ID=MOUNT_PATH";
    return false;
  }
  volume.id.assign (text, equals - text);
  volume.mount_path = equals + 1;
  return storaged_volume_id_valid (volume.id, why)
         && storaged_mount_path_valid (volume.mount_path, why);
}

// Reads the volume groups first and the thresholds after them, and stops at the first failure so
// that @why keeps its reason. On failure @config may already hold volumes from earlier groups.
bool
storaged_load_key_file (const gchar *path, StoragedConfig &config, std::string &why)
{
  GKeyFile *file = g_key_file_new ();
  GError *raw = nullptr;
  bool ok = g_key_file_load_from_file (file, path, G_KEY_FILE_NONE, &raw);
  if (!ok) {
    GErrorPtr error (raw);
    why = std::string ("configuration file '") + path + "': " + error->message;
  }
  gchar **groups = ok ? g_key_file_get_groups (file, nullptr) : nullptr;
  for (gchar **group = groups; ok && group != nullptr && *group != nullptr; group++) {
    if (g_str_has_prefix (*group, "Volume "))
      ok = load_volume_group (file, *group, config, why);
    else if (strcmp (*group, "Storage") != 0) {
      why = std::string ("configuration file '") + path + "': unknown group [" + *group + "]";
      ok = false;
    }
  }
  g_strfreev (groups);
  // read_uint needs a guint64 to write to, so the interval goes through a local that starts with
  // the current value. The upper limit of 3600 * 1000 ms is one hour, and an absent key writes the
  // same value back.
  guint64 interval = config.space_interval_ms;
  ok = ok && read_uint (file, "Storage", "FullBelowBytes", G_MAXINT64, config.full_below, why)
       && read_uint (file, "Storage", "NotFullAboveBytes", G_MAXINT64, config.not_full_above, why)
       && read_uint (file, "Storage", "SpaceIntervalMs", 3600 * 1000, interval, why);
  config.space_interval_ms = interval;
  g_key_file_free (file);
  return ok;
}

// Checks the merged configuration, so it must run after both the file and the command line have
// been applied. It also completes @config, setting the always-mounted flags and a missing not-full
// threshold.
bool
storaged_config_check (StoragedConfig &config, const std::vector<std::string> &always_mounted,
                       std::string &why)
{
  if (config.volumes.empty ()) {
    why = "no volume: give --volume ID=MOUNT_PATH or --config FILE";
    return false;
  }
  for (gsize i = 0; i < config.volumes.size (); i++) {
    // Comparing only with earlier volumes looks at each pair once.
    for (gsize j = 0; j < i; j++) {
      if (config.volumes[i].id == config.volumes[j].id) {
        why = "volume id '" + config.volumes[i].id + "' is configured twice";
        return false;
      }
      if (config.volumes[i].mount_path == config.volumes[j].mount_path) {
        why = "mount path '" + config.volumes[i].mount_path + "' is configured twice";
        return false;
      }
    }
  }
  // Ids are unique by now, so each name marks at most one volume.
  for (const std::string &id : always_mounted) {
    bool found = false;
    for (VolumeConfig &v : config.volumes) {
      if (v.id == id) {
        v.always_mounted = true;
        found = true;
      }
    }
    if (!found) {
      why = "--always-mounted names volume '" + id + "', which is not configured";
      return false;
    }
  }
  // Zero stands for unset: with a full threshold of 1000 bytes this becomes 2000. The full
  // threshold is at most G_MAXINT64, so doubling it cannot overflow the unsigned value.
  if (config.not_full_above == 0)
    config.not_full_above = config.full_below * 2;
  // Equal thresholds are refused too, which keeps a gap between full and not full. A full
  // threshold of 0 with no other given doubles to 0 and ends here.
  if (config.not_full_above <= config.full_below) {
    why = "the not-full threshold (" + std::to_string (config.not_full_above)
          + " bytes) must be above the full one (" + std::to_string (config.full_below) + ")";
    return false;
  }
  if (config.space_interval_ms == 0) {
    why = "the space check interval must be at least 1 ms";
    return false;
  }
  return true;
}
