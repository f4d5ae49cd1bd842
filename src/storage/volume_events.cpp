// SPDX-License-Identifier: LGPL-2.1-or-later
// What the volume manager learns from the event bus: storage status events
// change the disk table, indexer status events the database readiness.
// Both handlers run on the event library's delivery thread and emit only
// after releasing the volume manager's lock.
#include "volume_manager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/volume_manager_private.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"

namespace {

// Translates bus events into changes of the volume manager's disk table and into its signals. A
// storage status event is read into a StorageStatus, then updates the listed disk or adds a new
// one, which yields a set of signal bits to emit. An indexer status event is reduced to the ids of
// the ready volumes and compared with the whole table. While a disk's set-up is pending, its
// changes are parked in the record, and the set-up's completion emits them. Subscribing passes the
// manager to both handlers without taking a reference, so it must be unsubscribed before it goes
// away.
struct EventDeleter {
  void operator() (Event *e) const { event_free (e); }
};
using EventPtr = std::unique_ptr<Event, EventDeleter>;

// The two texts are not owned. They come from the event, which on_storage_status keeps until the
// signals are emitted.
struct StorageStatus {
  const gchar *mount_path;
  const gchar *disk_id;
  DiskFlags flags;
};

bool
is_yes (const gchar *value)
{
  return g_ascii_strcasecmp (value, "Yes") == 0;
}

// Returns false when a key is missing.
bool
read_storage_status (Event *event, StorageStatus *status, bool *storage_disk)
{
  const gchar *mount_path = event_get_value (event, "DiskMountPoint");
  const gchar *disk_id = event_get_value (event, "DiskID");
  const gchar *available = event_get_value (event, "DiskAvailable");
  const gchar *removed = event_get_value (event, "DiskRemoved");
  const gchar *full = event_get_value (event, "DiskFull");
  const gchar *locked = event_get_value (event, "DiskLocked");
  const gchar *read_only = event_get_value (event, "DiskReadOnly");
  const gchar *storage = event_get_value (event, "DiskStorageDisk");
  // When a key is missing, status is left unfilled and must not be read.
  if (mount_path == nullptr || disk_id == nullptr || available == nullptr || removed == nullptr
      || full == nullptr || locked == nullptr || read_only == nullptr || storage == nullptr)
    return false;

  status->mount_path = mount_path;
  status->disk_id = disk_id;
  // "Exiting" sets both available and exiting, "No" clears both, and other text counts as
  // available. Code that wants a usable volume must therefore test both flags.
  status->flags.available = g_ascii_strcasecmp (available, "No") != 0;
  status->flags.exiting = g_ascii_strcasecmp (available, "Exiting") == 0;
  status->flags.removed = is_yes (removed);
  status->flags.full = is_yes (full);
  status->flags.locked = is_yes (locked);
  status->flags.read_only = is_yes (read_only);
  *storage_disk = is_yes (storage);
  return true;
}

// The signals of an event announcing a listed volume gone.
guint
gone_signals (const DiskFlags &event)
{
  guint signals = 0;
  if (event.exiting)
    signals |= VOLUME_SIGNAL_EXITING;
  if (!event.available)
    signals |= VOLUME_SIGNAL_AVAILABILITY;
  return signals;
}

// The signals of the flags an event changes on a volume that stays listed.
guint
flag_signals (const DiskFlags &was, const DiskFlags &event)
{
  guint signals = 0;
  if (event.locked != was.locked)
    signals |= VOLUME_SIGNAL_LOCK;
  if (event.full != was.full)
    signals |= VOLUME_SIGNAL_FULL;
  if (event.read_only != was.read_only)
    signals |= VOLUME_SIGNAL_READONLY;
  return signals;
}

// Returns whether @mount_path is new to @disk.
bool
take_mount_path (DiskRecord *disk, const gchar *mount_path)
{
  if (str_equal0 (disk->mount_path, mount_path))
    return false;
  g_free (disk->mount_path);
  disk->mount_path = g_strdup (mount_path);
  return true;
}

// A status event for a volume the table lists. Returns the signals due.
guint
update_listed_disk_locked (VolumeManager *vm, GList *node, const StorageStatus &status)
    REQUIRES (vm->lock)
{
  DiskRecord *disk = static_cast<DiskRecord *> (node->data);
  const DiskFlags &event = status.flags;
  guint signals = 0;
  if (event.removed)
    signals |= VOLUME_SIGNAL_REMOVE;
  if (disk_flags_writable (event) != disk_flags_writable (disk->flags))
    signals |= VOLUME_SIGNAL_WRITABLE;

  bool mounted_anew = false;
  if (event.exiting || !event.available) {
    signals |= gone_signals (event);
    if (disk->life.announced_gone () == VolumeLife::Step::RELEASE_VOLUME) {
      volume_manager_release_disk_locked (vm, node);
      return signals;
    }
  } else if (disk->life.announced_usable ()) {
    // Usable again before its deferred release was sent: the release is
    // withdrawn. Without this the last user's leaving would release a
    // healthy volume and forget it. Its return is announced as a new
    // volume's would be, and a card put back is mounted anew: what is at
    // the mount path now is the volume.
    signals |= VOLUME_SIGNAL_AVAILABILITY;
    if (disk->flags.exiting)
      signals |= VOLUME_SIGNAL_EXITING;
    mounted_anew = true;
  }

  signals |= flag_signals (disk->flags, event);
  disk->flags = event;
  if (take_mount_path (disk, status.mount_path)) {
    signals |= VOLUME_SIGNAL_AVAILABILITY;
    mounted_anew = true;
  }
  // Held back under the lock: the completion takes them under it too, and
  // the identity when it completes.
  if (disk->life.setup_pending ()) {
    disk->pending_signals |= signals;
    return 0;
  }
  g_assert (disk->pending_signals == 0 && !disk->database_pending);
  if (mounted_anew)
    disk_record_take_identity_locked (disk);
  return signals;
}

void
on_storage_status (Event *event, gpointer user_data)
{
  EventPtr owned (event);
  auto *vm = static_cast<VolumeManager *> (user_data);

  StorageStatus status;
  bool storage_disk = false;
  if (!read_storage_status (event, &status, &storage_disk)) {
    g_info ("Event key unreadable");
    return;
  }
  if (!storage_disk)
    return;

  guint signals = 0;
  {
    MutexLock lock (vm->lock);
    GList *node = volume_manager_find_disk_locked (vm, status.disk_id);
    if (node == nullptr) {
      // An unlisted volume that is leaving or absent has nothing to release, so it is not added.
      if (!status.flags.available || status.flags.exiting)
        return;
      volume_manager_add_disk_locked (vm, status.disk_id, status.mount_path, status.flags);
      // A new volume announces its availability at once, without waiting for the set-up; later
      // changes are held back while that is pending.
      signals = VOLUME_SIGNAL_AVAILABILITY;
    } else {
      signals = update_listed_disk_locked (vm, node, status);
    }
  }
  // The database value is a mere filler, as neither branch above returns the database signal.
  if (signals != 0)
    volume_manager_emit_signal_set (vm, status.disk_id, signals, status.flags, FALSE);
}

// The ids of the volumes whose database is ready: the items of the user
// data between commas, empty ones skipped.
std::vector<std::string>
ready_volumes (Event *event)
{
  std::vector<std::string> ids;
  GCharPtr user_data (event_get_user_data (event));
  if (user_data == nullptr)
    return ids;
  // "a,,b" gives a and b. Spaces are not trimmed, so they would become part of an id.
  GStrvPtr items (g_strsplit (user_data.get (), ",", -1));
  for (gchar **item = items.get (); *item != nullptr; item++) {
    if (**item != '\0')
      ids.emplace_back (*item);
  }
  return ids;
}

bool
holds (const std::vector<std::string> &ids, const gchar *id)
{
  for (const std::string &candidate : ids) {
    if (candidate == id)
      return true;
  }
  return false;
}

using DatabaseChanges = std::vector<std::pair<std::string, gboolean>>;

DatabaseChanges
apply_ready_volumes_locked (VolumeManager *vm, const std::vector<std::string> &ids)
    REQUIRES (vm->lock)
{
  static const DiskFlags no_flags = {};
  for (const std::string &id : ids) {
    if (volume_manager_find_disk_locked (vm, id.c_str ()) == nullptr)
      volume_manager_add_disk_locked (vm, id.c_str (), nullptr, no_flags);
  }

  DatabaseChanges changes;
  for (GList *l = vm->disks; l != nullptr; l = l->next) {
    DiskRecord *disk = static_cast<DiskRecord *> (l->data);
    const bool listed = holds (ids, disk->disk_id);
    if (disk->life.setup_pending ()) {
      disk->database_pending = listed;
    } else if (listed != (disk->database_ready != 0)) {
      disk->database_ready = listed;
      changes.emplace_back (disk->disk_id, listed);
    }
  }
  return changes;
}

void
on_indexer_status (Event *event, gpointer user_data)
{
  EventPtr owned (event);
  auto *vm = static_cast<VolumeManager *> (user_data);
  VolumeManagerClass *klass = volume_manager_class_of (vm);

  const bool ready = g_strcmp0 (event_get_value (event, "status"), "Active") == 0;
  std::vector<std::string> ids;
  if (ready)
    ids = ready_volumes (event);

  bool indexer_changed;
  {
    MutexLock lock (vm->lock);
    indexer_changed = (vm->indexer_ready != 0) != ready;
    vm->indexer_ready = ready;
  }
  DatabaseChanges changes;
  {
    MutexLock lock (vm->lock);
    changes = apply_ready_volumes_locked (vm, ids);
  }

  for (const auto &[id, value] : changes) {
    if (debug_trace_enabled ())
      g_debug ("Volume '%s' status changed: database_change %s", id.c_str (),
               value ? "TRUE" : "FALSE");
    g_signal_emit (vm, klass->database_signal, 0, id.c_str (), value);
  }
  if (indexer_changed) {
    if (debug_trace_enabled ())
      g_debug ("Indexer status changed: indexer_change %s", ready ? "TRUE" : "FALSE");
    g_signal_emit (vm, klass->indexer_signal, 0, (gboolean) ready);
  }
}

struct DueSignal {
  guint flag;
  guint signal_id;
  gboolean value;
  const gchar *name;  // as registered (GLib gives it back with dashes)
};

// One line for the whole set: "availability_changed TRUE, writable_changed
// FALSE", in the order of emission.
void
trace_signal_set (const gchar *storage_id, guint signals, const DueSignal *order, gsize n)
{
  GString *text = g_string_new (nullptr);
  for (gsize i = 0; i < n; i++) {
    if ((signals & order[i].flag) == 0)
      continue;
    g_string_append_printf (text, "%s%s %s", text->len != 0 ? ", " : "", order[i].name,
                            order[i].value ? "TRUE" : "FALSE");
  }
  g_debug ("Volume '%s' status changed: %s", storage_id, text->str);
  g_string_free (text, TRUE);
}

}  // namespace

void
volume_manager_subscribe (VolumeManager *vm)
{
  vm->consumer = event_consumer_new ("Volume Manager Event Listener");

  SubscribeExpression *storage = subscribe_expression_new ();
  subscribe_expression_add_key_value (storage, "Category", "Storage");
  subscribe_expression_add_key_value (storage, "EventName", "StorageStatus");
  vm->storage_subscription =
      event_consumer_subscribe (vm->consumer, storage, on_storage_status, vm);
  subscribe_expression_free (storage);

  SubscribeExpression *indexer = subscribe_expression_new ();
  subscribe_expression_add_key_value (indexer, "topic0", "Indexer");
  subscribe_expression_add_key_value (indexer, "topic1", "Status");
  subscribe_expression_set_name_space (indexer, "topic0", "tnsvelk");
  subscribe_expression_set_name_space (indexer, "topic1", "tnsvelk");
  vm->indexer_subscription =
      event_consumer_subscribe (vm->consumer, indexer, on_indexer_status, vm);
  subscribe_expression_free (indexer);
}

void
volume_manager_unsubscribe (VolumeManager *vm)
{
  // A NULL consumer means there is nothing to undo, which makes a second call harmless.
  if (vm->consumer == nullptr)
    return;
  event_consumer_unsubscribe (vm->consumer, vm->storage_subscription, nullptr);
  event_consumer_unsubscribe (vm->consumer, vm->indexer_subscription, nullptr);
  event_consumer_free (vm->consumer);
  vm->consumer = nullptr;
}

void
volume_manager_emit_signal_set (VolumeManager *vm, const gchar *storage_id, guint signals,
                                const DiskFlags &flags, gboolean database_value)
{
  VolumeManagerClass *klass = volume_manager_class_of (vm);
  const DueSignal order[] = {
    { VOLUME_SIGNAL_AVAILABILITY, klass->availability_signal, flags.available && !flags.exiting,
      "availability_changed" },
    { VOLUME_SIGNAL_EXITING, klass->exiting_signal, flags.exiting, "exiting_changed" },
    { VOLUME_SIGNAL_REMOVE, klass->remove_signal, flags.removed, "remove_changed" },
    { VOLUME_SIGNAL_FULL, klass->full_signal, flags.full, "full_changed" },
    { VOLUME_SIGNAL_LOCK, klass->lock_signal, flags.locked, "lock_changed" },
    { VOLUME_SIGNAL_READONLY, klass->readonly_signal, flags.read_only, "readonly_changed" },
    { VOLUME_SIGNAL_WRITABLE, klass->writable_signal, disk_flags_writable (flags),
      "writable_changed" },
    { VOLUME_SIGNAL_DATABASE, klass->database_signal, database_value, "database_change" },
  };
  if (debug_trace_enabled ())
    trace_signal_set (storage_id, signals, order, G_N_ELEMENTS (order));
  for (const auto &entry : order) {
    if (signals & entry.flag)
      g_signal_emit (vm, entry.signal_id, 0, storage_id, entry.value);
  }
}
