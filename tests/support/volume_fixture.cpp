// SPDX-License-Identifier: LGPL-2.1-or-later
// Test volumes and the status events that announce them, sent by producers
// of their own as the storage daemon and the indexer service would.
#include "volume_fixture.h"

#include <ftw.h>
#include <stdio.h>

#include "eventlib.h"
#include "eventlib_control.h"
#include "storagemgr_control.h"
#include "volume_manager.h"

// Makes temporary directories pass for mounted storage volumes by sending the status events that
// real services would send. The first send of each kind creates a sender, which later sends reuse
// through one shared slot per service, both guarded by the same lock. Making a volume runs the
// whole path: create the directory, announce it, flush the delivery, wait for the storage set-up,
// then check what the volume manager lists. Both strings here belong to the volume and go with it.
struct _TestVolume {
  gchar *storage_id;
  gchar *mount_path;
};

namespace {

constexpr guint WAIT_MS = 10000;
constexpr gint TEXT_TYPE = 4;

// A producer together with the id its declaration got; preparing an event takes both. Copying a
// Sender copies only the pointer, so the producer has one owner, the slot that end_sender ()
// empties.
struct Sender {
  EventProducer *producer;
  gint declaration;
};

Sender
new_storage_daemon ()
{
  Sender s;
  s.producer = event_producer_new ("storage daemon");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "Category", "Storage", TEXT_TYPE);
  event_declaration_add_key_value (d, "EventName", "StorageStatus", TEXT_TYPE);
  // Stateful, one state per volume: a subscription made later learns
  // every volume announced before it.
  event_declaration_add_key (d, "DiskID", TEXT_TYPE);
  event_declaration_add_key_tag (d, "DiskID", "state-instance");
  s.declaration = event_producer_declare (s.producer, d);
  // Only the id is kept: the declaration itself is no longer needed once the producer has declared
  // it.
  event_declaration_free (d);
  return s;
}

// Both senders are kept for the life of the process (tests send from
// many places) unless a test restarts them; the lock guards both slots.
GMutex storage_daemon_lock;
Sender *storage_daemon_sender = nullptr;

// Returns: the storage daemon's sender, made on first use; valid until
// test_storage_daemon_restart().
Sender *
storage_daemon ()
{
  // The lock covers both the check and the creation, so two threads sending for the first time
  // still end up with one producer.
  g_mutex_lock (&storage_daemon_lock);
  if (storage_daemon_sender == nullptr)
    storage_daemon_sender = new Sender (new_storage_daemon ());
  Sender *sender = storage_daemon_sender;
  g_mutex_unlock (&storage_daemon_lock);
  return sender;
}

// Both topics are fixed by the declaration, so "status" is the one key a send has to fill in.
Sender
new_indexer_service ()
{
  Sender s;
  s.producer = event_producer_new ("indexer service");
  EventDeclaration *d = event_declaration_new (1);
  event_declaration_add_key_value (d, "topic0", "Indexer", TEXT_TYPE);
  event_declaration_set_name_space (d, "topic0", "tnsvelk");
  event_declaration_add_key_value (d, "topic1", "Status", TEXT_TYPE);
  event_declaration_set_name_space (d, "topic1", "tnsvelk");
  event_declaration_add_key (d, "status", TEXT_TYPE);
  // Stateful with one instance (the fixed "topic0").
  event_declaration_add_key_tag (d, "topic0", "state-instance");
  s.declaration = event_producer_declare (s.producer, d);
  event_declaration_free (d);
  return s;
}

Sender *indexer_service_sender = nullptr;

Sender *
indexer_service ()
{
  g_mutex_lock (&storage_daemon_lock);
  if (indexer_service_sender == nullptr)
    indexer_service_sender = new Sender (new_indexer_service ());
  Sender *sender = indexer_service_sender;
  g_mutex_unlock (&storage_daemon_lock);
  return sender;
}

// Empties the slot under the lock and frees the old sender outside it. An empty slot is left as it
// is, so a restart before anything was sent does nothing.
void
end_sender (Sender *&slot)
{
  g_mutex_lock (&storage_daemon_lock);
  Sender *old = slot;
  slot = nullptr;
  g_mutex_unlock (&storage_daemon_lock);
  if (old != nullptr)
    event_producer_free (old->producer);
  delete old;
}

void
set_if_given (Event *event, const char *key, const char *value)
{
  if (value != nullptr)
    event_set_value (event, key, value);
}

// Callback for nftw (): remove () takes files and empty directories alike, and a non-zero result
// stops the walk at the first entry that cannot be removed.
int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

}  // namespace

void
test_status_senders_restart (void)
{
  event_stand_in_flush ();
  end_sender (storage_daemon_sender);
  end_sender (indexer_service_sender);
}

TestStorageStatus
test_storage_status (const char *disk_id, const char *mount_point)
{
  // The values are positional and must follow the field order of TestStorageStatus; all are
  // strings, so the compiler would not notice a swap.
  return TestStorageStatus{ disk_id, mount_point, "Yes", "No", "No", "No", "No", "Yes" };
}

void
test_send_storage_status (const TestStorageStatus *status)
{
  Sender *sender = storage_daemon ();
  Event *event = event_producer_prepare_event (sender->producer, sender->declaration);
  g_assert_nonnull (event);
  set_if_given (event, "DiskID", status->disk_id);
  set_if_given (event, "DiskMountPoint", status->mount_point);
  set_if_given (event, "DiskAvailable", status->available);
  set_if_given (event, "DiskRemoved", status->removed);
  set_if_given (event, "DiskFull", status->full);
  set_if_given (event, "DiskLocked", status->locked);
  set_if_given (event, "DiskReadOnly", status->read_only);
  set_if_given (event, "DiskStorageDisk", status->storage_disk);
  event_producer_send_event_async (sender->producer, event);
  event_free (event);
}

void
test_send_indexer_status (const char *status, const char *user_data)
{
  Sender *sender = indexer_service ();
  Event *event = event_producer_prepare_event (sender->producer, sender->declaration);
  g_assert_nonnull (event);
  set_if_given (event, "status", status);
  if (user_data != nullptr)
    event_set_user_data (event, user_data);
  event_producer_send_event_async (sender->producer, event);
  event_free (event);
}

TestVolume *
test_volume_new (const char *storage_id)
{
  return test_volume_new_in (storage_id, g_get_tmp_dir ());
}

TestVolume *
test_volume_new_in (const char *storage_id, const char *parent)
{
  g_assert_nonnull (volume_manager ());
  TestVolume *volume = g_new0 (TestVolume, 1);
  volume->storage_id = g_strdup (storage_id);
  // g_mkdtemp () replaces the X's in this very string, so mount_path then names the directory
  // really made.
  volume->mount_path = g_build_filename (parent, "recindex-volume-XXXXXX", nullptr);
  g_assert_nonnull (g_mkdtemp (volume->mount_path));

  TestStorageStatus status = test_volume_status (volume);
  test_send_storage_status (&status);
  // The order matters: the set-up starts from the delivered event, so waiting for idle before the
  // flush could return before there was anything to wait for.
  event_stand_in_flush ();
  g_assert_true (storage_stand_in_wait_idle (WAIT_MS));

  gchar *listed = volume_manager_get_path (volume_manager (), storage_id);
  g_assert_cmpstr (listed, ==, volume->mount_path);
  g_free (listed);
  g_assert_true (volume_manager_is_writable (volume_manager (), storage_id));
  return volume;
}

void
test_remove_tree (const char *path)
{
  // FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes. The 16
  // limits the descriptors nftw () holds open.
  nftw (path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void
test_volume_free (TestVolume *volume)
{
  if (volume == nullptr)
    return;
  test_remove_tree (volume->mount_path);
  g_free (volume->mount_path);
  g_free (volume->storage_id);
  g_free (volume);
}

const char *
test_volume_storage_id (TestVolume *volume)
{
  return volume->storage_id;
}

const char *
test_volume_mount_path (TestVolume *volume)
{
  return volume->mount_path;
}

// The result borrows the volume's strings, so it must not be used after test_volume_free ().
TestStorageStatus
test_volume_status (TestVolume *volume)
{
  return test_storage_status (volume->storage_id, volume->mount_path);
}

// Starts from the status as first announced, so a field changed by an earlier send, such as
// read_only "Yes", goes back to its default.
void
test_volume_set_full (TestVolume *volume, gboolean full)
{
  TestStorageStatus status = test_volume_status (volume);
  status.full = full ? "Yes" : "No";
  test_send_storage_status (&status);
  event_stand_in_flush ();
}
