// SPDX-License-Identifier: LGPL-2.1-or-later
// The recording entry cache: its tables, lookups through the indexer
// double, the removal passes, storage loss, deletion events from another
// producer on the bus, recording removal and tear-down. Each test makes a
// cache of its own, so that table contents and removal passes are its own.
// The program interposes fdatasync(), to hold a producer in the middle of
// a metafile write (with its entry's lock) while a storage event comes.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <eventlib.h>
#include <eventlib_control.h>
#include <storagemgr.h>

#include "cache/cache_private.h"
#include "deletion_sender.h"
#include "gdbus_msg.h"
#include "indexer_double.h"
#include "log_capture.h"
#include "rec_indexer.h"
#include "rec_indexer_events.h"
#include "recording/recording_entry_private.h"
#include "removal_passes.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "volume_fixture.h"

namespace {

const GTimeVal START = { 1451608200, 0 };  // 2016-01-01T00:30:00Z
// An upper bound on the monotonic clock, in microseconds. The waits poll and return as soon as
// their condition holds, so the full ten seconds pass only when a test is about to fail.
constexpr gint64 WAIT_US = 10 * G_USEC_PER_SEC;

// Replaced by the test that stops the indexer, so code must read this global each time and not
// keep a copy of the pointer from one test to the next.
IndexerDouble *indexer;
TestVolume *volume;

struct Fixture {
  RecordingEntryCache *cache;
};

// The caller owns the returned reference. The cache takes one of its own on insertion, so a test
// that unrefs right after inserting leaves an entry that only the cache holds.
RecordingEntry *
new_entry (const gchar *recording_id, const gchar *storage_id, const gchar *group_id = nullptr)
{
  RecordingEntry *entry = recording_entry_new (recording_id, storage_id, &START);
  g_assert_nonnull (entry);
  // The group id has to be set before insertion, because it decides which of the two tables the
  // entry goes to.
  if (group_id != nullptr)
    recording_entry_add_to_recording_group (entry, group_id);
  return entry;
}

// A member's block in a group entry, as the indexer's reply enters it.
void
add_member_block (RecordingEntry *group, const gchar *member_id, const gchar *block_id)
{
  GTimeVal stop = { START.tv_sec + 10, 0 };
  GCharPtr block_path (g_strdup_printf ("20160101_00/%s", block_id));
  GCharPtr member_path (g_strdup_printf ("20160101/00/%s", member_id));
  MutexLock lock (group->lock);
  recording_entry_new_block_full_locked (group, member_id, member_path.get (), block_id, nullptr,
                                         block_path.get (), &START, &stop);
}

// Adds a block of the entry itself, hence the null member id and path. Each block lasts ten
// seconds, so offsets that step by ten give a gapless row: offset 0 covers START to START + 10,
// offset 10 covers START + 10 to START + 20.
void
add_own_block (RecordingEntry *entry, const gchar *block_id, glong offset_s)
{
  GTimeVal start = { START.tv_sec + offset_s, 0 };
  GTimeVal stop = { start.tv_sec + 10, 0 };
  GCharPtr block_path (g_strdup_printf ("20160101_00/%s", block_id));
  MutexLock lock (entry->lock);
  recording_entry_new_block_full_locked (entry, nullptr, nullptr, block_id, nullptr,
                                         block_path.get (), &start, &stop);
}

// Looks straight into the block table, keyed by block id, under the entry's lock because the
// removal thread and event handlers change the same table.
bool
entry_holds_block (RecordingEntry *entry, const gchar *block_id)
{
  MutexLock lock (entry->lock);
  return g_hash_table_contains (entry->block_table, block_id);
}

template <typename Done>
void
wait_for (Done done)
{
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  while (!done ()) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    g_usleep (1000);
  }
}

// One removal pass, asked for and waited for; the thread is idle before and
// after. A pass that finds the cache lock busy is owed and tried again, so
// one wake-up is enough.
void
run_removal_pass (RecordingEntryCache *cache)
{
  gint done = g_atomic_int_get (&cache->removal_passes_done);
  g_assert_cmpint (done, >=, 1);
  g_assert_cmpint (g_atomic_int_get (&cache->removal_passes_started), ==, done);
  recording_entry_cache_trigger_remove (cache);
  wait_for ([cache, done] { return g_atomic_int_get (&cache->removal_passes_done) > done; });
  g_assert_cmpint (g_atomic_int_get (&cache->removal_passes_done), ==, done + 1);
}

void
cache_setup (Fixture *f, gconstpointer)
{
  indexer_double_reset (indexer);
  f->cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  wait_for_first_removal_pass (f->cache);
}

void
cache_teardown (Fixture *f, gconstpointer)
{
  // Drops the fixture's only reference, so each test that leaves the cache alone also ends with
  // its finalization. Entries a test created are separate references, which the test releases
  // itself.
  g_object_unref (f->cache);
}

// Takes @args.
void
assert_args (GVariant *args, const gchar *expected)
{
  g_assert_nonnull (args);
  // Printing without type annotations gives plain text such as ('REC_FETCHED', ''), so one string
  // comparison checks the number, order and values of the arguments.
  GCharPtr text (g_variant_print (args, FALSE));
  g_assert_cmpstr (text.get (), ==, expected);
  g_variant_unref (args);
}

// A recording record of the indexer's reply: 10 texts.
GVariant *
recording_record (const gchar *storage_id, const gchar *start, const gchar *recording_id)
{
  return g_variant_new ("(ssssssssss)", storage_id, start, "", "", recording_id, "type", "", "name",
                        "", "trigger");
}

// Count of INFO messages that match a pattern, while installed.
struct InfoCounter {
  const gchar *pattern;
  guint count;
  guint handler;

  explicit InfoCounter (const gchar *p) : pattern (p), count (0)
  {
    // Registers this object's address with GLib, so the counter has to stay where it was built
    // until its destructor runs. While installed it takes the INFO messages of the default log
    // domain in place of the usual handler, including those that do not match.
    handler = g_log_set_handler (nullptr, G_LOG_LEVEL_INFO, count_message, this);
  }
  // Ties the handler to the enclosing scope, so consecutive counters do not overlap and each sees
  // only the messages of its own block.
  ~InfoCounter () { g_log_remove_handler (nullptr, handler); }

  static void count_message (const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
  {
    auto *self = static_cast<InfoCounter *> (data);
    if (g_pattern_match_simple (self->pattern, message))
      self->count++;
  }
};

// What "stop_recording" handlers saw, per entry.
struct StopLog {
  // Copies of the texts, since a signal argument need not outlive the emission. There is no lock:
  // when the emission runs on another thread, the test joins that thread before reading.
  std::vector<std::string> reasons;
};

void
record_stop (RecordingEntry *, const gchar *reason, gpointer data)
{
  static_cast<StopLog *> (data)->reasons.emplace_back (reason);
}

void
watch_stops (RecordingEntry *entry, StopLog *log)
{
  // The handler keeps a plain pointer to the log, usually a local of the test. An entry that can
  // outlive the log must have the handler disconnected first, which is why the tests disconnect
  // before they unref.
  g_signal_connect (entry, "stop_recording", G_CALLBACK (record_stop), log);
}

// The indexer's deletion events.
DeletionSender *deletions;

// @first_key, value, ..., NULL; delivered when this returns.
void send_deletion (const gchar *event_name, ...) G_GNUC_NULL_TERMINATED;

void
send_deletion (const gchar *event_name, ...)
{
  va_list args;
  // The arguments are handed on as a va_list, which the sender reads up to the terminating NULL. A
  // null first key therefore sends an event without keys.
  va_start (args, event_name);
  deletions->send (event_name, args);
  va_end (args);
}

// Linux lists one directory per live thread of the process under this path, so counting its
// entries includes threads started by GLib or by other libraries. Callers compare two counts and
// do not rely on an absolute number.
guint
thread_count ()
{
  guint n = 0;
  DIR *dir = opendir ("/proc/self/task");
  g_assert_nonnull (dir);
  while (struct dirent *d = readdir (dir))
    if (d->d_name[0] != '.')
      n++;
  closedir (dir);
  return n;
}

// The caller frees the text; the callers here wrap it in a GCharPtr. An unreadable or absent file
// fails the test at once.
gchar *
read_file (const gchar *path)
{
  gchar *text = nullptr;
  g_assert_true (g_file_get_contents (path, &text, nullptr, nullptr));
  return text;
}

// The next fdatasync() once armed is held (with the writer's locks) until
// the test releases it; the others go through.
struct SyncHold {
  GMutex lock;
  GCond changed;
  bool armed;
  bool held;
  bool released;
};

SyncHold sync_hold;

void
sync_hold_arm ()
{
  MutexLock lock (&sync_hold.lock);
  sync_hold.armed = true;
  sync_hold.held = false;
  sync_hold.released = false;
}

void
sync_hold_release ()
{
  MutexLock lock (&sync_hold.lock);
  sync_hold.released = true;
  g_cond_broadcast (&sync_hold.changed);
}

void
sync_hold_wait_held ()
{
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  MutexLock lock (&sync_hold.lock);
  while (!sync_hold.held)
    g_assert_true (g_cond_wait_until (&sync_hold.changed, &sync_hold.lock, deadline));
}

bool
sync_hold_take ()
{
  MutexLock lock (&sync_hold.lock);
  if (!sync_hold.armed)
    return false;
  sync_hold.armed = false;
  sync_hold.held = true;
  g_cond_broadcast (&sync_hold.changed);
  while (!sync_hold.released)
    g_cond_wait (&sync_hold.changed, &sync_hold.lock);
  return true;
}

}  // namespace

extern "C" int
fdatasync (int fd)
{
  using SyncFn = int (*) (int);
  static auto *real_fdatasync = reinterpret_cast<SyncFn> (dlsym (RTLD_NEXT, "fdatasync"));
  sync_hold_take ();
  return real_fdatasync (fd);
}

namespace {

// ---------------------------------------------------------------------

void
test_insert_keeps_first (Fixture *f, gconstpointer)
{
  RecordingEntry *first = new_entry ("REC_DUP", "vol-a");
  RecordingEntry *second = new_entry ("REC_DUP", "vol-a");
  recording_entry_cache_insert (f->cache, first);
  recording_entry_cache_insert (f->cache, second);

  // Still one reference, the test's own: the cache did not keep the refused duplicate. An insert
  // that replaced or leaked the entry would show up here.
  g_assert_cmpuint (G_OBJECT (second)->ref_count, ==, 1);
  // A lookup returns a new reference, released below. Comparing pointers, not ids, is what tells
  // the first entry from its twin.
  RecordingEntry *found = recording_entry_cache_get (f->cache, "REC_DUP", nullptr);
  g_assert_true (found == first);
  g_object_unref (found);
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);

  g_object_unref (second);
  g_object_unref (first);
}

void
test_group_entry_goes_to_group_table (Fixture *f, gconstpointer)
{
  RecordingEntry *entry = new_entry ("REC_MEMBER", "vol-a", "GROUP_1");
  recording_entry_cache_insert (f->cache, entry);

  // A group entry is stored under its group id, and its own recording id does not become a key in
  // the recording table.
  g_assert_true (cache_holds_group (f->cache, "GROUP_1"));
  g_assert_false (cache_holds_recording (f->cache, "REC_MEMBER"));

  // Removal by entry only looks at the recording table.
  recording_entry_cache_remove (f->cache, entry);
  g_assert_true (cache_holds_group (f->cache, "GROUP_1"));
  g_object_unref (entry);
}

void
test_fetch_off_never_asks (Fixture *f, gconstpointer)
{
  indexer_double_reply (indexer, "GetRecordingGroupInformation",
                        recording_record ("vol-a", "2016-01-01T00:30:00Z", "REC_G"));
  {
    MutexLock lock (f->cache->lock);
    g_assert_null (recording_entry_cache_get_locked (f->cache, "REC_NONE", nullptr, FALSE));
  }
  g_assert_null (
      recording_entry_cache_get_recording_group (f->cache, "GROUP_NONE", nullptr, FALSE));
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
}

void
test_fetched_recording_is_kept (Fixture *f, gconstpointer)
{
  indexer_double_reply (indexer, "GetRecordingInformation",
                        recording_record ("vol-a", "2016-01-01T00:30:00Z", "REC_FETCHED"));

  // A miss makes the cache ask the indexer, convert the record and keep the entry. The missing
  // storage id is sent as an empty text, as the argument check below shows.
  RecordingEntry *entry = recording_entry_cache_get (f->cache, "REC_FETCHED", nullptr);
  g_assert_nonnull (entry);
  g_assert_cmpstr (entry->storage_id, ==, "vol-a");
  // The text 2016-01-01T00:30:00Z must convert to 1451608200 seconds, which is the value of START.
  g_assert_cmpint (entry->start_time.tv_sec, ==, START.tv_sec);
  assert_args (indexer_double_call_args (indexer, "GetRecordingInformation", 0),
               "('REC_FETCHED', '')");

  // Naming the storage this time must not turn a hit into a second request: the same object comes
  // back and the call count stays at one.
  RecordingEntry *again = recording_entry_cache_get (f->cache, "REC_FETCHED", "vol-a");
  g_assert_true (again == entry);
  g_assert_cmpuint (indexer_double_call_count (indexer, "GetRecordingInformation"), ==, 1);
  g_object_unref (again);
  g_object_unref (entry);

  // A storage id given travels as it is.
  g_assert_nonnull ((entry = recording_entry_cache_get (f->cache, "REC_OTHER", "vol-b")));
  // Calls are indexed from zero, so this is the second request. The prepared reply still names
  // REC_FETCHED, which does not matter here because only the outgoing arguments are checked.
  assert_args (indexer_double_call_args (indexer, "GetRecordingInformation", 1),
               "('REC_OTHER', 'vol-b')");
  g_object_unref (entry);
}

void
test_unreachable_indexer_logs_once (Fixture *f, gconstpointer)
{
  indexer_double_stop (indexer);
  {
    InfoCounter info ("Could not get recording 'REC_GONE' - *");
    g_assert_null (recording_entry_cache_get (f->cache, "REC_GONE", nullptr));
    g_assert_cmpuint (info.count, ==, 1);
  }
  {
    InfoCounter info ("Could not get recording group 'GROUP_GONE' - *");
    g_assert_null (
        recording_entry_cache_get_recording_group (f->cache, "GROUP_GONE", nullptr, TRUE));
    g_assert_cmpuint (info.count, ==, 1);
  }
  indexer = indexer_double_start ();
  g_assert_false (cache_holds_recording (f->cache, "REC_GONE"));
}

void
test_group_carries_asked_id (Fixture *f, gconstpointer)
{
  // The record says nothing of a group.
  indexer_double_reply (indexer, "GetRecordingGroupInformation",
                        recording_record ("vol-a", "2016-01-01T00:30:00Z", "REC_OF_GROUP"));
  RecordingEntry *group =
      recording_entry_cache_get_recording_group (f->cache, "GROUP_ASKED", nullptr, TRUE);
  g_assert_nonnull (group);
  g_assert_cmpstr (group->group_id, ==, "GROUP_ASKED");
  g_assert_true (cache_holds_group (f->cache, "GROUP_ASKED"));
  g_object_unref (group);

  // A reply that converts to nothing.
  indexer_double_reply (indexer, "GetRecordingGroupInformation",
                        recording_record ("vol-a", "", "REC_BAD"));
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, "Recording id: REC_BAD - Wrong start time*");
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Failed to convert recording group 'GROUP_BAD' information");
  g_assert_null (recording_entry_cache_get_recording_group (f->cache, "GROUP_BAD", nullptr, TRUE));
  g_test_assert_expected_messages ();
  g_assert_false (cache_holds_group (f->cache, "GROUP_BAD"));
}

void
test_unused_entry_goes_at_second_pass (Fixture *f, gconstpointer)
{
  RecordingEntry *entry = new_entry ("REC_UNUSED", "vol-a");
  recording_entry_cache_insert (f->cache, entry);
  // GLib sets a weak pointer to null when the object is disposed of. Watching through a second
  // variable lets the test see the end of the entry after giving up its own reference.
  RecordingEntry *watch = entry;
  g_object_add_weak_pointer (G_OBJECT (entry), (gpointer *) &watch);
  // From now on the cache holds the only reference, which is the condition for an entry to count
  // as unused.
  g_object_unref (entry);

  // The first pass that finds the entry unused keeps it, which gives a client time to take it
  // again. Only the next pass in a row drops it.
  run_removal_pass (f->cache);
  g_assert_true (cache_holds_recording (f->cache, "REC_UNUSED"));
  g_assert_nonnull (watch);
  run_removal_pass (f->cache);
  g_assert_false (cache_holds_recording (f->cache, "REC_UNUSED"));
  // The cache's reference was the last one, so leaving the table also ends the object.
  g_assert_null (watch);
}

// Producers that keep the cache busy hold its lock at the moment of a
// wake-up: the pass that finds it taken is owed, not forgotten, and runs
// once the lock is free, with no further wake-up (nobody runs the default
// main context here, so the timer wakes nobody). Twice, so that an entry
// released meanwhile is dropped although every wake-up met a busy lock.
// The pass only tries the lock here (its bound is an hour): it is the
// retries that find the lock free.
void
test_busy_lock_pass_runs_later (Fixture *, gconstpointer)
{
  cache_removal_use_lock_timing (0, gint64 (3600) * G_USEC_PER_SEC);
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  cache_removal_use_lock_timing (0, 0);
  Fixture own = { cache };
  Fixture *f = &own;
  wait_for_first_removal_pass (cache);
  RecordingEntry *entry = new_entry ("REC_BUSY_CACHE", "vol-a");
  recording_entry_cache_insert (f->cache, entry);
  g_object_unref (entry);

  for (int pass = 0; pass < 2; pass++) {
    g_test_message ("pass %d", pass + 1);
    wait_for ([f] {
      return g_atomic_int_get (&f->cache->removal_passes_started)
             == g_atomic_int_get (&f->cache->removal_passes_done);
    });
    gint done = g_atomic_int_get (&f->cache->removal_passes_done);
    gint skipped = g_atomic_int_get (&f->cache->removal_passes_skipped);
    g_mutex_lock (f->cache->lock);
    recording_entry_cache_trigger_remove (f->cache);
    // Tried and found busy, then tried again while still busy.
    wait_for ([f, skipped] {
      return g_atomic_int_get (&f->cache->removal_passes_skipped) >= skipped + 2;
    });
    g_assert_cmpint (g_atomic_int_get (&f->cache->removal_passes_done), ==, done);
    g_mutex_unlock (f->cache->lock);
    wait_for ([f, done] { return g_atomic_int_get (&f->cache->removal_passes_done) > done; });
  }
  g_assert_false (cache_holds_recording (f->cache, "REC_BUSY_CACHE"));
  g_assert_cmpint (g_atomic_int_get (&f->cache->removal_lock_waits), ==, 0);
  g_object_unref (cache);
}

// A pass owed for longer than its bound stops only trying the lock and
// waits for it. The retries are an hour apart here, so the pass gets the
// lock only by waiting for it; the second wake-up comes after the bound.
void
test_long_owed_pass_waits_for_lock (Fixture *, gconstpointer)
{
  constexpr gint64 bound_us = 50 * G_TIME_SPAN_MILLISECOND;
  cache_removal_use_lock_timing (gint64 (3600) * G_USEC_PER_SEC, bound_us);
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  cache_removal_use_lock_timing (0, 0);
  wait_for ([cache] { return g_atomic_int_get (&cache->removal_passes_done) == 1; });

  g_mutex_lock (cache->lock);
  recording_entry_cache_trigger_remove (cache);
  wait_for ([cache] { return g_atomic_int_get (&cache->removal_passes_skipped) == 1; });
  // The pass has been owed since before it was seen skipped: once the
  // bound has passed since then, it has passed for the pass too (on a
  // loaded machine the skip can come well after the wake-up).
  gint64 seen_skipped = g_get_monotonic_time ();
  g_assert_cmpint (g_atomic_int_get (&cache->removal_lock_waits), ==, 0);
  wait_for ([seen_skipped] { return g_get_monotonic_time () - seen_skipped > bound_us; });
  recording_entry_cache_trigger_remove (cache);
  wait_for ([cache] { return g_atomic_int_get (&cache->removal_lock_waits) == 1; });
  g_mutex_unlock (cache->lock);

  wait_for ([cache] { return g_atomic_int_get (&cache->removal_passes_done) == 2; });
  g_assert_cmpint (g_atomic_int_get (&cache->removal_passes_skipped), ==, 1);
  g_object_unref (cache);
}

// With debug output on, each pass says what it dropped and what it kept.
void
test_pass_traced_with_counts (Fixture *f, gconstpointer)
{
  RecordingEntry *unused = new_entry ("REC_TRACE_UNUSED", "vol-a");
  RecordingEntry *held = new_entry ("REC_TRACE_HELD", "vol-a");
  recording_entry_cache_insert (f->cache, unused);
  recording_entry_cache_insert (f->cache, held);
  // Now one entry is unused and one is still held by the test, so the two passes give different
  // counts: 2 kept after the first, then 1 dropped and 1 kept after the second.
  g_object_unref (unused);

  // Capture starts after the inserts and just before the passes. The debug lines exist only
  // because the entry point turns on debug output for all domains.
  LogCapture log;
  run_removal_pass (f->cache);
  run_removal_pass (f->cache);
  log.assert_in_order ({
      "DEBUG: Cache pass: 0 recordings and 0 recording groups dropped, 2 and 0 kept",
      "DEBUG: Cache pass: 1 recordings and 0 recording groups dropped, 1 and 0 kept",
  });
  g_object_unref (held);
}

void
test_retaken_and_held_entries_stay (Fixture *f, gconstpointer)
{
  RecordingEntry *held = new_entry ("REC_HELD", "vol-a");
  RecordingEntry *group = new_entry ("REC_G_MEMBER", "vol-a", "GROUP_RETAKEN");
  recording_entry_cache_insert (f->cache, held);
  recording_entry_cache_insert (f->cache, group);
  g_object_unref (group);

  for (int i = 0; i < 4; i++) {
    run_removal_pass (f->cache);
    RecordingEntry *again =
        recording_entry_cache_get_recording_group (f->cache, "GROUP_RETAKEN", nullptr, FALSE);
    g_assert_nonnull (again);
    g_object_unref (again);
  }
  run_removal_pass (f->cache);
  g_assert_true (cache_holds_group (f->cache, "GROUP_RETAKEN"));
  g_assert_true (cache_holds_recording (f->cache, "REC_HELD"));
  run_removal_pass (f->cache);
  g_assert_false (cache_holds_group (f->cache, "GROUP_RETAKEN"));
  g_assert_true (cache_holds_recording (f->cache, "REC_HELD"));
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
  g_object_unref (held);
}

void
test_pass_purges_blocks (Fixture *f, gconstpointer)
{
  RecordingEntry *entry = new_entry ("REC_MANY_BLOCKS", "vol-a");
  // Six hundred gapless blocks of ten seconds, with ids that follow their start times, so that the
  // ids tell which end of the recording was cut.
  for (int i = 0; i < 600; i++) {
    GCharPtr id (g_strdup_printf ("B%04d", i));
    add_own_block (entry, id.get (), i * 10);
  }
  recording_entry_cache_insert (f->cache, entry);
  run_removal_pass (f->cache);
  // 600 blocks less 576 leaves 24 to remove. They are the oldest, B0000 to B0023, so B0024 is the
  // first survivor. The test still holds the entry, which shows that blocks are purged from
  // entries in use too.
  g_assert_cmpuint (g_hash_table_size (entry->block_table), ==, 576);
  g_assert_false (entry_holds_block (entry, "B0023"));
  g_assert_true (entry_holds_block (entry, "B0024"));
  g_object_unref (entry);
}

void
test_timer_drives_passes (Fixture *f, gconstpointer)
{
  // The set-up saw the thread's first pass, run at start unasked. Nobody
  // triggers from here on: only the 5-second timer on the default main
  // context can start the next pass.
  gint done = g_atomic_int_get (&f->cache->removal_passes_done);
  gint64 deadline = g_get_monotonic_time () + 2 * WAIT_US;
  while (g_atomic_int_get (&f->cache->removal_passes_done) == done) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    if (!g_main_context_iteration (nullptr, FALSE))
      g_usleep (10000);
  }
}

void
test_finalize_ends_removal_thread (Fixture *f, gconstpointer)
{
  guint before = thread_count ();
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  g_assert_cmpuint (thread_count (), ==, before + 1);
  wait_for_first_removal_pass (cache);
  RecordingEntry *entry = new_entry ("REC_AT_FINALIZE", "vol-a");
  RecordingEntry *watch = entry;
  g_object_add_weak_pointer (G_OBJECT (entry), (gpointer *) &watch);
  recording_entry_cache_insert (cache, entry);
  g_object_unref (entry);
  run_removal_pass (cache);  // the thread is waiting now

  g_object_unref (cache);
  g_assert_cmpuint (thread_count (), ==, before);
  g_assert_null (watch);
  (void) f;
}

// The timer's tick, dispatched while or after the cache goes away, works on
// the source's own reference to the removal state and ends the timer.
void
test_tick_after_finalize (Fixture *, gconstpointer)
{
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  // Copied now because the cache's memory is gone by the time the id is looked up again.
  guint timer = cache->removal_timer;
  g_assert_nonnull (g_main_context_find_source_by_id (nullptr, timer));
  // Plays the part of the timer source, which holds a reference of its own. Without it the removal
  // state could be freed together with the cache and the late tick below would read freed memory.
  CacheRemoval *removal = cache_removal_ref (cache->removal);
  g_assert_true (cache_removal_tick (removal) == G_SOURCE_CONTINUE);

  g_object_unref (cache);
  g_assert_null (g_main_context_find_source_by_id (nullptr, timer));
  // With the cache gone a tick must neither touch it nor keep the timer alive, and its return
  // value tells GLib to drop the source.
  g_assert_true (cache_removal_tick (removal) == G_SOURCE_REMOVE);
  cache_removal_unref (removal);
}

// Atomic because the test moves the time while the watch reads it on another thread. It counts
// microseconds, like GLib's monotonic clock.
std::atomic<gint64> fake_now;

gint64
fake_clock ()
{
  return fake_now.load ();
}

// Two more looks at the timer: at least one of them began after this call.
void
wait_for_timer_looks (CacheRemoval *removal)
{
  // One look may already be under way with the old time. With 7 counted the target is 9: the
  // eighth may have begun before the call, but the ninth begins after it. The deadline uses the
  // real clock, since the test's own stands still.
  gint target = g_atomic_int_get (&removal->timer_checks) + 2;
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  while (g_atomic_int_get (&removal->timer_checks) < target) {
    g_assert_cmpint (g_get_monotonic_time (), <, deadline);
    g_usleep (1000);
  }
}

// Nobody runs the default main context here, so the real timer never
// runs; the watch's clock is the test's own and moves only when told to.
// The warning comes once a minute has passed since the timer last ran
// while an entry waits, and only once; any other warning fails the test.
void
test_stalled_timer_warns_once (Fixture *, gconstpointer)
{
  fake_now = 1000 * G_USEC_PER_SEC;
  // The cache created between this call and the reset keeps the test's clock. Resetting straight
  // away means that caches made by later tests watch real time again. The fake time is set
  // beforehand, because the watch may read it as soon as it starts.
  cache_removal_watch_use_clock (fake_clock, 1000);
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  cache_removal_watch_use_clock (nullptr, 0);
  CacheRemoval *removal = cache->removal;
  RecordingEntry *entry = new_entry ("REC_WAITING", "vol-a");
  recording_entry_cache_insert (cache, entry);

  // In use: nothing waits for removal, however long the timer stays away.
  fake_now += 61 * G_USEC_PER_SEC;
  // No message is expected at this point, so a warning would fail the test. Waiting for the looks
  // proves that the watch had its chance to warn and did not.
  wait_for_timer_looks (removal);

  // Unused, but the timer ran 30 s ago.
  cache_removal_tick (removal);
  // Only now does the entry wait for removal. The tick just before put the timer's last run at
  // 1061 s on the fake clock, so the next step to 1091 s is a gap of 30 s and stays quiet.
  g_object_unref (entry);
  fake_now += 30 * G_USEC_PER_SEC;
  wait_for_timer_looks (removal);

  // Queued before the clock moves, because the watch may log from its own thread at any moment
  // after that.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "The recording entry cache's removal timer has not run for 61 s"
                         " (entries waiting for removal: 1): GLib's default main context is"
                         " not running, so unused recordings stay in memory");
  // The clock goes from 1091 s to 1122 s, which is 61 s after the tick at 1061 s. That crosses the
  // one-minute limit and gives the figure in the expected text.
  fake_now += 31 * G_USEC_PER_SEC;
  wait_for_timer_looks (removal);
  g_test_assert_expected_messages ();

  // The gap is now 661 s, yet the warning has already been given; a second one would be unexpected
  // and fail the test.
  fake_now += 600 * G_USEC_PER_SEC;
  wait_for_timer_looks (removal);
  g_assert_true (cache_holds_recording (cache, "REC_WAITING"));
  g_object_unref (cache);
}

// ---------------------------------------------------------------------

gpointer
emit_volume_a_unavailable (gpointer)
{
  // An emission runs its handlers on the emitting thread, so this thread is the one that blocks
  // inside the cache's handler.
  g_signal_emit_by_name (volume_manager (), "availability_changed", "vol-a", FALSE);
  return nullptr;
}

// Takes over the test's reference. It is the last one, so finalization runs on this thread while
// the testing thread goes on watching.
gpointer
drop_cache (gpointer cache)
{
  g_object_unref (cache);
  return nullptr;
}

// A storage handler that an emission on another thread started and that
// waits for the cache lock: finalize disconnects without the lock, waits
// for the handler to end and only then frees the tables and the lock.
void
test_finalize_waits_for_running_handler (Fixture *, gconstpointer)
{
  auto *cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));
  RecordingEntry *entry = new_entry ("REC_HELD", "vol-a");
  recording_entry_cache_insert (cache, entry);
  StopLog log;
  watch_stops (entry, &log);
  gulong handler_id = cache->storage_handler_ids[CACHE_STORAGE_AVAILABILITY];
  CacheStorageGate *gate = cache->storage_gate;
  GMutex *cache_lock = cache->lock;

  g_mutex_lock (cache_lock);
  GThread *emitter = g_thread_new ("held emission", emit_volume_a_unavailable, nullptr);
  wait_for ([gate] { return g_atomic_int_get (&gate->running) == 1; });
  GThread *dropper = g_thread_new ("last cache unref", drop_cache, cache);
  wait_for (
      [handler_id] { return !g_signal_handler_is_connected (volume_manager (), handler_id); });
  g_mutex_unlock (cache_lock);
  g_thread_join (emitter);
  g_thread_join (dropper);

  g_assert_cmpuint (log.reasons.size (), ==, 1);
  g_assert_cmpstr (log.reasons[0].c_str (), ==, "immediate");
  g_signal_handlers_disconnect_by_func (entry, (gpointer) record_stop, &log);
  g_object_unref (entry);
}

struct StorageCase {
  const gchar *signal;
  gboolean value;
  const gchar *reason;  // for the recordings on vol-a; NULL: none stops
};

void
test_storage_signals_stop_right_recordings (Fixture *f, gconstpointer)
{
  static const StorageCase cases[] = {
    { "full_changed", TRUE, "immediate" },     { "full_changed", FALSE, nullptr },
    { "availability_changed", TRUE, nullptr }, { "availability_changed", FALSE, "immediate" },
    { "remove_changed", TRUE, "error" },       { "remove_changed", FALSE, nullptr },
    { "readonly_changed", TRUE, "error" },     { "exiting_changed", TRUE, "immediate" },
    { "lock_changed", TRUE, "immediate" },     { "writable_changed", FALSE, nullptr },
  };
  RecordingEntry *on_a = new_entry ("REC_ON_A", "vol-a");
  RecordingEntry *on_b = new_entry ("REC_ON_B", "vol-b");
  RecordingEntry *member = new_entry ("REC_MEMBER_A", "vol-a", "GROUP_A");
  RecordingEntry *uncached = new_entry ("REC_UNCACHED_A", "vol-a");
  for (RecordingEntry *e : { on_a, on_b, member })
    recording_entry_cache_insert (f->cache, e);
  RecordingEntry *others[] = { on_b, member, uncached };
  StopLog a, other;
  watch_stops (on_a, &a);
  for (RecordingEntry *e : others)
    watch_stops (e, &other);

  for (const StorageCase &c : cases) {
    g_test_message ("%s %d", c.signal, c.value);
    a.reasons.clear ();
    g_signal_emit_by_name (volume_manager (), c.signal, "vol-a", c.value);
    if (c.reason == nullptr) {
      g_assert_cmpuint (a.reasons.size (), ==, 0);
    } else {
      g_assert_cmpuint (a.reasons.size (), ==, 1);
      g_assert_cmpstr (a.reasons[0].c_str (), ==, c.reason);
    }
    g_assert_cmpuint (other.reasons.size (), ==, 0);
  }

  // Without a volume: every cached recording, still no group member.
  a.reasons.clear ();
  recording_entry_cache_stop_all_recordings (f->cache);
  g_assert_cmpuint (a.reasons.size (), ==, 1);
  g_assert_cmpstr (a.reasons[0].c_str (), ==, "immediate");
  g_assert_cmpuint (other.reasons.size (), ==, 1);
  g_assert_cmpstr (other.reasons[0].c_str (), ==, "immediate");

  for (RecordingEntry *e : { on_a, on_b, member, uncached }) {
    g_signal_handlers_disconnect_by_func (e, (gpointer) record_stop, &a);
    g_signal_handlers_disconnect_by_func (e, (gpointer) record_stop, &other);
    g_object_unref (e);
  }
}

gpointer
write_first_metafile (gpointer entry)
{
  return GINT_TO_POINTER (
      recording_entry_set_recording_start_time (RECORDING_ENTRY (entry), &START));
}

struct FullEvent {
  const gchar *storage_id;
  std::atomic<bool> done{ false };
};

gpointer
emit_volume_full (gpointer data)
{
  auto *event = static_cast<FullEvent *> (data);
  g_signal_emit_by_name (volume_manager (), "full_changed", event->storage_id, TRUE);
  event->done = true;
  return nullptr;
}

struct UnusedCall {
  RecordingEntryCache *cache;
  RecordingEntry *entry;
  std::atomic<bool> done{ false };
};

gpointer
call_unused (gpointer data)
{
  auto *call = static_cast<UnusedCall *> (data);
  recording_entry_cache_recording_entry_unused (call->cache, call->entry);
  call->done = true;
  return nullptr;
}

// A producer in the middle of a synced metafile write holds its entry's
// lock; another entry's lock is held by a reader. A storage event's stop
// reaches both recordings of the volume all the same, and the usage
// bookkeeping of a producer that removed its last stop callback returns,
// while the write is still held.
void
test_storage_stop_not_held_by_entry_locks (Fixture *f, gconstpointer)
{
  const gchar *storage_id = test_volume_storage_id (volume);
  RecordingEntry *writing = recording_entry_new ("REC_MID_WRITE", storage_id, nullptr);
  RecordingEntry *idle = new_entry ("REC_IDLE", storage_id);
  RecordingEntry *read = new_entry ("REC_READ_ELSEWHERE", "vol-b");
  for (RecordingEntry *e : { writing, idle, read })
    recording_entry_cache_insert (f->cache, e);
  StopLog writing_stops, idle_stops, read_stops;
  watch_stops (writing, &writing_stops);
  watch_stops (idle, &idle_stops);
  watch_stops (read, &read_stops);
  // The writer still listens: the bookkeeping keeps the volume used.
  g_atomic_int_set (&writing->stop_callback_count, 1);

  sync_hold_arm ();
  GThread *producer = g_thread_new ("producer mid-write", write_first_metafile, writing);
  sync_hold_wait_held ();
  g_mutex_lock (read->lock);

  FullEvent event;
  event.storage_id = storage_id;
  GThread *emitter = g_thread_new ("storage event", emit_volume_full, &event);
  wait_for ([&] { return event.done.load (); });
  g_thread_join (emitter);
  g_assert_cmpuint (writing_stops.reasons.size (), ==, 1);
  g_assert_cmpuint (idle_stops.reasons.size (), ==, 1);
  UnusedCall unused;
  unused.cache = f->cache;
  unused.entry = idle;
  GThread *unuser = g_thread_new ("last stop callback removed", call_unused, &unused);
  wait_for ([&] { return unused.done.load (); });
  g_thread_join (unuser);

  g_mutex_unlock (read->lock);
  sync_hold_release ();
  g_assert_true (GPOINTER_TO_INT (g_thread_join (producer)));
  g_assert_cmpstr (writing_stops.reasons[0].c_str (), ==, "immediate");
  g_assert_cmpstr (idle_stops.reasons[0].c_str (), ==, "immediate");
  g_assert_cmpuint (read_stops.reasons.size (), ==, 0);
  g_assert_true (cache_holds_recording (f->cache, "REC_IDLE"));

  g_atomic_int_set (&writing->stop_callback_count, 0);
  for (RecordingEntry *e : { writing, idle, read }) {
    g_signal_handlers_disconnect_matched (e, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                          (gpointer) record_stop, nullptr);
    g_object_unref (e);
  }
}

// A storage event does not touch an entry that only the cache holds and
// that has no stop callback: nobody could hear the stop, and taking the
// reference to emit it would restart the entry's removal countdown (under
// a stream of storage events released recordings would never go). One
// with a stop callback is still told.
void
test_storage_stop_leaves_unheld_entries (Fixture *f, gconstpointer)
{
  RecordingEntry *released = new_entry ("REC_RELEASED", "vol-a");
  RecordingEntry *listened = new_entry ("REC_LISTENED", "vol-a");
  recording_entry_cache_insert (f->cache, released);
  recording_entry_cache_insert (f->cache, listened);
  StopLog released_stops, listened_stops;
  watch_stops (released, &released_stops);
  watch_stops (listened, &listened_stops);
  g_atomic_int_set (&listened->stop_callback_count, 1);
  RecordingEntry *watch = released;
  g_object_add_weak_pointer (G_OBJECT (released), (gpointer *) &watch);
  g_object_unref (released);
  g_object_unref (listened);

  run_removal_pass (f->cache);
  g_signal_emit_by_name (volume_manager (), "full_changed", "vol-a", TRUE);
  run_removal_pass (f->cache);
  g_assert_null (watch);
  g_assert_cmpuint (released_stops.reasons.size (), ==, 0);
  g_assert_cmpuint (listened_stops.reasons.size (), ==, 1);
  g_assert_true (cache_holds_recording (f->cache, "REC_LISTENED"));

  RecordingEntry *entry = recording_entry_cache_get (f->cache, "REC_LISTENED", nullptr);
  g_atomic_int_set (&entry->stop_callback_count, 0);
  g_signal_handlers_disconnect_by_func (entry, (gpointer) record_stop, &listened_stops);
  g_object_unref (entry);
}

gint
storage_visits (RecordingEntryCache *cache)
{
  return g_atomic_int_get (&cache->storage_visits);
}

// A storage event and the bookkeeping look at the records of their volume
// only, however many the cache holds on others; the index follows a
// recording that moves to another volume, through the property or the
// call.
void
test_storage_paths_visit_their_volume (Fixture *f, gconstpointer)
{
  const gchar *storage_id = test_volume_storage_id (volume);
  std::vector<RecordingEntry *> elsewhere;
  for (int i = 0; i < 50; i++) {
    GCharPtr id (g_strdup_printf ("REC_ELSEWHERE_%d", i));
    elsewhere.push_back (new_entry (id.get (), i % 2 == 0 ? "vol-b" : "vol-c"));
    recording_entry_cache_insert (f->cache, elsewhere.back ());
  }
  RecordingEntry *on_a = new_entry ("REC_VISITED", "vol-a");
  RecordingEntry *group = new_entry ("REC_VISITED_MEMBER", "vol-a", "GROUP_VISITED");
  RecordingEntry *moving = new_entry ("REC_MOVING", "vol-a");
  RecordingEntry *moving_by_call = new_entry ("REC_MOVING_BY_CALL", "vol-a");
  for (RecordingEntry *e : { on_a, group, moving, moving_by_call })
    recording_entry_cache_insert (f->cache, e);
  StopLog stops;
  for (RecordingEntry *e : { on_a, group, moving, moving_by_call })
    watch_stops (e, &stops);

  gint before = storage_visits (f->cache);
  g_signal_emit_by_name (volume_manager (), "full_changed", "vol-a", TRUE);
  g_assert_cmpint (storage_visits (f->cache) - before, ==, 4);
  g_assert_cmpuint (stops.reasons.size (), ==, 3);  // not the group member

  before = storage_visits (f->cache);
  recording_entry_cache_recording_entry_unused (f->cache, on_a);
  g_assert_cmpint (storage_visits (f->cache) - before, ==, 4);

  g_object_set (moving, "storage_id", storage_id, nullptr);
  recording_entry_add_storage (moving_by_call, storage_id);
  stops.reasons.clear ();
  before = storage_visits (f->cache);
  g_signal_emit_by_name (volume_manager (), "full_changed", "vol-a", TRUE);
  g_assert_cmpint (storage_visits (f->cache) - before, ==, 2);
  g_assert_cmpuint (stops.reasons.size (), ==, 1);
  g_signal_emit_by_name (volume_manager (), "full_changed", storage_id, TRUE);
  g_assert_cmpuint (stops.reasons.size (), ==, 3);

  // Records that left the cache leave the index.
  recording_entry_cache_remove (f->cache, moving);
  before = storage_visits (f->cache);
  g_signal_emit_by_name (volume_manager (), "full_changed", storage_id, TRUE);
  g_assert_cmpint (storage_visits (f->cache) - before, ==, 1);

  for (RecordingEntry *e : { on_a, group, moving, moving_by_call }) {
    g_signal_handlers_disconnect_by_func (e, (gpointer) record_stop, &stops);
    g_object_unref (e);
  }
  for (RecordingEntry *e : elsewhere)
    g_object_unref (e);
}

// ---------------------------------------------------------------------

void
test_deleted_recording (Fixture *f, gconstpointer)
{
  RecordingEntry *cached = new_entry ("REC_DEL", "vol-a");
  // Shares the recording id with the cached entry but lives in the other table, so a single event
  // has to reach both in different ways.
  RecordingEntry *group = new_entry ("REC_DEL", "vol-a", "GROUP_DEL");
  add_member_block (group, "REC_DEL", "B_DEL_1");
  add_member_block (group, "REC_DEL", "B_DEL_2");
  add_member_block (group, "REC_KEEP", "B_KEEP");
  recording_entry_cache_insert (f->cache, cached);
  recording_entry_cache_insert (f->cache, group);
  StopLog stops;
  watch_stops (cached, &stops);

  send_deletion ("DeletedRecording", "RecordingId", "REC_DEL", nullptr);

  // The test's own reference keeps the entry alive after it leaves the table, so the deleted mark
  // and the stop can still be checked.
  g_assert_true (cached->deleted);
  g_assert_false (cache_holds_recording (f->cache, "REC_DEL"));
  g_assert_cmpuint (stops.reasons.size (), ==, 1);
  g_assert_cmpstr (stops.reasons[0].c_str (), ==, "immediate");
  g_assert_false (entry_holds_block (group, "B_DEL_1"));
  g_assert_false (entry_holds_block (group, "B_DEL_2"));
  g_assert_true (entry_holds_block (group, "B_KEEP"));
  // Losing one member's blocks does not delete the group, and the other member's block is
  // untouched.
  g_assert_false (group->deleted);

  // Not cached: only the group's blocks of that recording go.
  send_deletion ("DeletedRecording", "RecordingId", "REC_KEEP", nullptr);
  g_assert_false (entry_holds_block (group, "B_KEEP"));
  // The group has now lost its last block and still stays in the table; only a group deletion or
  // the removal passes take it out.
  g_assert_true (cache_holds_group (f->cache, "GROUP_DEL"));

  g_signal_handlers_disconnect_by_func (cached, (gpointer) record_stop, &stops);
  g_object_unref (cached);
  g_object_unref (group);
}

void
test_deleted_group (Fixture *f, gconstpointer)
{
  RecordingEntry *group = new_entry ("REC_IN_GROUP", "vol-a", "GROUP_GONE");
  recording_entry_cache_insert (f->cache, group);
  StopLog stops;
  watch_stops (group, &stops);

  // The group is selected by its group id. It is marked, stopped and dropped as a recording would
  // be, and the recording id of its member plays no part.
  send_deletion ("DeletedRecordingGroup", "RecordingGroupId", "GROUP_GONE", nullptr);

  g_assert_true (group->deleted);
  g_assert_false (cache_holds_group (f->cache, "GROUP_GONE"));
  g_assert_cmpuint (stops.reasons.size (), ==, 1);
  g_assert_cmpstr (stops.reasons[0].c_str (), ==, "immediate");
  g_signal_handlers_disconnect_by_func (group, (gpointer) record_stop, &stops);
  g_object_unref (group);
}

void
test_deleted_block_and_new_start (Fixture *f, gconstpointer)
{
  RecordingEntry *entry =
      recording_entry_new ("REC_BLOCKS", test_volume_storage_id (volume), &START);
  g_assert_true (recording_entry_set_recording_start_time (entry, &START));
  add_own_block (entry, "B_FIRST", 0);
  add_own_block (entry, "B_SECOND", 10);
  RecordingEntry *group = new_entry ("REC_BLOCKS", test_volume_storage_id (volume), "GROUP_B");
  add_member_block (group, "REC_BLOCKS", "B_FIRST");
  recording_entry_cache_insert (f->cache, entry);
  recording_entry_cache_insert (f->cache, group);

  GCharPtr metafile (g_strdup_printf ("%s/%s/recording.xml", test_volume_mount_path (volume),
                                      recording_entry_get_base_path (entry)));
  GCharPtr before (read_file (metafile.get ()));
  EventRecorder *events = event_recorder_new ("Category", "Recording", nullptr);

  send_deletion ("DeletedRecordingBlock", "RecordingId", "REC_BLOCKS", "RecordingBlockId",
                 "B_FIRST", "RecordingNewStartTime", "2016-01-01T00:30:05.5Z", nullptr);

  g_assert_false (entry_holds_block (entry, "B_FIRST"));
  g_assert_true (entry_holds_block (entry, "B_SECOND"));
  g_assert_false (entry_holds_block (group, "B_FIRST"));
  // Not the next block's start, which the removal alone would have set.
  g_assert_cmpint (entry->start_time.tv_sec, ==, START.tv_sec + 5);
  g_assert_cmpint (entry->start_time.tv_usec, ==, 500000);
  g_assert_false (entry->deleted);
  GCharPtr after (read_file (metafile.get ()));
  g_assert_cmpstr (after.get (), ==, before.get ());
  event_stand_in_flush ();
  g_assert_cmpuint (event_recorder_count (events), ==, 0);

  // A bad start time is refused, the block still goes.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "New start time from deleted block event is bad yesterday");
  send_deletion ("DeletedRecordingBlock", "RecordingId", "REC_BLOCKS", "RecordingBlockId",
                 "B_SECOND", "RecordingNewStartTime", "yesterday", nullptr);
  g_test_assert_expected_messages ();
  g_assert_false (entry_holds_block (entry, "B_SECOND"));
  g_assert_cmpint (entry->start_time.tv_sec, ==, START.tv_sec + 5);

  event_recorder_free (events);
  g_object_unref (entry);
  g_object_unref (group);
}

struct DeletionCall {
  const gchar *recording_id;
  std::atomic<bool> done{ false };
};

gpointer
send_deleted_recording (gpointer data)
{
  auto *call = static_cast<DeletionCall *> (data);
  send_deletion ("DeletedRecording", "RecordingId", call->recording_id, nullptr);
  call->done = true;
  return nullptr;
}

// A deletion of a recording whose producer is in the middle of a synced
// write drops its record at once; the cache lock stays free for everyone
// else while the deleted mark waits for the write, and the stop follows.
void
test_deletion_not_held_by_a_write (Fixture *f, gconstpointer)
{
  RecordingEntry *writing =
      recording_entry_new ("REC_DELETED_MID_WRITE", test_volume_storage_id (volume), nullptr);
  recording_entry_cache_insert (f->cache, writing);
  StopLog stops;
  watch_stops (writing, &stops);

  sync_hold_arm ();
  GThread *producer = g_thread_new ("producer mid-write", write_first_metafile, writing);
  sync_hold_wait_held ();
  DeletionCall call;
  call.recording_id = "REC_DELETED_MID_WRITE";
  GThread *deleter = g_thread_new ("deletion event", send_deleted_recording, &call);
  wait_for ([f] {
    if (!mutex_trylock (f->cache->lock))
      return false;
    bool gone = !g_hash_table_contains (f->cache->recordings, "REC_DELETED_MID_WRITE");
    mutex_unlock (f->cache->lock);
    return gone;
  });
  g_assert_false (call.done.load ());

  sync_hold_release ();
  g_thread_join (producer);
  g_thread_join (deleter);
  g_assert_true (writing->deleted);
  g_assert_cmpuint (stops.reasons.size (), ==, 1);
  g_assert_cmpstr (stops.reasons[0].c_str (), ==, "immediate");
  g_signal_handlers_disconnect_by_func (writing, (gpointer) record_stop, &stops);
  g_object_unref (writing);
}

struct MissingKeyCase {
  const gchar *event_name;
  const gchar *key, *value;  // the keys the event carries: none, one or two
  const gchar *key2, *value2;
  const gchar *warning;
  bool group_loses_block;  // a block id alone still reaches the group
  glong start_moved_s;     // a recording id still takes a new start time
};

// Events from another process are input: a missing key is one WARNING that
// names the event and the key, never a GLib critical, and what the missing
// key would have chosen stays as it is. The test framework makes criticals
// fatal, as G_DEBUG=fatal-criticals does for a producer, and any message
// besides the expected one fails the case.
void
test_deletion_missing_keys_change_nothing (Fixture *f, gconstpointer)
{
  static const MissingKeyCase cases[] = {
    { "DeletedRecording", nullptr, nullptr, nullptr, nullptr,
      "Event 'DeletedRecording' lacks 'RecordingId'", false, 0 },
    { "DeletedRecordingGroup", nullptr, nullptr, nullptr, nullptr,
      "Event 'DeletedRecordingGroup' lacks 'RecordingGroupId'", false, 0 },
    { "DeletedRecordingGroup", "RecordingId", "REC_STAYS", nullptr, nullptr,
      "Event 'DeletedRecordingGroup' lacks 'RecordingGroupId'", false, 0 },
    { "DeletedRecordingBlock", "RecordingId", "REC_STAYS", nullptr, nullptr,
      "Event 'DeletedRecordingBlock' lacks 'RecordingBlockId'", false, 0 },
    { "DeletedRecordingBlock", "RecordingNewStartTime", "2016-01-01T00:30:05Z", nullptr, nullptr,
      "Event 'DeletedRecordingBlock' lacks 'RecordingId' and 'RecordingBlockId'", false, 0 },
    { "DeletedRecordingBlock", "RecordingBlockId", "B_IN_GROUP", nullptr, nullptr,
      "Event 'DeletedRecordingBlock' lacks 'RecordingId'", true, 0 },
    { "DeletedRecordingBlock", "RecordingId", "REC_STAYS", "RecordingNewStartTime",
      "2016-01-01T00:30:05Z", "Event 'DeletedRecordingBlock' lacks 'RecordingBlockId'", false, 5 },
  };
  for (const MissingKeyCase &c : cases) {
    g_test_message ("%s with %s %s", c.event_name, or_text (c.key, "no key"), or_text (c.key2, ""));
    RecordingEntry *entry = new_entry ("REC_STAYS", "vol-a");
    add_own_block (entry, "B_STAYS", 0);
    RecordingEntry *group = new_entry ("REC_STAYS", "vol-a", "GROUP_STAYS");
    add_member_block (group, "REC_STAYS", "B_IN_GROUP");
    recording_entry_cache_insert (f->cache, entry);
    recording_entry_cache_insert (f->cache, group);

    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, c.warning);
    if (c.key2 != nullptr)
      send_deletion (c.event_name, c.key, c.value, c.key2, c.value2, nullptr);
    else
      send_deletion (c.event_name, c.key, c.value, nullptr);
    g_test_assert_expected_messages ();

    g_assert_true (cache_holds_recording (f->cache, "REC_STAYS"));
    g_assert_true (cache_holds_group (f->cache, "GROUP_STAYS"));
    g_assert_true (entry_holds_block (entry, "B_STAYS"));
    g_assert_true (entry_holds_block (group, "B_IN_GROUP") == !c.group_loses_block);
    g_assert_false (entry->deleted || group->deleted);
    g_assert_cmpint (entry->start_time.tv_sec, ==, START.tv_sec + c.start_moved_s);

    recording_entry_cache_remove (f->cache, entry);
    {
      MutexLock lock (f->cache->lock);
      g_hash_table_remove (f->cache->groups, "GROUP_STAYS");
    }
    g_object_unref (entry);
    g_object_unref (group);
  }
}

// ---------------------------------------------------------------------

void
test_recording_remove (Fixture *f, gconstpointer)
{
  GError *error = nullptr;
  // A null id is refused before anything is sent, which the call count of zero confirms.
  g_assert_false (recording_entry_cache_recording_remove (f->cache, nullptr, &error));
  g_assert_error (error, RECORDING_ENTRY_CACHE_ERROR, 0);
  g_assert_cmpstr (error->message, ==, "Failed to remove recording because recording_id is NULL.");
  g_assert_cmpstr (g_quark_to_string (error->domain), ==, "RecordingEntryCacheError");
  // The same variable is passed again below, and GLib expects an error location to hold null on
  // entry.
  g_clear_error (&error);
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);

  RecordingEntry *entry = new_entry ("REC_REMOVED", "vol-a");
  recording_entry_cache_insert (f->cache, entry);
  indexer_double_reply_error (indexer, "RemoveRecording", "database locked");
  g_assert_false (recording_entry_cache_recording_remove (f->cache, "REC_REMOVED", &error));
  g_assert_nonnull (error);
  g_assert_nonnull (strstr (error->message, "database locked"));
  g_clear_error (&error);
  // The entry is marked deleted and leaves the cache even though the indexer refused the removal.
  // The failure is reported to the caller but does not bring the entry back.
  g_assert_true (entry->deleted);
  g_assert_false (cache_holds_recording (f->cache, "REC_REMOVED"));

  // A reply without values counts as success. The entry has already left the cache, so this second
  // call also shows that removal asks the indexer about ids the cache does not hold.
  indexer_double_reply (indexer, "RemoveRecording", nullptr);
  g_assert_true (recording_entry_cache_recording_remove (f->cache, "REC_REMOVED", &error));
  g_assert_no_error (error);
  g_assert_cmpuint (indexer_double_call_count (indexer, "RemoveRecording"), ==, 2);
  // A tuple with one element is printed with a trailing comma, which is part of the expected text.
  assert_args (indexer_double_call_args (indexer, "RemoveRecording", 1), "('REC_REMOVED',)");
  g_object_unref (entry);
}

void
add_cache_test (const gchar *path, void (*test) (Fixture *, gconstpointer))
{
  // GLib calls set-up, test and tear-down in turn on a zeroed Fixture of its own for each path.
  // The null argument is the user data, which is why the tests leave their second parameter
  // unnamed.
  g_test_add (path, Fixture, nullptr, cache_setup, test, cache_teardown);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_setenv ("TZ", "UTC", TRUE);
  // The removal passes' traces are looked at; captured, never printed.
  g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  g_test_init (&argc, &argv, nullptr);
  log_capture_install ();

  // The library's frame without its own cache: every cache here is a
  // test's own.
  indexer = indexer_double_start ();
  init_lib_storage_manager ();
  gdbus_holder_initialize ();
  rec_indexer_start_event_server ();
  GObject *vm = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  volume = test_volume_new ("cache-volume");
  deletions = new DeletionSender;

  add_cache_test ("/cache/insert/first-entry-stays", test_insert_keeps_first);
  add_cache_test ("/cache/insert/group-entry-in-group-table", test_group_entry_goes_to_group_table);
  add_cache_test ("/cache/lookup/fetch-off-never-asks", test_fetch_off_never_asks);
  add_cache_test ("/cache/lookup/fetched-recording-is-kept", test_fetched_recording_is_kept);
  add_cache_test ("/cache/lookup/unreachable-indexer-logs-once",
                  test_unreachable_indexer_logs_once);
  add_cache_test ("/cache/lookup/group-carries-asked-id", test_group_carries_asked_id);
  add_cache_test ("/cache/removal/unused-entry-goes-at-second-pass",
                  test_unused_entry_goes_at_second_pass);
  add_cache_test ("/cache/removal/busy-lock-pass-runs-later", test_busy_lock_pass_runs_later);
  add_cache_test ("/cache/removal/long-owed-pass-waits-for-lock",
                  test_long_owed_pass_waits_for_lock);
  add_cache_test ("/cache/removal/retaken-and-held-entries-stay",
                  test_retaken_and_held_entries_stay);
  add_cache_test ("/cache/removal/pass-traced-with-counts", test_pass_traced_with_counts);
  add_cache_test ("/cache/removal/pass-purges-blocks", test_pass_purges_blocks);
  add_cache_test ("/cache/removal/timer-drives-passes", test_timer_drives_passes);
  add_cache_test ("/cache/removal/finalize-ends-thread", test_finalize_ends_removal_thread);
  add_cache_test ("/cache/removal/tick-after-finalize", test_tick_after_finalize);
  add_cache_test ("/cache/removal/stalled-timer-warns-once", test_stalled_timer_warns_once);
  add_cache_test ("/cache/storage/stops-right-recordings",
                  test_storage_signals_stop_right_recordings);
  add_cache_test ("/cache/storage/stop-not-held-by-entry-locks",
                  test_storage_stop_not_held_by_entry_locks);
  add_cache_test ("/cache/storage/paths-visit-their-volume", test_storage_paths_visit_their_volume);
  add_cache_test ("/cache/storage/stop-leaves-unheld-entries",
                  test_storage_stop_leaves_unheld_entries);
  add_cache_test ("/cache/storage/finalize-waits-for-running-handler",
                  test_finalize_waits_for_running_handler);
  add_cache_test ("/cache/deletion/recording", test_deleted_recording);
  add_cache_test ("/cache/deletion/group", test_deleted_group);
  add_cache_test ("/cache/deletion/block-and-new-start-time", test_deleted_block_and_new_start);
  add_cache_test ("/cache/deletion/not-held-by-a-write", test_deletion_not_held_by_a_write);
  add_cache_test ("/cache/deletion/missing-keys-change-nothing",
                  test_deletion_missing_keys_change_nothing);
  add_cache_test ("/cache/remove/null-failing-and-done", test_recording_remove);

  int rc = g_test_run ();

  delete deletions;
  test_volume_free (volume);
  g_object_unref (vm);
  rec_indexer_stop_event_server ();
  gdbus_holder_deinitialize ();
  uninit_lib_storage_manager ();
  indexer_double_stop (indexer);
  return rc;
}
