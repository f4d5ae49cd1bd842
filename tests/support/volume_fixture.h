/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Test volumes: a temporary directory that the process's volume manager
 * knows as a mounted, writable storage volume, and senders of the storage
 * and indexer status events that tell the volume manager about volumes.
 *
 * The events really travel: they are sent on the (private) system bus by
 * producers of their own, as the storage daemon and the indexer service of
 * a device would, and are delivered to this process's subscriptions by the
 * event stand-in.
 *
 * Before test_volume_new():
 *   - init_lib_storage_manager() has been called (otherwise the set-up the
 *     volume manager starts cannot complete), and
 *   - the process has its volume manager: rec_indexer_init(), or
 *     g_object_new (TYPE_VOLUME_MANAGER, NULL) held by the test.
 * Storage completions must not be held (storage_stand_in_set_hold) while
 * test_volume_new() waits for the set-up.
 *
 * Uses only public headers and the stand-ins' controls, so it links with
 * both recindex_dep and recindex_internal_dep.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The texts of one storage status event ("Category" "Storage", "EventName"
 * "StorageStatus" are always sent). A NULL field leaves its key out of the
 * event. */
typedef struct {
  const char *disk_id;      /* "DiskID" */
  const char *mount_point;  /* "DiskMountPoint" */
  const char *available;    /* "DiskAvailable": "Yes", "No" or "Exiting" */
  const char *removed;      /* "DiskRemoved" */
  const char *full;         /* "DiskFull" */
  const char *locked;       /* "DiskLocked" */
  const char *read_only;    /* "DiskReadOnly" */
  const char *storage_disk; /* "DiskStorageDisk" */
} TestStorageStatus;

/* A mounted, writable storage disk: available "Yes", removed, full, locked
 * and read-only "No", storage disk "Yes". The texts are not copied. */
TestStorageStatus test_storage_status (const char *disk_id, const char *mount_point);

/* Sends the event and returns at once (delivery is asynchronous): call
 * event_stand_in_flush() before looking at the outcome.
 *
 * Storage and indexer status are stateful events, as the device's daemons
 * send them: a subscription made later (another process's included)
 * receives the last status of every volume first. */
void test_send_storage_status (const TestStorageStatus *status);

/* Ends this process's storage daemon and indexer service senders once
 * what they sent was delivered here, so no later subscription receives
 * the states they announced (a test's volumes are gone with the test);
 * the next send starts new ones. Must not be called while another thread
 * sends status events. */
void test_status_senders_restart (void);

/* Sends an indexer status event ("topic0" "Indexer", "topic1" "Status" in
 * the namespace "tnsvelk", "status" @status) whose user data, unless NULL,
 * is @user_data (the comma-separated ids of the volumes whose database is
 * ready). Returns at once, as test_send_storage_status(). */
void test_send_indexer_status (const char *status, const char *user_data);

typedef struct _TestVolume TestVolume;

/* Makes a temporary directory, announces it as the mount point of the
 * storage disk @storage_id (available and writable), and returns once the
 * process's volume manager lists it there and its set-up has completed.
 * Fails the test when that does not happen within 10 s. */
TestVolume *test_volume_new (const char *storage_id);
/* The same with the temporary directory made inside @parent (a directory
 * the test owns), so whatever a faulty write puts beside the volume stays
 * in the test's own tree. */
TestVolume *test_volume_new_in (const char *storage_id, const char *parent);

/* Removes the directory tree @path (not following links); the test's own
 * temporary trees. */
void test_remove_tree (const char *path);

/* Removes the directory tree. The volume manager is not told: it keeps
 * listing the volume until a status event says otherwise. */
void test_volume_free (TestVolume *volume);

/* Returns: (transfer none): valid until test_volume_free(). */
const char *test_volume_storage_id (TestVolume *volume);
/* Returns: (transfer none): the temporary directory, valid until
 * test_volume_free(). */
const char *test_volume_mount_path (TestVolume *volume);

/* The status of @volume as test_volume_new() announced it, to change and
 * send with test_send_storage_status(). */
TestStorageStatus test_volume_status (TestVolume *volume);

/* Announces the volume full (or no longer full) and returns once the event
 * has been delivered (its signals emitted). */
void test_volume_set_full (TestVolume *volume, gboolean full);

G_END_DECLS
