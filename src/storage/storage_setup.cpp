// SPDX-License-Identifier: LGPL-2.1-or-later
// Set-up and release of volumes through the storage manager library. The
// requests are made with the volume manager's lock held; the completions
// run on the library's thread, later.
//
// Set-up and release calls of one volume stay paired and in order: a
// volume announced usable again while its release is only requested keeps
// its set-up (the request is withdrawn, volume_events.cpp); one announced
// while its release is running is set up again once that release has
// completed. The states and transitions of a volume's life are in
// volume_life.h.
#include "volume_manager.h"

#include "storage/volume_manager_private.h"
#include "storagemgr.h"
#include "util/glib_ptr.h"

namespace {

struct StorageRequest {
  VolumeManager *vm;  // not owned; may be gone when the completion runs
  gchar *storage_id;
  guint generation;
};

StorageRequest *
storage_request_new (VolumeManager *vm, const gchar *storage_id)
{
  StorageRequest *request = g_new0 (StorageRequest, 1);
  request->vm = vm;
  request->storage_id = g_strdup (storage_id);
  request->generation = vm->generation;
  return request;
}

void
storage_request_free (StorageRequest *request)
{
  g_free (request->storage_id);
  g_free (request);
}

void on_setup_done (gboolean success, const gchar *, gpointer user_data, GError *error);

const gchar *
error_text (const GError *error)
{
  return error != nullptr ? error->message : "";
}

// What a set-up or release completion found in the table, for emitting
// afterwards.
struct SetupOutcome {
  const gchar *storage_id;
  guint signals;
  DiskFlags flags;
  gboolean database_value;
};

bool
release_running_locked (VolumeManager *vm, const gchar *storage_id) REQUIRES (vm->lock)
{
  for (GList *l = vm->releases_running; l != nullptr; l = l->next) {
    if (str_equal0 (static_cast<const gchar *> (l->data), storage_id))
      return true;
  }
  return false;
}

void
forget_running_release_locked (VolumeManager *vm, const gchar *storage_id) REQUIRES (vm->lock)
{
  for (GList *l = vm->releases_running; l != nullptr; l = l->next) {
    if (str_equal0 (static_cast<const gchar *> (l->data), storage_id)) {
      g_free (l->data);
      vm->releases_running = g_list_delete_link (vm->releases_running, l);
      return;
    }
  }
  // Listed when the release started, before its completion could run.
  g_assert_not_reached ();
}

// The set-up of @node's volume is over (completed, failed, or could not
// start): @outcome receives the signals due, if any.
void
finish_setup_locked (VolumeManager *vm, GList *node, SetupOutcome *outcome) REQUIRES (vm->lock)
{
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  disk_record_take_identity_locked (disk);
  const guint held_signals = disk->pending_signals;
  const bool held_database = disk->database_pending;
  disk->pending_signals = 0;
  disk->database_pending = 0;

  switch (disk->life.setup_over ()) {
  case VolumeLife::Step::RELEASE_VOLUME:
    // The held signals are dropped with the volume.
    volume_manager_release_disk_locked (vm, node);
    return;
  case VolumeLife::Step::EMIT_HELD:
    break;
  case VolumeLife::Step::NONE:
  case VolumeLife::Step::START_SETUP:
    // Leaving once its user does: the held signals are dropped.
    return;
  }

  outcome->signals = held_signals;
  if (held_database) {
    disk->database_ready = 1;
    outcome->signals |= VOLUME_SIGNAL_DATABASE;
    outcome->database_value = TRUE;
  } else {
    outcome->database_value = disk->database_ready;
  }
  outcome->flags = disk->flags;
}

// When the set-up cannot start, the volume is used as if set up, and no
// completion follows: its set-up is over at once.
void
start_setup_locked (VolumeManager *vm, GList *node, SetupOutcome *outcome) REQUIRES (vm->lock)
{
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  StorageRequest *request = storage_request_new (vm, disk->disk_id);
  GError *error = nullptr;
  if (storage_setup_async (disk->disk_id, vm->appid, ".", on_setup_done, 0, request, &error))
    return;
  GErrorPtr owned_error (error);
  g_info ("Could not start setup storage '%s', error: %s", disk->disk_id, error_text (error));
  storage_notify_read_write_error (disk->disk_id);
  storage_request_free (request);
  finish_setup_locked (vm, node, outcome);
}

void
complete_setup_locked (VolumeManager *vm, gpointer data) REQUIRES (vm->lock)
{
  auto *outcome = static_cast<SetupOutcome *> (data);
  GList *node = volume_manager_find_disk_locked (vm, outcome->storage_id);
  if (node != nullptr)
    finish_setup_locked (vm, node, outcome);
}

// A volume announced again while its release was running waits for the
// release to complete; its set-up starts now.
void
complete_release_locked (VolumeManager *vm, gpointer data) REQUIRES (vm->lock)
{
  auto *outcome = static_cast<SetupOutcome *> (data);
  forget_running_release_locked (vm, outcome->storage_id);
  if (release_running_locked (vm, outcome->storage_id))
    return;
  GList *node = volume_manager_find_disk_locked (vm, outcome->storage_id);
  if (node == nullptr)
    return;
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  if (disk->life.release_completed () == VolumeLife::Step::START_SETUP)
    start_setup_locked (vm, node, outcome);
}

void
emit_outcome (VolumeManager *vm, const SetupOutcome &outcome)
{
  if (outcome.signals != 0)
    volume_manager_emit_signal_set (vm, outcome.storage_id, outcome.signals, outcome.flags,
                                    outcome.database_value);
}

void
on_setup_done (gboolean success, const gchar *, gpointer user_data, GError *error)
{
  auto *request = static_cast<StorageRequest *> (user_data);
  GErrorPtr owned_error (error);
  if (!success) {
    g_info ("Could not setup storage '%s', error: %s", request->storage_id, error_text (error));
    storage_notify_read_write_error (request->storage_id);
  }

  SetupOutcome outcome = { request->storage_id, 0, {}, FALSE };
  VolumeManager *vm =
      volume_manager_lock_live (request->vm, request->generation, complete_setup_locked, &outcome);
  if (vm != nullptr) {
    emit_outcome (vm, outcome);
    g_object_unref (vm);
  }
  storage_request_free (request);
}

void
on_release_done (gboolean success, gpointer user_data, GError *error)
{
  auto *request = static_cast<StorageRequest *> (user_data);
  GErrorPtr owned_error (error);
  if (!success)
    g_info ("Could not release storage '%s', error: %s", request->storage_id, error_text (error));

  SetupOutcome outcome = { request->storage_id, 0, {}, FALSE };
  VolumeManager *vm = volume_manager_lock_live (request->vm, request->generation,
                                                complete_release_locked, &outcome);
  if (vm != nullptr) {
    emit_outcome (vm, outcome);
    g_object_unref (vm);
  }
  storage_request_free (request);
}

}  // namespace

DiskRecord *
volume_manager_add_disk_locked (VolumeManager *vm, const gchar *storage_id, const gchar *mount_path,
                                const DiskFlags &flags) REQUIRES (vm->lock)
{
  // The storage manager has not finished releasing this volume: setting it
  // up now could let the late release undo the new set-up.
  const bool release_running = release_running_locked (vm, storage_id);
  auto *disk = new DiskRecord{
    .disk_id = g_strdup (storage_id),
    .mount_path = g_strdup (mount_path),
    .flags = flags,
    .life = VolumeLife (release_running),
  };
  vm->disks = g_list_prepend (vm->disks, disk);
  if (release_running)
    return disk;
  // A new record holds no signals back: a set-up that cannot start has
  // nothing to emit.
  SetupOutcome outcome = { storage_id, 0, {}, FALSE };
  start_setup_locked (vm, vm->disks, &outcome);
  g_assert (outcome.signals == 0);
  return disk;
}

void
volume_manager_release_disk_locked (VolumeManager *vm, GList *node) REQUIRES (vm->lock)
{
  if (node == nullptr) {
    g_warning ("Error: no volume supplied for removal");
    return;
  }
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);

  StorageRequest *request = storage_request_new (vm, disk->disk_id);
  GError *error = nullptr;
  if (storage_release_async (disk->disk_id, vm->appid, ".", on_release_done, 0, request, &error)) {
    vm->releases_running = g_list_prepend (vm->releases_running, g_strdup (disk->disk_id));
  } else {
    GErrorPtr owned_error (error);
    g_warning ("Could not release storage '%s', error: %s", disk->disk_id, error_text (error));
    storage_request_free (request);
  }

  disk_record_free (disk);
  vm->disks = g_list_delete_link (vm->disks, node);
}
