// SPDX-License-Identifier: LGPL-2.1-or-later
// A cache record and the toggle-reference notify of its entry. GLib reads
// the notify's data under its own toggle-reference lock, releases the lock
// and only then calls the notify: a producer that drops its last extra
// reference on a cached entry may run the notify after a deletion, a
// removal or the cache's tear-down on another thread freed the record.
// This program holds the producer's thread right after GLib's unlock (by
// interposing g_mutex_unlock), frees the record in each of those ways, and
// lets the notify run; under AddressSanitizer a notify that touches the
// freed record is a report.
#include <dlfcn.h>

#include <glib.h>

#include <storagemgr.h>

#include "cache/cache_private.h"
#include "deletion_sender.h"
#include "gdbus_msg.h"
#include "indexer_double.h"
#include "rec_indexer_events.h"
#include "recording/recording_entry_private.h"
#include "removal_passes.h"
#include "util/glib_ptr.h"
#include "volume_manager.h"

namespace {

const GTimeVal START = { 1451608200, 0 };  // 2016-01-01T00:30:00Z
constexpr gint64 WAIT_US = 10 * G_USEC_PER_SEC;

IndexerDouble *indexer;
DeletionSender *deletions;

// The producer's thread, held after the first g_mutex_unlock it makes once
// armed, until the test releases it.
struct Window {
  GMutex lock;
  GCond changed;
  bool held;
  bool released;
  bool timed_out;
};

Window window;
thread_local bool hold_after_next_unlock;

void
hold_in_window ()
{
  g_mutex_lock (&window.lock);
  window.held = true;
  g_cond_broadcast (&window.changed);
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  while (!window.released && !window.timed_out)
    if (!g_cond_wait_until (&window.changed, &window.lock, deadline))
      window.timed_out = true;
  g_mutex_unlock (&window.lock);
}

}  // namespace

// Every g_mutex_unlock of the process, GLib's own included, comes here.
extern "C" void
g_mutex_unlock (GMutex *mutex)
{
  static auto *real_unlock =
      reinterpret_cast<void (*) (GMutex *)> (dlsym (RTLD_NEXT, "g_mutex_unlock"));
  real_unlock (mutex);
  if (!hold_after_next_unlock)
    return;
  hold_after_next_unlock = false;
  hold_in_window ();
}

namespace {

void
window_reset ()
{
  MutexLock lock (&window.lock);
  window.held = window.released = window.timed_out = false;
}

bool
window_wait_held ()
{
  MutexLock lock (&window.lock);
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  while (!window.held)
    if (!g_cond_wait_until (&window.changed, &window.lock, deadline))
      return false;
  return true;
}

void
window_release ()
{
  MutexLock lock (&window.lock);
  window.released = true;
  g_cond_broadcast (&window.changed);
}

// The producer drops its reference: the cache's toggle reference is the
// last one, GLib calls the notify with is_last_ref TRUE.
gpointer
drop_producer_reference (gpointer entry)
{
  hold_after_next_unlock = true;
  g_object_unref (entry);
  hold_after_next_unlock = false;
  return nullptr;
}

void
send_deletion (const gchar *event_name, ...)
{
  va_list args;
  va_start (args, event_name);
  deletions->send (event_name, args);
  va_end (args);
}

struct Scene {
  RecordingEntryCache *cache;
  RecordingEntry *entry;
};

void
free_by_deleted_recording (Scene *)
{
  send_deletion ("DeletedRecording", "RecordingId", "REC_LIFETIME", nullptr);
}

void
free_by_deleted_group (Scene *)
{
  send_deletion ("DeletedRecordingGroup", "RecordingGroupId", "GROUP_LIFETIME", nullptr);
}

void
free_by_recording_remove (Scene *s)
{
  indexer_double_reply (indexer, "RemoveRecording", nullptr);
  g_assert_true (recording_entry_cache_recording_remove (s->cache, "REC_LIFETIME", nullptr));
}

void
free_by_cache_remove (Scene *s)
{
  recording_entry_cache_remove (s->cache, s->entry);
}

void
free_by_cache_finalize (Scene *s)
{
  g_clear_object (&s->cache);
}

struct LifetimeCase {
  const gchar *name;
  const gchar *group_id;  // the entry is a group member: the group table
  void (*free_record) (Scene *);
};

const LifetimeCase lifetime_cases[] = {
  { "deleted-recording-event", nullptr, free_by_deleted_recording },
  { "deleted-group-event", "GROUP_LIFETIME", free_by_deleted_group },
  { "recording-remove", nullptr, free_by_recording_remove },
  { "cache-remove", nullptr, free_by_cache_remove },
  { "cache-finalize", nullptr, free_by_cache_finalize },
};

// The record goes while the notify of the producer's last unref waits
// between GLib's unlock and its call; the notify then runs and must find
// nothing to touch. The entry is finalized once the record went.
void
test_record_outlives_late_notify (gconstpointer data)
{
  auto *c = static_cast<const LifetimeCase *> (data);
  indexer_double_reset (indexer);
  window_reset ();

  Scene s;
  s.cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  s.entry = recording_entry_new ("REC_LIFETIME", "vol-a", &START);
  g_assert_nonnull (s.entry);
  if (c->group_id != nullptr)
    recording_entry_add_to_recording_group (s.entry, c->group_id);
  recording_entry_cache_insert (s.cache, s.entry);
  RecordingEntry *watch = s.entry;
  g_object_add_weak_pointer (G_OBJECT (s.entry), (gpointer *) &watch);

  GThread *producer = g_thread_new ("producer", drop_producer_reference, s.entry);
  g_assert_true (window_wait_held ());
  c->free_record (&s);
  g_assert_null (watch);
  window_release ();
  g_thread_join (producer);
  g_assert_false (window.timed_out);

  if (s.cache != nullptr) {
    g_assert_false (cache_holds_recording (s.cache, "REC_LIFETIME"));
    if (c->group_id != nullptr)
      g_assert_false (cache_holds_group (s.cache, c->group_id));
    g_object_unref (s.cache);
  }
}

// A notify that comes in time still marks the entry unused: the record is
// removed at the second pass, as without the window. (The start pass runs
// first: on a loaded machine it could come after the notify and count as
// the first of the two.)
void
test_held_notify_still_counts (void)
{
  window_reset ();
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  wait_for_first_removal_pass (cache);
  RecordingEntry *entry = recording_entry_new ("REC_STILL_COUNTED", "vol-a", &START);
  recording_entry_cache_insert (cache, entry);

  GThread *producer = g_thread_new ("producer", drop_producer_reference, entry);
  g_assert_true (window_wait_held ());
  window_release ();
  g_thread_join (producer);

  {
    MutexLock lock (cache->lock);
    auto *record =
        static_cast<CacheRecord *> (g_hash_table_lookup (cache->recordings, "REC_STILL_COUNTED"));
    g_assert_nonnull (record);
    g_assert_true (g_atomic_int_get (&record->last_ref));
    g_assert_cmpint (g_atomic_int_get (&record->countdown), ==, 2);
  }
  g_object_unref (cache);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);
  g_mutex_init (&window.lock);
  g_cond_init (&window.changed);

  indexer = indexer_double_start ();
  init_lib_storage_manager ();
  gdbus_holder_initialize ();
  rec_indexer_start_event_server ();
  GObject *vm = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  deletions = new DeletionSender;

  for (const LifetimeCase &c : lifetime_cases) {
    GCharPtr path (g_strdup_printf ("/cache/record-lifetime/late-notify/%s", c.name));
    g_test_add_data_func (path.get (), &c, test_record_outlives_late_notify);
  }
  g_test_add_func ("/cache/record-lifetime/held-notify-still-counts",
                   test_held_notify_still_counts);

  int rc = g_test_run ();

  delete deletions;
  g_object_unref (vm);
  rec_indexer_stop_event_server ();
  gdbus_holder_deinitialize ();
  uninit_lib_storage_manager ();
  indexer_double_stop (indexer);
  return rc;
}
