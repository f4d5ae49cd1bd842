// SPDX-License-Identifier: LGPL-2.1-or-later
#include "upkeep_harness.h"

#include <glib/gstdio.h>

#include <ftw.h>
#include <stdio.h>

#include "eventlib_control.h"
#include "service_calls.h"
#include "volume_fixture.h"

namespace {

// Runs the recording side of an upkeep test in a child process and lets the parent look at what
// the service then holds. SharedVolume makes the directory and puts its path in the environment;
// the run functions add the role and its settings, then start the current test again as a trapped
// subprocess. There upkeep_play_role picks the producer from those variables, so they must be set
// before the child starts. A child gets at most 90 seconds.
constexpr guint64 CHILD_TIMEOUT_US = 90 * G_USEC_PER_SEC;

// A nonzero return ends the nftw walk, so the first entry that cannot be removed stops the
// cleanup.
int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

}  // namespace

SharedVolume::SharedVolume ()
{
  path = g_dir_make_tmp ("recindex-upkeep-XXXXXX", nullptr);
  g_assert_nonnull (path);
  volume = upkeep_volume_path (path);
  g_assert_cmpint (g_mkdir (volume.c_str (), 0755), ==, 0);
  g_setenv ("RECINDEX_UPKEEP_DIR", path, TRUE);
}

// The volume goes with the test: no later service hears of it.
SharedVolume::~SharedVolume ()
{
  test_status_senders_restart ();
  // FTW_DEPTH hands over a directory after its contents, when remove can succeed on it; FTW_PHYS
  // keeps the walk from following symbolic links.
  nftw (path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  g_free (path);
}

bool
upkeep_play_role ()
{
  // In the parent this returns false and the test goes on with its own part. In the child, a role
  // other than "retention", or none, selects the plan producer.
  if (!g_test_subprocess ())
    return false;
  const char *dir = g_getenv ("RECINDEX_UPKEEP_DIR");
  g_assert_nonnull (dir);
  if (g_strcmp0 (g_getenv ("UPKEEP_ROLE"), "retention") == 0)
    role_retention_producer (dir);
  else
    role_upkeep_producer (dir);
  return true;
}

void
upkeep_run_producer (const ProducerPlan &plan, bool expect_killed)
{
  g_setenv ("UPKEEP_ROLE", "plan", TRUE);
  producer_plan_export (plan);
  g_test_trap_subprocess (
      nullptr, CHILD_TIMEOUT_US,
      (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT | G_TEST_SUBPROCESS_INHERIT_STDERR));
  if (expect_killed)
    g_test_trap_assert_failed ();
  else
    g_test_trap_assert_passed ();
}

bool
upkeep_run_retention_producer (int blocks)
{
  g_setenv ("UPKEEP_ROLE", "retention", TRUE);
  g_setenv ("UPKEEP_BLOCKS", std::to_string (blocks).c_str (), TRUE);
  g_test_trap_subprocess (
      nullptr, CHILD_TIMEOUT_US,
      (GTestSubprocessFlags) (G_TEST_SUBPROCESS_INHERIT_STDOUT | G_TEST_SUBPROCESS_INHERIT_STDERR));
  // The outcome is returned, not asserted, which leaves the caller to decide what a failed child
  // means.
  return g_test_trap_has_passed ();
}

void
upkeep_announce (TestIndexerDaemon *daemon, const SharedVolume &shared, guint nth)
{
  TestStorageStatus status = test_storage_status (UPKEEP_STORAGE_ID, shared.volume.c_str ());
  test_send_storage_status (&status);
  event_stand_in_flush ();
  std::string line =
      std::string ("Indexer status Active, ready volumes: '") + UPKEEP_STORAGE_ID + "'";
  g_assert_true (test_indexer_daemon_wait_log (daemon, line.c_str (), nth, UPKEEP_WAIT_MS));
}

std::vector<ServiceBlock>
upkeep_service_blocks (const std::string &recording_id)
{
  std::vector<ServiceBlock> out;
  GVariant *reply = service_call ("GetRecordingBlocksInformationByRange",
                                  g_variant_new ("(ssss)", recording_id.c_str (), UPKEEP_STORAGE_ID,
                                                 "1970-01-01T00:00:00Z", "2100-01-01T00:00:00Z"),
                                  nullptr);
  if (reply == nullptr)
    return out;
  GVariant *blocks = g_variant_get_child_value (reply, 0);
  for (gsize i = 0; i < g_variant_n_children (blocks); i++) {
    const gchar *volume, *start, *stop, *path, *id, *size, *state;
    g_variant_get_child (blocks, i, "(&s&s&s&s&s&s&s)", &volume, &start, &stop, &path, &id, &size,
                         &state);
    // ServiceBlock copies the borrowed strings, so the list stays valid after the reply is
    // released.
    out.push_back ({ id, stop, size, state });
  }
  g_variant_unref (blocks);
  g_variant_unref (reply);
  return out;
}

bool
upkeep_service_knows (const std::string &recording_id)
{
  // A failed call also gives an empty record, so false does not prove that the service answered.
  return !service_recording (recording_id.c_str (), UPKEEP_STORAGE_ID).empty ();
}

void
upkeep_remove_block_files (const std::string &stem)
{
  g_assert_cmpint (g_unlink ((stem + ".mkv").c_str ()), ==, 0);
  g_assert_cmpint (g_unlink ((stem + ".xml").c_str ()), ==, 0);
}
