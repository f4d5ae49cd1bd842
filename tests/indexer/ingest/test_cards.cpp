// SPDX-License-Identifier: LGPL-2.1-or-later
// Cards that come late, go, come back read-only, or are not cards at all:
// the real service, told by storage status events from this process, on
// cards the library recorded. As root a card is really mounted into its
// slot (a bind mount, remounted read-only where asked), in the program's
// own mount namespace; otherwise it is renamed into place, and the
// read-only cases are skipped.
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "eventlib_control.h"
#include "path_join.h"
#include "private_mounts.h"
#include "raw_producer.h"
#include "service_calls.h"
#include "upkeep_harness.h"
#include "volume_fixture.h"

namespace {

constexpr const char *STAMP_B = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
constexpr const char *DB_ONLY = "REC_DB_ONLY";

bool
run_command (const std::vector<const char *> &argv, std::string *output)
{
  std::vector<const char *> args = argv;
  args.push_back (nullptr);
  gchar *out = nullptr;
  gint status = -1;
  GError *error = nullptr;
  bool ran = g_spawn_sync (nullptr, const_cast<gchar **> (args.data ()), nullptr,
                           (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                           nullptr, nullptr, nullptr, &out, &status, &error);
  if (!ran) {
    *output = error->message;
    g_error_free (error);
    return false;
  }
  *output = out != nullptr ? out : "";
  g_free (out);
  return g_spawn_check_exit_status (status, nullptr);
}

// The mount point a storage daemon announces, and the card in it.
class Slot {
public:
  explicit Slot (const SharedVolume &shared) : mount_ (path_join (shared.path, "slot"))
  {
    g_assert_cmpint (g_mkdir (mount_.c_str (), 0755), ==, 0);
    mounts_ = test_can_mount ();
  }
  // The slot goes with the test: no later service hears of it.
  ~Slot ()
  {
    if (!card_.empty ())
      pull ();
    test_status_senders_restart ();
  }
  Slot (const Slot &) = delete;
  Slot &operator= (const Slot &) = delete;

  const std::string &mount () const { return mount_; }
  bool real_mounts () const { return mounts_; }

  void insert (const std::string &card)
  {
    g_assert_true (card_.empty ());
    std::string why;
    if (mounts_ && !run_command ({ "mount", "--bind", card.c_str (), mount_.c_str () }, &why)) {
      g_test_message ("no bind mount here (%s): cards are renamed into their slot", why.c_str ());
      mounts_ = false;
    }
    if (mounts_)
      test_assert_mount_private (mount_);
    if (!mounts_) {
      g_assert_cmpint (g_rmdir (mount_.c_str ()), ==, 0);
      g_assert_cmpint (g_rename (card.c_str (), mount_.c_str ()), ==, 0);
    }
    card_ = card;
  }

  void pull ()
  {
    std::string why;
    if (mounts_) {
      if (!run_command ({ "umount", mount_.c_str () }, &why))
        g_error ("could not unmount '%s': %s", mount_.c_str (), why.c_str ());
    } else {
      g_assert_cmpint (g_rename (mount_.c_str (), card_.c_str ()), ==, 0);
      g_assert_cmpint (g_mkdir (mount_.c_str (), 0755), ==, 0);
    }
    card_.clear ();
  }

  // Root only: the card in the slot is remounted read-only.
  void make_read_only ()
  {
    std::string why;
    g_assert_true (mounts_);
    if (!run_command ({ "mount", "-o", "remount,bind,ro", mount_.c_str () }, &why))
      g_error ("could not remount '%s' read-only: %s", mount_.c_str (), why.c_str ());
  }

private:
  std::string mount_;
  std::string card_;  // inserted, "" when the slot is empty
  bool mounts_ = false;
};

void
announce (const Slot &slot, const char *available = "Yes", const char *read_only = "No")
{
  TestStorageStatus status = test_storage_status (UPKEEP_STORAGE_ID, slot.mount ().c_str ());
  status.available = available;
  status.read_only = read_only;
  test_send_storage_status (&status);
  event_stand_in_flush ();
}

void
wait_log (TestIndexerDaemon *daemon, const std::string &text, guint nth)
{
  if (test_indexer_daemon_wait_log (daemon, text.c_str (), nth, UPKEEP_WAIT_MS))
    return;
  gchar *log = test_indexer_daemon_log (daemon);
  g_test_message ("service log:\n%s", log);
  g_free (log);
  g_error ("the service's log lacks '%s' (%u times)", text.c_str (), nth);
}

std::string
ready (const char *ids)
{
  return std::string ("Indexer status Active, ready volumes: '") + ids + "'";
}

// The card is opened (the @nth time the volume is announced ready).
void
open_card (TestIndexerDaemon *daemon, const Slot &slot, guint nth, const char *read_only = "No")
{
  announce (slot, "Yes", read_only);
  wait_log (daemon, ready (UPKEEP_STORAGE_ID), nth);
}

// The card is closed (the @nth empty ready list; the first is the start's).
void
close_card (TestIndexerDaemon *daemon, Slot &slot, guint nth)
{
  announce (slot, "No");
  wait_log (daemon, ready (""), nth);
}

// A recording only the database knows: its events came, it has no files.
void
record_database_only ()
{
  RawProducer producer;
  producer.create_recording (DB_ONLY, UPKEEP_STORAGE_ID, "2024-03-01T10:00:00Z");
  producer.new_block (DB_ONLY, "BLK_1", UPKEEP_STORAGE_ID, "2024-03-01T10:00:00Z");
  producer.finish_block (DB_ONLY, "BLK_1", "2024-03-01T10:01:00Z");
  gint64 deadline = g_get_monotonic_time () + (gint64) UPKEEP_WAIT_MS * 1000;
  while (service_block_count (DB_ONLY, UPKEEP_STORAGE_ID) != 1) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    g_usleep (10000);
  }
}

std::vector<std::string>
names_in (const std::string &dir)
{
  std::vector<std::string> names;
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d == nullptr)
    return names;
  for (const char *name; (name = g_dir_read_name (d)) != nullptr;)
    names.emplace_back (name);
  g_dir_close (d);
  std::sort (names.begin (), names.end ());
  return names;
}

// Nothing is ever moved aside for belonging to another card.
void
assert_nothing_moved_aside (TestIndexerDaemon *daemon, const std::string &dir)
{
  for (const std::string &name : names_in (dir))
    g_assert_true (name.find (".foreign-") == std::string::npos
                   && name.find (".corrupt-") == std::string::npos);
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "moved aside"), ==, 0);
}

std::string
state_databases (TestIndexerDaemon *daemon)
{
  return path_join (test_indexer_daemon_state_dir (daemon), UPKEEP_STORAGE_ID);
}

ino_t
inode_of (const std::string &path)
{
  struct stat st;
  g_assert_cmpint (g_lstat (path.c_str (), &st), ==, 0);
  return st.st_ino;
}

// Recorded by the library while no service runs: the card holds the
// recording's metafiles, nothing else.
MadeRecording
record_card (const SharedVolume &shared)
{
  upkeep_run_producer ({ 1, 2, false, false }, false);
  std::vector<MadeRecording> made = made_load (shared.path);
  g_assert_cmpuint (made.size (), ==, 1);
  return made[0];
}

// ---------------------------------------------------------------------

// The storage daemon announces the volume while its mount point is still
// empty: the service waits instead of taking the empty directory for a
// new card, and when the card is mounted its database is the one it had.
void
test_late_mount_waits_for_the_card ()
{
  if (upkeep_play_role ())
    return;
  SharedVolume shared;
  MadeRecording made = record_card (shared);
  Slot slot (shared);
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  slot.insert (shared.volume);
  open_card (daemon, slot, 1);
  record_database_only ();
  const std::string db = path_join (state_databases (daemon), "index.db");
  const ino_t db_inode = inode_of (db);
  close_card (daemon, slot, 2);
  slot.pull ();

  announce (slot);
  wait_log (daemon,
            "Volume 'SD_UPKEEP' not opened: its mount point '" + slot.mount ()
                + "' holds neither the volume's identity nor any recording directory",
            1);
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, ready (UPKEEP_STORAGE_ID).c_str ()), ==,
                    1);
  g_assert_cmpuint (names_in (slot.mount ()).size (), ==, 0);
  // Said once for each status event, not as a WARNING.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 0);

  slot.insert (shared.volume);
  open_card (daemon, slot, 2);
  g_assert_cmpint (service_block_count (DB_ONLY, UPKEEP_STORAGE_ID), ==, 1);
  g_assert_cmpint (service_block_count (made.id.c_str (), UPKEEP_STORAGE_ID), ==, 2);
  g_assert_cmpuint (inode_of (db), ==, db_inode);
  assert_nothing_moved_aside (daemon, state_databases (daemon));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// Another card in the slot.
struct ForeignCase {
  const char *name;
  bool has_identity;  // its own identity file, or recordings only
};

const ForeignCase foreign_cases[] = {
  { "card-with-its-own-identity", true },
  { "card-with-recordings-and-no-identity", false },
};

std::string
make_foreign_card (const SharedVolume &shared, const ForeignCase &c)
{
  std::string card = path_join (shared.path, "card-b");
  std::string recording = path_join (card, "20240301/10/REC_OTHER");
  g_assert_cmpint (g_mkdir_with_parents (recording.c_str (), 0755), ==, 0);
  if (c.has_identity) {
    std::string dir = path_join (card, ".recindex");
    g_assert_cmpint (g_mkdir (dir.c_str (), 0700), ==, 0);
    std::string text = std::string ("[Index]\nVolumeId=SD_OTHER\nStamp=") + STAMP_B + "\n";
    g_assert_true (
        g_file_set_contents (path_join (dir, "identity").c_str (), text.c_str (), -1, nullptr));
  }
  return card;
}

// The stamp in the card's identity file, "" when it has none.
std::string
card_stamp (const std::string &card)
{
  GKeyFile *file = g_key_file_new ();
  std::string stamp;
  if (g_key_file_load_from_file (file, path_join (card, ".recindex/identity").c_str (),
                                 G_KEY_FILE_NONE, nullptr)) {
    gchar *s = g_key_file_get_string (file, "Index", "Stamp", nullptr);
    stamp = s != nullptr ? s : "";
    g_free (s);
  }
  g_key_file_free (file);
  return stamp;
}

// Another card in the slot gets a database of its own beside the first,
// keyed by its identity; the first comes back untouched with its card.
void
test_another_card_gets_its_own_database (gconstpointer data)
{
  if (upkeep_play_role ())
    return;
  const auto *c = static_cast<const ForeignCase *> (data);
  SharedVolume shared;
  MadeRecording made = record_card (shared);
  std::string other = make_foreign_card (shared, *c);
  Slot slot (shared);
  TestIndexerDaemon *daemon = test_indexer_daemon_start (nullptr);
  slot.insert (shared.volume);
  open_card (daemon, slot, 1);
  record_database_only ();
  const std::string dir = state_databases (daemon);
  const ino_t first = inode_of (path_join (dir, "index.db"));
  close_card (daemon, slot, 2);
  slot.pull ();

  slot.insert (other);
  open_card (daemon, slot, 2);
  // None of the first card's recordings is answered for this one.
  g_assert_cmpint (service_block_count (DB_ONLY, UPKEEP_STORAGE_ID), ==, -1);
  g_assert_cmpint (service_block_count (made.id.c_str (), UPKEEP_STORAGE_ID), ==, -1);
  close_card (daemon, slot, 3);
  slot.pull ();
  const std::string stamp = card_stamp (other);
  if (c->has_identity)
    g_assert_cmpstr (stamp.c_str (), ==, STAMP_B);
  else
    g_assert_true (g_uuid_string_is_valid (stamp.c_str ()));
  g_assert_true (
      g_file_test (path_join (dir, "index-" + stamp + ".db").c_str (), G_FILE_TEST_IS_REGULAR));

  slot.insert (shared.volume);
  open_card (daemon, slot, 3);
  g_assert_cmpint (service_block_count (DB_ONLY, UPKEEP_STORAGE_ID), ==, 1);
  g_assert_cmpint (service_block_count (made.id.c_str (), UPKEEP_STORAGE_ID), ==, 2);
  g_assert_cmpuint (inode_of (path_join (dir, "index.db")), ==, first);
  assert_nothing_moved_aside (daemon, dir);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// Every file on the card with its size and modification time.
void
list_tree (const std::string &dir, const std::string &prefix, std::string *out)
{
  for (const std::string &name : names_in (dir)) {
    std::string path = path_join (dir, name);
    struct stat st;
    g_assert_cmpint (g_lstat (path.c_str (), &st), ==, 0);
    *out += prefix + name + " " + std::to_string (st.st_size) + " "
            + std::to_string (st.st_mtim.tv_sec) + "." + std::to_string (st.st_mtim.tv_nsec) + "\n";
    if (S_ISDIR (st.st_mode))
      list_tree (path, prefix + name + "/", out);
  }
}

// What would write to the card is refused, and says so: a producer's
// events and a removal.
void
assert_read_only_refusals (TestIndexerDaemon *daemon, const MadeRecording &made)
{
  RawProducer producer;
  producer.create_recording ("REC_ON_READ_ONLY", UPKEEP_STORAGE_ID, "2024-03-01T10:00:00Z");
  wait_log (daemon,
            "Ignored CreateRecording event of recording 'REC_ON_READ_ONLY': volume 'SD_UPKEEP' "
            "is read-only",
            1);
  g_assert_cmpint (service_block_count ("REC_ON_READ_ONLY", UPKEEP_STORAGE_ID), ==, -1);
  GError *error = nullptr;
  GVariant *reply =
      service_call ("RemoveRecording", g_variant_new ("(s)", made.id.c_str ()), &error);
  g_assert_null (reply);
  g_assert_nonnull (error);
  gchar *name = g_dbus_error_get_remote_error (error);
  g_assert_cmpstr (name, ==, "com.velk.Indexer.Db.Error.Failed");
  g_assert_nonnull (strstr (error->message, "is read-only"));
  g_free (name);
  g_error_free (error);
  g_assert_cmpint (service_block_count (made.id.c_str (), UPKEEP_STORAGE_ID), ==, 2);
}

// The recordings the service's search counts, over every open volume
// (a search reads through connections of its own).
guint32
search_recording_count ()
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_assert_nonnull (bus);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "com.velk.Indexer", "/com/velk/Indexer/Db", "com.velk.Indexer.Search1",
      "GetRecordingSummary", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  g_assert_no_error (error);
  guint32 count = 0;
  g_variant_get (reply, "(&s&su)", nullptr, nullptr, &count);
  g_variant_unref (reply);
  g_object_unref (bus);
  return count;
}

struct ReadOnlyCase {
  const char *name;
  bool databases_on_volume;
};

const ReadOnlyCase read_only_cases[] = {
  // The database in the state directory: the card was read-only from the
  // first time it was seen, so it never got an identity file.
  { "database-in-state-directory", false },
  // The database on the card: written while it was writable.
  { "database-on-the-card", true },
};

// A read-only card is opened for reading, every time: its recordings are
// answered, nothing on it changes and nothing is moved aside.
void
test_read_only_card_is_read (gconstpointer data)
{
  if (upkeep_play_role ())
    return;
  const auto *c = static_cast<const ReadOnlyCase *> (data);
  if (!test_private_mounts ("a read-only card (a read-only bind mount)"))
    return;
  SharedVolume shared;
  MadeRecording made = record_card (shared);
  Slot slot (shared);
  TestIndexerDaemon *daemon = c->databases_on_volume
                                  ? test_indexer_daemon_start_databases_on_volumes ()
                                  : test_indexer_daemon_start (nullptr);
  slot.insert (shared.volume);
  if (!slot.real_mounts ()) {
    g_test_skip ("bind mounts are not available here");
    slot.pull ();
    test_indexer_daemon_free (daemon);
    return;
  }
  guint opened = 0, closed = 1;
  if (c->databases_on_volume) {
    open_card (daemon, slot, ++opened);
    close_card (daemon, slot, ++closed);
  }
  slot.make_read_only ();
  std::string before;
  list_tree (slot.mount (), "", &before);
  // Announced read-only, or only mounted so.
  for (const char *flag : { "Yes", "No", "Yes" }) {
    open_card (daemon, slot, ++opened, flag);
    g_assert_cmpint (service_block_count (made.id.c_str (), UPKEEP_STORAGE_ID), ==, 2);
    g_assert_cmpuint (search_recording_count (), ==, 1);
    if (opened == 1 + (c->databases_on_volume ? 1 : 0))
      assert_read_only_refusals (daemon, made);
    close_card (daemon, slot, ++closed);
  }
  std::string after;
  list_tree (slot.mount (), "", &after);
  g_assert_cmpstr (after.c_str (), ==, before.c_str ());
  assert_nothing_moved_aside (daemon, c->databases_on_volume
                                          ? path_join (slot.mount (), ".recindex")
                                          : state_databases (daemon));
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "is not indexed"), ==, 0);
  // Only the refused event's.
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, "WARNING"), ==, 1);
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

// A status event may come from any process on the bus, and a mount
// point's tree from whoever owns the directory: neither may make the
// service create or open anything outside the volume.
struct HostileCase {
  const char *name;
  bool databases_on_volume;
  const char *mount;  // "SLOT" stands for the slot's path
  void (*plant) (const std::string &slot, const std::string &elsewhere);
  const char *warning;
};

void
plant_nothing (const std::string &, const std::string &)
{
}

void
symlink_or_fail (const std::string &target, const std::string &link)
{
  g_assert_cmpint (symlink (target.c_str (), link.c_str ()), ==, 0);
}

void
plant_recindex_link (const std::string &slot, const std::string &elsewhere)
{
  symlink_or_fail (elsewhere, path_join (slot, ".recindex"));
}

void
plant_identity_link (const std::string &slot, const std::string &elsewhere)
{
  std::string dir = path_join (slot, ".recindex");
  g_assert_cmpint (g_mkdir (dir.c_str (), 0700), ==, 0);
  symlink_or_fail (path_join (elsewhere, "secret"), path_join (dir, "identity"));
}

void
plant_database_link (const std::string &slot, const std::string &elsewhere)
{
  std::string dir = path_join (slot, ".recindex");
  g_assert_cmpint (g_mkdir (dir.c_str (), 0700), ==, 0);
  symlink_or_fail (path_join (elsewhere, "index.db"), path_join (dir, "index.db"));
}

const HostileCase hostile_cases[] = {
  { "root-directory", false, "/", plant_nothing,
    "Ignored StorageStatus event of volume 'SD_UPKEEP': mount point '/' is not an absolute, "
    "normalised directory path" },
  { "root-directory-database-on-volume", true, "/", plant_nothing,
    "mount point '/' is not an absolute, normalised directory path" },
  { "dot-dot", true, "SLOT/../slot", plant_nothing,
    "is not an absolute, normalised directory path" },
  { "trailing-slash", false, "SLOT/", plant_nothing,
    "is not an absolute, normalised directory path" },
  { "recindex-link", false, "SLOT", plant_recindex_link,
    "Volume 'SD_UPKEEP' is not indexed: could not open the index directory" },
  { "recindex-link-database-on-volume", true, "SLOT", plant_recindex_link,
    "it is a symbolic link, not followed" },
  { "identity-link", false, "SLOT", plant_identity_link,
    "its identity file '.recindex/identity' is not usable (it is a symbolic link, not followed)" },
  { "database-link-database-on-volume", true, "SLOT", plant_database_link,
    "Volume 'SD_UPKEEP' is not indexed: could not open its database" },
};

void
test_hostile_mount_point (gconstpointer data)
{
  const auto *c = static_cast<const HostileCase *> (data);
  SharedVolume shared;
  Slot slot (shared);
  std::string elsewhere = path_join (shared.path, "elsewhere");
  g_assert_cmpint (g_mkdir (elsewhere.c_str (), 0700), ==, 0);
  g_assert_true (
      g_file_set_contents (path_join (elsewhere, "secret").c_str (), "kept", -1, nullptr));
  c->plant (slot.mount (), elsewhere);
  const bool root_had_recindex = g_file_test ("/.recindex", G_FILE_TEST_EXISTS);
  const std::vector<std::string> slot_before = names_in (slot.mount ());
  std::string mount = c->mount;
  if (g_str_has_prefix (c->mount, "SLOT"))
    mount = slot.mount () + (c->mount + 4);

  TestIndexerDaemon *daemon = c->databases_on_volume
                                  ? test_indexer_daemon_start_databases_on_volumes ()
                                  : test_indexer_daemon_start (nullptr);
  TestStorageStatus status = test_storage_status (UPKEEP_STORAGE_ID, mount.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  wait_log (daemon, c->warning, 1);
  g_assert_cmpuint (test_indexer_daemon_log_count (daemon, ready (UPKEEP_STORAGE_ID).c_str ()), ==,
                    0);
  // Nothing made elsewhere, nothing changed there, nothing added at the
  // mount point.
  std::vector<std::string> expected_elsewhere = { "secret" };
  g_assert_true (names_in (elsewhere) == expected_elsewhere);
  gchar *secret = nullptr;
  g_assert_true (
      g_file_get_contents (path_join (elsewhere, "secret").c_str (), &secret, nullptr, nullptr));
  g_assert_cmpstr (secret, ==, "kept");
  g_free (secret);
  g_assert_true (names_in (slot.mount ()) == slot_before);
  if (!root_had_recindex)
    g_assert_false (g_file_test ("/.recindex", G_FILE_TEST_EXISTS));
  g_assert_cmpint (test_indexer_daemon_stop (daemon), ==, 0);
  test_indexer_daemon_free (daemon);
}

}  // namespace

int
main (int argc, char **argv)
{
  test_private_mount_namespace ();
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/cards/late-mount-waits-for-the-card", test_late_mount_waits_for_the_card);
  for (const ForeignCase &c : foreign_cases)
    g_test_add_data_func ((std::string ("/cards/another-card/") + c.name).c_str (), &c,
                          test_another_card_gets_its_own_database);
  for (const ReadOnlyCase &c : read_only_cases)
    g_test_add_data_func ((std::string ("/cards/read-only/") + c.name).c_str (), &c,
                          test_read_only_card_is_read);
  for (const HostileCase &c : hostile_cases)
    g_test_add_data_func ((std::string ("/cards/hostile-mount-point/") + c.name).c_str (), &c,
                          test_hostile_mount_point);
  return g_test_run ();
}
