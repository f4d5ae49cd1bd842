// SPDX-License-Identifier: LGPL-2.1-or-later
// A producer driven by a script on stdin, for the volume campaigns: the
// script records, changes the volume underneath (shell commands) and sends
// the storage daemon's status events, and this program says what the
// producer saw. One command a line:
//   volume ID DIR              the volume the next commands act on
//   announce AVAILABLE REMOVED FULL LOCKED READONLY
//                              sends its storage status event and waits
//                              until it has been delivered and set up
//   start N                    opens N recordings with stop callbacks
//   write ROUNDS               per recording and round: a new block (its
//                              metafile must appear) and its stop time
//   shell COMMAND...           runs COMMAND with /bin/sh; a failure ends
//                              the script; "shell?" ignores the status
//   wait-stop MS               waits until every open recording was told to
//                              stop, at most MS milliseconds
//   end                        removes the stop callbacks, drops the recordings
//   hold DIR                   keeps DIR open as descriptor 100, so a lazily
//                              unmounted volume stays readable for a check
//                              at /proc/<this process>/fd/100 ($PPID in shell)
//   release                    closes that descriptor
//   phase NAME                 ends the counting of the previous phase
// Each phase prints "PHASE name started=N writes=N failed=N reported=N
// stops=N reasons=r1,r2" (reported: read/write errors the storage manager
// was told of for the volume; reasons: the distinct stop reasons, first
// seen first; all_stopped: whether wait-stop saw every open recording
// told). Exits 0 when the script ran to its end, 1 otherwise.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <eventlib_control.h>
#include <storagemgr_control.h>

#include "rec_indexer.h"
#include "rec_indexer_storage.h"
#include "volume_fixture.h"

namespace {

constexpr guint SETUP_WAIT_MS = 10000;
constexpr int HELD_FD = 100;

struct Recording {
  RecordingEntry *entry = nullptr;
  gulong handler = 0;
  GTimeVal next_block = {};
};

struct Phase {
  std::string name = "start";
  guint started = 0;
  guint writes = 0;
  guint failed = 0;
  guint reported_base = 0;
  // wait-stop saw every open recording told to stop.
  const char *all_stopped = "-";
};

struct State {
  std::string storage_id;
  std::string mount;
  std::vector<Recording *> recordings;
  Phase phase;
  guint64 serial = 0;
  // Written by the stop callbacks on the event delivery thread.
  GMutex lock;
  GCond stopped;
  guint stops = 0;
  std::vector<std::string> reasons;
  std::vector<RecordingEntry *> told;
};

void
on_stop (RecordingEntry *entry, const gchar *reason, gpointer data)
{
  auto *s = static_cast<State *> (data);
  g_mutex_lock (&s->lock);
  s->stops++;
  bool known = false;
  for (const auto &r : s->reasons)
    known = known || r == reason;
  if (!known)
    s->reasons.emplace_back (reason);
  bool counted = false;
  for (RecordingEntry *e : s->told)
    counted = counted || e == entry;
  if (!counted)
    s->told.push_back (entry);
  g_cond_broadcast (&s->stopped);
  g_mutex_unlock (&s->lock);
}

guint
reported (const State &s)
{
  return storage_stand_in_read_write_errors (s.storage_id.c_str ());
}

void
print_phase (State &s)
{
  g_mutex_lock (&s.lock);
  std::string reasons;
  for (const auto &r : s.reasons)
    reasons += (reasons.empty () ? "" : ",") + r;
  g_print ("PHASE %s started=%u writes=%u failed=%u reported=%u stops=%u all_stopped=%s "
           "reasons=%s\n",
           s.phase.name.c_str (), s.phase.started, s.phase.writes, s.phase.failed,
           reported (s) - s.phase.reported_base, s.stops, s.phase.all_stopped,
           reasons.empty () ? "-" : reasons.c_str ());
  s.stops = 0;
  s.reasons.clear ();
  s.told.clear ();
  g_mutex_unlock (&s.lock);
}

bool
announce (State &s, gchar **args)
{
  if (g_strv_length (args) != 5)
    return false;
  TestStorageStatus status = test_storage_status (s.storage_id.c_str (), s.mount.c_str ());
  status.available = args[0];
  status.removed = args[1];
  status.full = args[2];
  status.locked = args[3];
  status.read_only = args[4];
  test_send_storage_status (&status);
  event_stand_in_flush ();
  return storage_stand_in_wait_idle (SETUP_WAIT_MS);
}

bool
start (State &s, guint n)
{
  for (guint i = 0; i < n; i++) {
    GTimeVal now;
    g_get_current_time (&now);
    gchar *id = g_strdup_printf ("S%s_%" G_GUINT64_FORMAT, s.storage_id.c_str (), s.serial++);
    RecordingEntry *entry = rec_indexer_new_recording (id, s.storage_id.c_str (), &now);
    g_free (id);
    if (entry == nullptr)
      continue;
    rec_indexer_add_trigger_data (entry, "continuous", "always", "schedule");
    rec_indexer_add_video_stream_properties (entry, "h264", 1280, 720, 25, 1);
    auto *r = new Recording ();
    r->entry = entry;
    r->next_block = now;
    r->handler =
        rec_indexer_add_recording_entry_stop_recording_callback (entry, on_stop, &s, nullptr);
    s.recordings.push_back (r);
    s.phase.started++;
  }
  return true;
}

// The library reports a failed write of a new block's metafile only to the
// storage manager; the producer sees it as the file that is not there.
bool
block_written (RecordingEntry *entry, const gchar *block)
{
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block);
  if (stem == nullptr)
    return false;
  gchar *xml = g_strconcat (stem, ".xml", nullptr);
  bool there = g_file_test (xml, G_FILE_TEST_IS_REGULAR);
  g_free (xml);
  g_free (stem);
  return there;
}

void
write_round (State &s, Recording *r)
{
  GTimeVal start = r->next_block;
  r->next_block.tv_sec += 60;
  gchar *block = rec_indexer_get_new_recording_block (r->entry, &start);
  s.phase.writes++;
  if (block == nullptr || !block_written (r->entry, block)) {
    s.phase.failed++;
    g_free (block);
    return;
  }
  GTimeVal stop = start;
  stop.tv_sec += 59;
  s.phase.writes++;
  if (!rec_indexer_set_recording_block_stop_time (r->entry, block, &stop))
    s.phase.failed++;
  g_free (block);
}

bool
wait_stop (State &s, guint ms)
{
  gint64 deadline = g_get_monotonic_time () + ms * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock (&s.lock);
  bool all = true;
  while (s.told.size () < s.recordings.size ()) {
    if (!g_cond_wait_until (&s.stopped, &s.lock, deadline)) {
      all = s.told.size () >= s.recordings.size ();
      break;
    }
  }
  g_mutex_unlock (&s.lock);
  s.phase.all_stopped = all ? "yes" : "no";
  if (!all)
    g_print ("wait-stop: %zu of %zu recordings told to stop within %u ms\n", s.told.size (),
             s.recordings.size (), ms);
  return true;
}

void
end (State &s)
{
  for (Recording *r : s.recordings) {
    rec_indexer_remove_recording_entry_stop_recording_callback (r->entry, r->handler);
    g_object_unref (r->entry);
    delete r;
  }
  s.recordings.clear ();
}

bool
hold (const gchar *dir)
{
  int fd = open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || dup3 (fd, HELD_FD, O_CLOEXEC) < 0) {
    g_print ("hold: cannot keep %s open: %s\n", dir, g_strerror (errno));
    if (fd >= 0)
      close (fd);
    return false;
  }
  close (fd);
  return true;
}

bool
shell (const gchar *command, bool must_succeed)
{
  gint status = 0;
  GError *error = nullptr;
  const gchar *argv[] = { "/bin/sh", "-c", command, nullptr };
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN,
                     nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    g_print ("shell: %s\n", error->message);
    g_error_free (error);
    return false;
  }
  if (must_succeed && !g_spawn_check_exit_status (status, nullptr)) {
    g_print ("shell: '%s' failed\n", command);
    return false;
  }
  return true;
}

bool
run_command (State &s, const gchar *line)
{
  gchar **words = g_strsplit (line, " ", 2);
  std::string verb = words[0] != nullptr ? words[0] : "";
  const gchar *rest = words[0] != nullptr && words[1] != nullptr ? words[1] : "";
  bool ok = true;
  gchar **args = g_strsplit (rest, " ", -1);
  if (verb.empty () || verb[0] == '#') {
  } else if (verb == "volume" && g_strv_length (args) == 2) {
    s.storage_id = args[0];
    s.mount = args[1];
    s.phase.reported_base = reported (s);
  } else if (verb == "announce") {
    ok = announce (s, args);
  } else if (verb == "start") {
    ok = start (s, (guint) g_ascii_strtoull (rest, nullptr, 10));
  } else if (verb == "write") {
    guint rounds = (guint) g_ascii_strtoull (rest, nullptr, 10);
    for (guint i = 0; i < rounds; i++) {
      for (Recording *r : s.recordings)
        write_round (s, r);
    }
  } else if (verb == "shell" || verb == "shell?") {
    ok = shell (rest, verb == "shell");
  } else if (verb == "wait-stop") {
    ok = wait_stop (s, (guint) g_ascii_strtoull (rest, nullptr, 10));
  } else if (verb == "hold") {
    ok = hold (rest);
  } else if (verb == "release") {
    ok = close (HELD_FD) == 0;
  } else if (verb == "end") {
    end (s);
  } else if (verb == "phase") {
    print_phase (s);
    s.phase = Phase ();
    s.phase.name = rest;
    s.phase.reported_base = reported (s);
  } else {
    g_print ("unknown command: %s\n", line);
    ok = false;
  }
  g_strfreev (args);
  g_strfreev (words);
  return ok;
}

}  // namespace

int
main ()
{
  auto *s = new State ();
  g_mutex_init (&s->lock);
  g_cond_init (&s->stopped);
  rec_indexer_init ();
  char line[4096];
  bool ok = true;
  while (ok && fgets (line, sizeof line, stdin) != nullptr) {
    g_strchomp (line);
    ok = run_command (*s, g_strchug (line));
    fflush (stdout);
  }
  if (ok)
    print_phase (*s);
  else
    g_print ("script stopped at: %s\n", line);
  end (*s);
  rec_indexer_cleanup ();
  return ok ? 0 : 1;
}
