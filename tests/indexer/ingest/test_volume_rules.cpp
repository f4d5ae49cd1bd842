// SPDX-License-Identifier: LGPL-2.1-or-later
// Which storage status events open a volume's database, and where that
// database goes.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "ingest/database_location.h"
#include "ingest/storage_status.h"

using indexer::database_location_for;
using indexer::database_location_is_network_share;
using indexer::DatabaseLocation;
using indexer::DatabasePlacement;
using indexer::storage_status_parse;
using indexer::storage_status_usable;
using indexer::StorageStatus;

namespace {

using Keys = std::map<std::string, std::string>;

// A full set of keys for a volume that is present and usable. Each test starts from a fresh copy
// and changes, adds or erases one key, so a different result can only come from that key.
// DiskReadOnly is not in the set, and test_read_only_flag relies on that for its last check.
Keys
mounted (const char *mount)
{
  return { { "DiskID", "SD_DISK" },
           { "DiskMountPoint", mount },
           { "DiskAvailable", "Yes" },
           { "DiskRemoved", "No" },
           { "DiskStorageDisk", "Yes" } };
}

bool
parse (const Keys &keys, StorageStatus *status, std::string *problem)
{
  // The lookup hands out a pointer into the map's own string, so the map must stay unchanged while
  // the parser runs. An absent key gives nullptr and an empty value gives "". The two must stay
  // distinct: an empty DiskMountPoint parses, an erased one is an error.
  return storage_status_parse (
      [&keys] (const gchar *key) -> const gchar * {
        auto found = keys.find (key);
        return found != keys.end () ? found->second.c_str () : nullptr;
      },
      status, problem);
}

struct UsableCase {
  const char *key;
  const char *value;
  bool usable;
};

void
test_usable_volumes ()
{
  const UsableCase cases[] = {
    { "DiskAvailable", "Yes", true },
    { "DiskAvailable", "yes", true },
    { "DiskAvailable", "No", false },
    { "DiskAvailable", "Exiting", false },
    { "DiskAvailable", "EXITING", false },
    { "DiskRemoved", "Yes", false },
    { "DiskStorageDisk", "No", false },
    { "DiskMountPoint", "", false },
    { "DiskID", "", false },
  };
  for (const UsableCase &c : cases) {
    Keys keys = mounted ("/var/spool/storage/SD_DISK");
    // Every key in the table is already in the map, so this replaces a value and never adds one.
    keys[c.key] = c.value;
    StorageStatus status;
    std::string problem;
    g_test_message ("%s=%s", c.key, c.value);
    // An unusable volume is still a well-formed event: "DiskAvailable=Exiting" must parse, and
    // only storage_status_usable turns it down.
    g_assert_true (parse (keys, &status, &problem));
    g_assert_cmpint (storage_status_usable (status), ==, c.usable);
  }
}

// The mount point is where the service creates files: a status event may
// come from any process on the bus, so only the form a mount table gives
// is taken ("" says the volume is not mounted).
void
test_mount_point_must_be_normalised ()
{
  const char *refused[] = { "/",         "//",          "relative/mnt", "/mnt//sd",
                            "/mnt/./sd", "/mnt/../etc", "/mnt/sd/",     "/mnt/sd/.." };
  for (const char *mount : refused) {
    StorageStatus status;
    std::string problem;
    g_test_message ("%s", mount);
    g_assert_false (parse (mounted (mount), &status, &problem));
    // The message has to name the disk as well as the reason; strstr gives null when either text
    // is absent.
    g_assert_nonnull (strstr (problem.c_str (), "'SD_DISK'"));
    g_assert_nonnull (strstr (problem.c_str (), "not an absolute, normalised directory path"));
  }
  // Dots are refused only as a whole component. In "/mnt/sd.1/..x" they are part of longer names,
  // so the path is accepted, while "/mnt/sd/.." above is not.
  for (const char *mount : { "/mnt/sd", "/a", "/mnt/sd.1/..x" }) {
    StorageStatus status;
    std::string problem;
    g_assert_true (parse (mounted (mount), &status, &problem));
  }
}

void
test_read_only_flag ()
{
  const std::pair<const char *, bool> cases[] = { { "Yes", true },
                                                  { "yes", true },
                                                  { "No", false } };
  for (const auto &[value, read_only] : cases) {
    Keys keys = mounted ("/mnt/sd");
    // Adds a sixth key to the five from mounted().
    keys["DiskReadOnly"] = value;
    StorageStatus status;
    std::string problem;
    g_assert_true (parse (keys, &status, &problem));
    g_assert_cmpint (status.read_only, ==, read_only);
  }
  // Optional: a storage daemon that does not send it means writable.
  StorageStatus status;
  std::string problem;
  g_assert_true (parse (mounted ("/mnt/sd"), &status, &problem));
  g_assert_false (status.read_only);
}

void
test_missing_storage_key_is_named ()
{
  for (const char *key :
       { "DiskID", "DiskMountPoint", "DiskAvailable", "DiskRemoved", "DiskStorageDisk" }) {
    Keys keys = mounted ("/mnt");
    // The map is rebuilt on each round, so exactly one key is missing and the message can be
    // checked for that name, such as "key 'DiskID' is missing".
    keys.erase (key);
    StorageStatus status;
    std::string problem;
    g_assert_false (parse (keys, &status, &problem));
    g_assert_nonnull (
        strstr (problem.c_str (), (std::string ("key '") + key + "' is missing").c_str ()));
  }
}

struct LocationCase {
  bool all_in_state;
  const char *storage_id;
  const char *path;  // nullptr: refused
};

void
test_database_location ()
{
  gchar *mount = g_dir_make_tmp ("recindex-location-XXXXXX", nullptr);
  std::string on_volume = std::string (mount) + "/.recindex/index.db";
  // The first two rows borrow their path from on_volume, which must outlive the table and stay
  // unmodified.
  const LocationCase cases[] = {
    { false, "SD_DISK", on_volume.c_str () },
    // An id that is not one component may still name a volume, but not a
    // directory of the state directory.
    { false, "../SD", on_volume.c_str () },
    { true, "SD_DISK", "/state/SD_DISK/index.db" },
    { true, "../SD", nullptr },
    { true, "a/b", nullptr },
    { true, "..", nullptr },
  };
  for (const LocationCase &c : cases) {
    DatabasePlacement placement;
    placement.state_directory = "/state";
    placement.all_in_state_directory = c.all_in_state;
    DatabaseLocation location;
    std::string problem;
    // The same mount is passed in every case, so the flag and the id alone decide the result:
    // "../SD" gives the path on the volume when the flag is false and a refusal when it is true.
    bool ok = database_location_for (placement, c.storage_id, mount, &location, &problem);
    g_test_message ("%s %d", c.storage_id, c.all_in_state);
    if (c.path == nullptr) {
      g_assert_false (ok);
      // A refusal must quote the offending id.
      g_assert_nonnull (strstr (problem.c_str (), c.storage_id));
    } else {
      g_assert_true (ok);
      g_assert_cmpstr (location.path.c_str (), ==, c.path);
    }
  }
  // A temporary directory is a local file system.
  g_assert_false (database_location_is_network_share (mount));
  // The loop and the network share check both use the directory and its name, so they are released
  // only after both.
  g_rmdir (mount);
  g_free (mount);
}

}  // namespace

int
main (int argc, char **argv)
{
  // GLib needs this before any test is added. The value of g_test_run becomes the exit status,
  // nonzero when a test fails.
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-volumes/usable-volumes", test_usable_volumes);
  g_test_add_func ("/indexer-volumes/missing-storage-key-is-named",
                   test_missing_storage_key_is_named);
  g_test_add_func ("/indexer-volumes/mount-point-must-be-normalised",
                   test_mount_point_must_be_normalised);
  g_test_add_func ("/indexer-volumes/read-only-flag", test_read_only_flag);
  g_test_add_func ("/indexer-volumes/database-location", test_database_location);
  return g_test_run ();
}
