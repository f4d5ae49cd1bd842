// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer's D-Bus object on the private bus: every method's reply
// shape and content from a small real index, its errors for arguments it
// cannot use, and the commit of pending ingest before a reply.
#include <gio/gio.h>

#include <cstring>

#include <sqlite3.h>

#include "service/replies.h"
#include "service/string_records.h"
#include "service_fixture.h"
#include "store/maintenance.h"
#include "store/schema.h"
#include "store_fixture.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

using namespace indexer_test;

namespace {

// Times in the store are microseconds since the epoch, so this is 60,000,000 and can be added
// straight to T0.
constexpr gint64 MIN = 60 * SEC;

// Members are destroyed in reverse order of declaration: the service goes first, then the volumes
// it was made from, then the directories that hold the database files. Keep the directories above
// the volumes and the service last.
struct State {
  TempDir sd_dir;
  TempDir usb_dir;
  // One directory for each volume that fill_volumes returns, picked by the same index in
  // setup_migrated. A third volume there needs a third entry here.
  TempDir migrated_dirs[2];
  TestVolumes volumes;
  std::unique_ptr<ServiceThread> service;
};

// g_test_add zero-fills its fixture without constructing it: the C++
// members live behind one pointer made in set-up.
struct Fixture {
  // Owned by the fixture: either set-up allocates it and fixture_teardown deletes it.
  State *state;
};

// SD_DISK: "rec" 0-3 min with b1, b2, b3 (1000, 2000, 3000 bytes); group
// "grp" of m1 (10-12 min, blocks g1, g2) and m2 (from 20 min, g3 running).
// USB: "usbrec", still running. Minutes from T0 (12:26:40Z).
std::vector<std::shared_ptr<Store>>
fill_volumes (State *f)
{
  auto sd = std::shared_ptr<Store> (open_store (f->sd_dir.db (), "SD_DISK"));
  Recording rec = recording ("rec", "SD_DISK", T0);
  rec.stop_us = T0 + 3 * MIN;
  Recording m1 = recording ("m1", "SD_DISK", T0 + 10 * MIN, "grp");
  m1.stop_us = T0 + 12 * MIN;
  // m2 gets no stop time, which leaves the whole group running: the group's information reply ends
  // in '', and its time line reaches up to now.
  Recording m2 = recording ("m2", "SD_DISK", T0 + 20 * MIN, "grp");
  // The blocks of m1 and m2 give no size and show up as '0' in the replies. The volume's byte
  // total is therefore that of b1 to b3, 1000 + 2000 + 3000 = 6000.
  ingest (*sd, { rec, m1, m2 },
          { block ("rec", "b1", T0, T0 + MIN, 1000),
            block ("rec", "b2", T0 + MIN, T0 + 2 * MIN, 2000),
            block ("rec", "b3", T0 + 2 * MIN, T0 + 3 * MIN, 3000),
            block ("m1", "g1", T0 + 10 * MIN, T0 + 11 * MIN),
            block ("m1", "g2", T0 + 11 * MIN, T0 + 12 * MIN),
            block ("m2", "g3", T0 + 20 * MIN, std::nullopt) });
  auto usb = std::shared_ptr<Store> (open_store (f->usb_dir.db (), "USB"));
  ingest (*usb, { recording ("usbrec", "USB", T0) },
          { block ("usbrec", "u1", T0, std::nullopt, 0, "USB") });
  // The order matters to setup_migrated, which pairs the position in this vector with an entry of
  // migrated_dirs.
  return { sd, usb };
}

void
fixture_setup (Fixture *fixture, gconstpointer)
{
  fixture->state = new State ();
  State *f = fixture->state;
  // The vector is a temporary that lives as long as the loop, so its pointers can be moved out.
  // The volumes are filled before the service thread is made from them.
  for (std::shared_ptr<Store> &store : fill_volumes (f))
    f->volumes.add (std::move (store));
  f->service = std::make_unique<ServiceThread> (f->volumes);
}

// The rows of the index at @current as the schema's version @version
// (4 or 5) held them, written to a new database at @old: in version 4 a
// block named its recording by the recording's id text; version 5 had
// today's tables, and a trigger that counted each block inserted.
void
write_as_version (const std::string &current, const std::string &old, int version)
{
  // SQLite creates a missing database file but not a missing directory, so the parent has to exist
  // before the open.
  GCharPtr dir (g_path_get_dirname (old.c_str ()));
  g_assert_cmpint (g_mkdir_with_parents (dir.get (), 0775), ==, 0);
  sqlite3 *db = nullptr;
  g_assert_cmpint (sqlite3_open (old.c_str (), &db), ==, SQLITE_OK);
  // A statement that fails ends the test program through g_error, so the steps below need no check
  // of their own.
  auto exec = [db] (const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec (db, sql, nullptr, nullptr, &message) != SQLITE_OK)
      g_error ("%s: %s", sql, message);
  };
  // The schema is built by running the steps in order from 1 and stopping at the wanted version.
  // Later steps are left for Store::open to run, which is the migration under test.
  for (int step = 1; step <= version; step++)
    exec (indexer::schema_step_sql (step));
  // %Q writes the path as a quoted SQL literal and doubles a quote character inside it, so any
  // path stays one string.
  char *attach = sqlite3_mprintf ("ATTACH DATABASE %Q AS current", current.c_str ());
  exec (attach);
  sqlite3_free (attach);
  // Inserted as the service of that version wrote them: its triggers
  // count them into the totals.
  exec ("INSERT INTO identity SELECT volume_id, stamp FROM current.identity;"
        "INSERT INTO streams SELECT recording_id, kind, encoding, properties "
        "  FROM current.streams;"
        "INSERT INTO pending_deletions SELECT * FROM current.pending_deletions;");
  // Version 4 has to turn the numeric recording_ref back into the recording's id text, hence the
  // join on ref, and lists its columns by name because the tables differ. Version 5 copies with
  // SELECT *, which works only while both sides have the same columns in the same order. Both keep
  // the original row order through ORDER BY.
  if (version == 4)
    exec ("INSERT INTO recordings (id, volume_id, group_id, base_path, source, trigger_name, "
          "  trigger_trigger, trigger_type, start_us, stop_us) "
          "  SELECT id, volume_id, group_id, base_path, source, trigger_name, trigger_trigger, "
          "  trigger_type, start_us, stop_us FROM current.recordings ORDER BY ref;"
          "INSERT INTO blocks (recording_id, id, volume_id, group_id, hour_dir, start_us, "
          "  stop_us, file_size, complete, repaired) "
          "  SELECT r.id, b.id, r.volume_id, b.group_id, b.hour_dir, b.start_us, b.stop_us, "
          "  b.file_size, b.complete, b.repaired FROM current.blocks b "
          "  JOIN current.recordings r ON r.ref = b.recording_ref ORDER BY b.rowid;");
  else
    exec ("INSERT INTO recordings SELECT * FROM current.recordings ORDER BY ref;"
          "INSERT INTO blocks SELECT * FROM current.blocks ORDER BY rowid;");
  // The number stamped here is the one that setup_migrated expects the open to report as
  // migrated_from.
  char *stamp = sqlite3_mprintf ("UPDATE schema_version SET version = %d;", version);
  exec (stamp);
  sqlite3_free (stamp);
  exec ("DETACH DATABASE current;");
  sqlite3_close (db);
}

// The same volumes, each written as version @version left its index and
// opened again (migrated): every answer must be what the fixture's own are.
void
setup_migrated (Fixture *fixture, int version)
{
  fixture->state = new State ();
  State *f = fixture->state;
  // These freshly made stores are kept to the end of the function, because their paths, volume ids
  // and totals are read in the loop. They are never added to f->volumes, so the service can answer
  // only from the migrated copies.
  std::vector<std::shared_ptr<Store>> current = fill_volumes (f);
  for (gsize i = 0; i < current.size (); i++) {
    const std::string old = f->migrated_dirs[i].db ();
    // The old index must be complete on disk before Store::open sees it, since the open itself
    // migrates it.
    write_as_version (current[i]->path (), old, version);
    indexer::OpenReport report;
    GError *error = nullptr;
    std::shared_ptr<Store> store =
        Store::open (old, current[i]->volume_id (), indexer::StoreOptions (), &report, &error);
    g_assert_no_error (error);
    // Shows that a migration really ran from the intended version. Without this check, the tests
    // could pass on an index that was already current.
    g_assert_cmpint (report.migrated_from, ==, version);
    // The totals carried through the migration must equal those of the index that never was
    // migrated. They are compared as text, in the form that test_migrated_writes_keep_totals
    // spells out.
    std::string migrated = sql_text (old, KEPT_TOTALS);
    std::string made = sql_text (current[i]->path (), KEPT_TOTALS);
    g_assert_cmpstr (migrated.c_str (), ==, made.c_str ());
    f->volumes.add (std::move (store));
  }
  f->service = std::make_unique<ServiceThread> (f->volumes);
}

// GLib hands a set-up function only the fixture and the test's data pointer, and that pointer
// already carries the test case. The version is therefore fixed by having one set-up function for
// each.
void
fixture_setup_migrated (Fixture *fixture, gconstpointer)
{
  setup_migrated (fixture, 4);
}

void
fixture_setup_migrated_from_5 (Fixture *fixture, gconstpointer)
{
  setup_migrated (fixture, 5);
}

// One delete is enough, as the order of the members in State takes the parts down in the right
// order. It runs after each test, so no test sees the writes of another.
void
fixture_teardown (Fixture *fixture, gconstpointer)
{
  delete fixture->state;
}

struct ShapeCase {
  const char *name;
  const char *method;
  // A bare number is read as int32, so arguments of type x or u need the prefix int64 or uint32:
  // in "int64 30, 0" the seconds are 64 bits wide and the microseconds 32. A tuple of one element
  // needs its trailing comma, as in "('nobody',)".
  const char *args;     // GVariant text
  // Checked apart from the text because printing without types hides them: "([],)" looks the same
  // for any element type, and 30 may be an int32 or an int64.
  const char *type;     // the reply's type
  const char *printed;  // the reply as g_variant_print writes it without types
};

// Group time counts recorded time only. 12:40:00 lies in the gap between m1 (ends 12:38:40) and m2
// (starts 12:46:40), so it maps to 120 s, the length of m1. The pair -1, -1 stands for an open end
// and matches '' in UTC. A range excludes its end: b3 starts at 12:28:40 and is missing from the
// range that stops there. The estimate shares out block sizes by overlap: 30 of 60 s of b1 give
// 500 bytes and 30 of 60 s of b2 give 1000, together 1500.
const ShapeCase shape_cases[] = {
  { "recording-information", "GetRecordingInformation", "('rec', 'SD_DISK')", "(ssssssssss)",
    "('SD_DISK', '2020-09-13T12:26:40Z', '2020-09-13T12:29:40Z', '20200913/12/rec', 'rec', "
    "'type', 'camera 1', 'name', '', 'trigger')" },
  { "recording-information-any-volume", "GetRecordingInformation", "('usbrec', '')", "(ssssssssss)",
    "('USB', '2020-09-13T12:26:40Z', '', '20200913/12/usbrec', 'usbrec', 'type', 'camera 1', "
    "'name', '', 'trigger')" },
  { "group-information", "GetRecordingGroupInformation", "('grp', '')", "(ssssssssss)",
    "('SD_DISK', '2020-09-13T12:36:40Z', '', '20200913/12/m1', 'm1', 'type', 'camera 1', "
    "'name', 'grp', 'trigger')" },
  { "blocks-by-range", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', '2020-09-13T12:27:00Z', '2020-09-13T12:28:40Z')", "(a(sssssss))",
    "([('SD_DISK', '2020-09-13T12:26:40Z', '2020-09-13T12:27:40Z', '20200913_12/b1', 'b1', "
    "'1000', 'Complete'), ('SD_DISK', '2020-09-13T12:27:40Z', '2020-09-13T12:28:40Z', "
    "'20200913_12/b2', 'b2', '2000', 'Complete')],)" },
  { "blocks-by-range-none", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', '2021-01-01T00:00:00Z', '2021-01-01T02:00:00Z')", "(a(sssssss))", "([],)" },
  { "group-blocks-after-time", "GetRecordingGroupBlocksInformationAfterTime",
    "('grp', 'SD_DISK', '2020-09-13T12:37:00Z', uint32 20)", "(a(sssssssss))",
    "([('SD_DISK', 'g1', '20200913_12/g1', 'm1', '20200913/12/m1', '2020-09-13T12:36:40Z', "
    "'2020-09-13T12:37:40Z', '0', 'Complete'), ('SD_DISK', 'g2', '20200913_12/g2', 'm1', "
    "'20200913/12/m1', '2020-09-13T12:37:40Z', '2020-09-13T12:38:40Z', '0', 'Complete'), "
    "('SD_DISK', 'g3', '20200913_12/g3', 'm2', '20200913/12/m2', '2020-09-13T12:46:40Z', '', "
    "'0', 'Recording')],)" },
  { "utc-from-relative", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 30, 0, int64 90, 500000)", "(ss)",
    "('2020-09-13T12:37:10Z', '2020-09-13T12:38:10.500000Z')" },
  { "utc-from-relative-open-end", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', 'SD_DISK', int64 -1, -1, int64 0, 0)", "(ss)", "('', '2020-09-13T12:36:40Z')" },
  { "relative-from-utc", "GetRecordingGroupRelativeTimeFromUTC",
    "('grp', '', '2020-09-13T12:37:10Z', '2020-09-13T12:40:00Z')", "(xixi)", "(30, 0, 120, 0)" },
  { "relative-from-utc-open-end", "GetRecordingGroupRelativeTimeFromUTC",
    "('grp', '', '', '2020-09-13T12:37:10.250000Z')", "(xixi)", "(-1, -1, 30, 250000)" },
  { "estimated-size", "GetRecordingEstimatedSizeByRange",
    "('SD_DISK', 'rec', '2020-09-13T12:27:10Z', '2020-09-13T12:28:10Z')", "(x)", "(1500,)" },
};

void
test_reply_shape (Fixture *, gconstpointer data)
{
  // Points into the static shape_cases table, so there is nothing to free.
  const auto *c = static_cast<const ShapeCase *> (data);
  GError *error = nullptr;
  // The text is parsed as a format string in which % introduces a variable argument. None is
  // passed, so the args of a case must not contain a %.
  GVariant *reply = call_service (c->method, g_variant_new_parsed (c->args), &error);
  g_assert_no_error (error);
  g_assert_cmpstr (g_variant_get_type_string (reply), ==, c->type);
  GCharPtr printed (g_variant_print (reply, FALSE));
  g_assert_cmpstr (printed.get (), ==, c->printed);
  g_variant_unref (reply);
}

struct BadCase {
  const char *name;
  const char *method;
  const char *args;
  const char *error_name;
  // Matched as a substring, so a case can pin the argument's name, its quoted value or both, as in
  // "from 'yesterday'", without fixing the whole sentence.
  const char *names;  // what the message must name
};

constexpr const char *INVALID = "com.velk.Indexer.Db.Error.InvalidArgs";
constexpr const char *NOT_FOUND = "com.velk.Indexer.Db.Error.NotFound";

// The edges are deliberate. Microseconds stop at 999999, and only the exact pair -1, -1 means
// open, so -1, -2 is refused. 10 s 500000 to 10 s 499999 is reversed by one microsecond, so
// comparing the seconds alone would miss it. 9223372036854775807 s does not fit 64 bits once
// turned into microseconds, yet must still compare as later than 30 s instead of wrapping round.
// An empty time is an error for a block range, although it means an open end in
// GetRecordingGroupRelativeTimeFromUTC.
const BadCase bad_cases[] = {
  { "empty-recording-id", "GetRecordingInformation", "('', 'SD_DISK')", INVALID, "recording_id" },
  { "unknown-recording", "GetRecordingInformation", "('nobody', '')", NOT_FOUND, "'nobody'" },
  { "recording-on-unknown-volume", "GetRecordingInformation", "('rec', 'NOPE')", NOT_FOUND,
    "'NOPE'" },
  { "recording-on-other-volume", "GetRecordingInformation", "('usbrec', 'SD_DISK')", NOT_FOUND,
    "'usbrec'" },
  { "empty-group-id", "GetRecordingGroupInformation", "('', '')", INVALID, "group_id" },
  { "recording-is-no-group", "GetRecordingGroupInformation", "('rec', '')", NOT_FOUND, "'rec'" },
  { "remove-empty-id", "RemoveRecording", "('',)", INVALID, "recording_id" },
  { "remove-unknown", "RemoveRecording", "('nobody',)", NOT_FOUND, "'nobody'" },
  { "range-from-not-a-time", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', 'yesterday', '2020-09-13T12:28:40Z')", INVALID, "from 'yesterday'" },
  { "range-to-not-a-time", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', '2020-09-13T12:28:40Z', '')", INVALID, "to ''" },
  { "range-reversed", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', '2020-09-13T12:28:40Z', '2020-09-13T12:27:40Z')", INVALID, "before from" },
  { "range-before-epoch", "GetRecordingBlocksInformationByRange",
    "('rec', 'SD_DISK', '1960-01-01T00:00:00Z', '2020-09-13T12:27:40Z')", INVALID, "from '1960" },
  { "range-without-volume", "GetRecordingBlocksInformationByRange",
    "('rec', '', '2020-09-13T12:26:40Z', '2020-09-13T12:27:40Z')", INVALID, "storage_id" },
  { "range-unknown-volume", "GetRecordingBlocksInformationByRange",
    "('rec', 'NOPE', '2020-09-13T12:26:40Z', '2020-09-13T12:27:40Z')", NOT_FOUND, "'NOPE'" },
  { "range-unknown-recording", "GetRecordingBlocksInformationByRange",
    "('nobody', 'SD_DISK', '2020-09-13T12:26:40Z', '2020-09-13T12:27:40Z')", NOT_FOUND,
    "'nobody'" },
  { "after-not-a-time", "GetRecordingGroupBlocksInformationAfterTime",
    "('grp', 'SD_DISK', '12:00', uint32 20)", INVALID, "from '12:00'" },
  { "after-unknown-group", "GetRecordingGroupBlocksInformationAfterTime",
    "('nogroup', 'SD_DISK', '2020-09-13T12:26:40Z', uint32 20)", NOT_FOUND, "'nogroup'" },
  { "relative-negative", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 -5, 0, int64 10, 0)", INVALID, "from_seconds" },
  { "relative-microseconds-too-big", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 0, 1000000, int64 10, 0)", INVALID, "from_microseconds" },
  { "relative-to-broken", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 0, 0, int64 -1, -2)", INVALID, "to_seconds" },
  { "relative-reversed", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 90, 0, int64 30, 0)", INVALID, "before from_seconds" },
  { "relative-reversed-by-a-microsecond", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 10, 500000, int64 10, 499999)", INVALID, "before from_seconds" },
  { "relative-reversed-beyond-microseconds", "GetRecordingGroupUTCFromRelativeTime",
    "('grp', '', int64 9223372036854775807, 0, int64 30, 0)", INVALID, "before from_seconds" },
  { "relative-unknown-group", "GetRecordingGroupUTCFromRelativeTime",
    "('nogroup', '', int64 0, 0, int64 1, 0)", NOT_FOUND, "'nogroup'" },
  { "utc-not-a-time", "GetRecordingGroupRelativeTimeFromUTC", "('grp', '', 'soon', '')", INVALID,
    "from 'soon'" },
  { "utc-unknown-group", "GetRecordingGroupRelativeTimeFromUTC",
    "('nogroup', '', '2020-09-13T12:26:40Z', '')", NOT_FOUND, "'nogroup'" },
  { "size-not-a-time", "GetRecordingEstimatedSizeByRange",
    "('SD_DISK', 'rec', 'bad', '2020-09-13T12:28:10Z')", INVALID, "start 'bad'" },
  { "size-empty-recording", "GetRecordingEstimatedSizeByRange",
    "('SD_DISK', '', '2020-09-13T12:26:40Z', '2020-09-13T12:28:10Z')", INVALID, "recording_id" },
  { "size-without-volume", "GetRecordingEstimatedSizeByRange",
    "('', 'rec', '2020-09-13T12:26:40Z', '2020-09-13T12:28:10Z')", INVALID, "storage_id" },
  { "size-unknown-recording", "GetRecordingEstimatedSizeByRange",
    "('SD_DISK', 'nobody', '2020-09-13T12:26:40Z', '2020-09-13T12:28:10Z')", NOT_FOUND,
    "'nobody'" },
  { "wrong-signature", "GetRecordingInformation", "('rec',)",
    "org.freedesktop.DBus.Error.InvalidArgs", "(s)" },
  { "unknown-method", "GetEverything", "('rec',)", "org.freedesktop.DBus.Error.UnknownMethod",
    "GetEverything" },
};

void
test_bad_argument_gets_error (Fixture *, gconstpointer data)
{
  const auto *c = static_cast<const BadCase *> (data);
  GError *error = nullptr;
  GVariant *reply = call_service (c->method, g_variant_new_parsed (c->args), &error);
  g_assert_null (reply);
  g_assert_nonnull (error);
  // The D-Bus error name travels inside the GError and is compared whole, so an error of the right
  // wording but the wrong kind still fails.
  GCharPtr remote (g_dbus_error_get_remote_error (error));
  g_assert_cmpstr (remote.get (), ==, c->error_name);
  if (strstr (error->message, c->names) == nullptr)
    g_error ("'%s' does not name '%s'", error->message, c->names);
  // Also resets the pointer to null, which the second call needs before it can report an error of
  // its own.
  g_clear_error (&error);
  // And the service still answers.
  reply =
      call_service ("GetRecordingInformation", g_variant_new ("(ss)", "rec", "SD_DISK"), &error);
  g_assert_no_error (error);
  g_variant_unref (reply);
}

// No open volume knows @recording_id.
void
assert_recording_not_found (const char *recording_id)
{
  GError *error = nullptr;
  // The empty storage id asks for the recording on any volume, so a copy left on either one would
  // make this fail.
  GVariant *reply =
      call_service ("GetRecordingInformation", g_variant_new ("(ss)", recording_id, ""), &error);
  g_assert_null (reply);
  // Tells an error sent back by the service from one raised on this side, such as a timeout, which
  // would prove nothing about the recording.
  g_assert_true (g_dbus_error_is_remote_error (error));
  GCharPtr remote (g_dbus_error_get_remote_error (error));
  g_assert_cmpstr (remote.get (), ==, NOT_FOUND);
  g_error_free (error);
}

// Removes a recording that is still running and lies on the second volume. The call names no
// volume, so the service has to find the right one itself.
void
test_remove_recording_then_not_found (Fixture *, gconstpointer)
{
  GError *error = nullptr;
  GVariant *reply = call_service ("RemoveRecording", g_variant_new ("(s)", "usbrec"), &error);
  g_assert_no_error (error);
  // Success carries no values: the reply is an empty tuple.
  g_assert_cmpstr (g_variant_get_type_string (reply), ==, "()");
  g_variant_unref (reply);
  assert_recording_not_found ("usbrec");
}

// Writes on a migrated index keep its totals equal to its rows, which
// the half-of-rows guards of reconcile and retention count on: a removal
// through the service (its blocks go with it), a new block and a
// finished one.
void
test_migrated_writes_keep_totals (Fixture *fixture, gconstpointer)
{
  // SD_DISK starts with 3 recordings, 6 blocks and 6000 bytes. Removing m1 takes g1 and g2, both
  // of size 0, which leaves 2 recordings, 4 blocks and 6000 bytes. The new b4 makes that 5 blocks
  // and 10000 bytes, and finishing g3 adds 500 bytes but no block: 10500.
  std::shared_ptr<Store> sd = fixture->state->volumes.find ("SD_DISK");
  GError *error = nullptr;
  GVariant *reply = call_service ("RemoveRecording", g_variant_new ("(s)", "m1"), &error);
  g_assert_no_error (error);
  g_variant_unref (reply);
  // g3 is already in the index as a running block. Ingesting the same id again must update its row
  // and move the totals by the difference, not count it a second time.
  ingest (*sd, {},
          { block ("rec", "b4", T0 + 3 * MIN, T0 + 4 * MIN, 4000),
            block ("m2", "g3", T0 + 20 * MIN, T0 + 21 * MIN, 500) });
  // The stored totals and those counted from the rows are each held against the literal, so two
  // results that are equal but wrong do not pass.
  std::string kept = sql_text (sd->path (), KEPT_TOTALS);
  std::string counted = sql_text (sd->path (), COUNTED_TOTALS);
  g_assert_cmpstr (kept.c_str (), ==, "2,5,10500,0");
  g_assert_cmpstr (counted.c_str (), ==, "2,5,10500,0");
  // The same counts must come out of the maintenance interface, which reports them as numbers.
  Store::Maintenance m (*sd);
  gint64 recordings = 0, blocks = 0;
  g_assert_true (m.count_rows (&recordings, &blocks, &error));
  g_assert_no_error (error);
  g_assert_cmpint (recordings, ==, 2);
  g_assert_cmpint (blocks, ==, 5);
}

// An argument of any length comes back in the error quoted at most
// QUOTED_ARGUMENT_BYTES long, cut on a character boundary (the reply is
// a D-Bus string: valid UTF-8) and marked as cut.
struct LongCase {
  const char *name;
  const char *method;
  // A function instead of argument text as in the other tables, because the long string is made at
  // run time and goes into a different position in each case. The lambdas capture nothing, so they
  // convert to plain function pointers.
  GVariant *(*args) (const char *text);
  const char *error_name;
  const char *names;  // what the message says before the quote
};

// In each case the long argument must be the one refused. For the storage id the recording is one
// that exists. For range-from the empty end time would be refused too, so the case also relies on
// the start being checked first.
const LongCase long_cases[] = {
  { "recording-id", "GetRecordingInformation",
    [] (const char *t) { return g_variant_new ("(ss)", t, ""); }, NOT_FOUND, "recording '" },
  { "storage-id", "GetRecordingInformation",
    [] (const char *t) { return g_variant_new ("(ss)", "rec", t); }, NOT_FOUND, "storage_id '" },
  { "group-id", "GetRecordingGroupInformation",
    [] (const char *t) { return g_variant_new ("(ss)", t, ""); }, NOT_FOUND, "group '" },
  { "range-from", "GetRecordingBlocksInformationByRange",
    [] (const char *t) { return g_variant_new ("(ssss)", "rec", "SD_DISK", t, ""); }, INVALID,
    "from '" },
  { "removed-id", "RemoveRecording", [] (const char *t) { return g_variant_new ("(s)", t); },
    NOT_FOUND, "recording '" },
};

void
test_long_argument_cut (Fixture *, gconstpointer data)
{
  const auto *c = static_cast<const LongCase *> (data);
  // Two-byte characters, so the cut falls inside one unless it is careful.
  std::string text;
  // 512 * 1024 characters of two bytes make 1,048,576 bytes, the length that the message must
  // state.
  for (int i = 0; i < 512 * 1024; i++)
    text += "\xc3\xa9";
  GError *error = nullptr;
  GVariant *reply = call_service (c->method, c->args (text.c_str ()), &error);
  g_assert_null (reply);
  GCharPtr remote (g_dbus_error_get_remote_error (error));
  g_assert_cmpstr (remote.get (), ==, c->error_name);
  const char *message = error->message;
  g_assert_true (g_utf8_validate (message, -1, nullptr));
  // Bounds the whole message to a small multiple of the quote limit, so the megabyte cannot come
  // back in some other part of it.
  g_assert_cmpuint (strlen (message), <, 2 * indexer::QUOTED_ARGUMENT_BYTES + 200);
  if (strstr (message, c->names) == nullptr)
    g_error ("'%s' does not say '%s'", message, c->names);
  // substr counts bytes and the characters here are two bytes wide, so the expected quote ends on
  // a whole character when QUOTED_ARGUMENT_BYTES is even. The closing quote mark comes after the
  // cut mark.
  std::string quoted = std::string (c->names) + text.substr (0, indexer::QUOTED_ARGUMENT_BYTES)
                       + "...[cut, 1048576 bytes in all]'";
  if (strstr (message, quoted.c_str ()) == nullptr)
    g_error ("'%s' does not quote the argument's head, marked as cut", message);
  g_error_free (error);
}

// Any count of seconds >= 0 is a relative time, also one whose
// microseconds do not fit 64 bits: it lies past the end of the time line,
// whose end it answers (the running block of m2 makes that end now).
void
test_relative_beyond_microseconds_saturates (Fixture *, gconstpointer)
{
  // Taken before the call, so that the "now" the service answers must lie between this and the
  // clock after the reply. The checks below allow a second on either side.
  gint64 before = g_get_real_time ();
  GError *error = nullptr;
  // The start is an ordinary time, 30 s into m1, and must still be exact: only the end saturates.
  // The 64-bit constant is needed because a plain 30 would be passed as an int where the format
  // reads 64 bits.
  GVariant *reply = call_service (
      "GetRecordingGroupUTCFromRelativeTime",
      g_variant_new ("(ssxixi)", "grp", "", G_GINT64_CONSTANT (30), 0, G_MAXINT64, 999999), &error);
  g_assert_no_error (error);
  const char *from = nullptr;
  const char *to = nullptr;
  // &s borrows the strings from the reply, so it must not be released before both have been read.
  g_variant_get (reply, "(&s&s)", &from, &to);
  g_assert_cmpstr (from, ==, "2020-09-13T12:37:10Z");
  std::optional<gint64> end = iso8601_microseconds (to);
  g_assert_true (end.has_value ());
  g_assert_cmpint (*end, >=, before - SEC);
  g_assert_cmpint (*end, <=, g_get_real_time () + SEC);
  g_variant_unref (reply);
}

// RemoveRecording of a recording whose creation and blocks are still
// queued: they are committed first and removed with it, never written
// behind the reply.
void
test_remove_recording_while_creates_queued (Fixture *fixture, gconstpointer)
{
  State *f = fixture->state;
  std::shared_ptr<Store> sd = f->volumes.find ("SD_DISK");
  // The job holds its own reference to the store, so the store stays alive until the job runs.
  // Nothing is written here: the flush caused by the call below has to do that.
  f->volumes.queue ([sd] {
    ingest (*sd, { recording ("queued", "SD_DISK", T0 + 30 * MIN) },
            { block ("queued", "q1", T0 + 30 * MIN, T0 + 31 * MIN),
              block ("queued", "q2", T0 + 31 * MIN, std::nullopt) });
  });
  GError *error = nullptr;
  GVariant *reply = call_service ("RemoveRecording", g_variant_new ("(s)", "queued"), &error);
  g_assert_no_error (error);
  g_variant_unref (reply);
  std::vector<Block> left;
  // Asks the store directly, past the service. A known recording without blocks in the range gives
  // an empty list, so the not-found error shows that the recording itself is gone and not just its
  // blocks.
  g_assert_false (sd->blocks_by_range ("queued", T0, T0 + 60 * MIN, &left, &error));
  g_assert_true (g_error_matches (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND));
  g_clear_error (&error);
  // Nothing queued is left to bring it back.
  f->volumes.flush_pending ("");
  assert_recording_not_found ("queued");
}

// A block the daemon has received but not yet committed is in the reply.
void
test_pending_ingest_committed_before_reply (Fixture *fixture, gconstpointer)
{
  State *f = fixture->state;
  std::shared_ptr<Store> sd = f->volumes.find ("SD_DISK");
  // The late block starts at T0 + 150 s, which is 12:29:10, and is still running. It falls in the
  // requested range from 12:29:00 to 12:30:00, together with b3, which runs from 12:28:40 to
  // 12:29:40.
  f->volumes.queue ([sd] {
    Store::Batch batch (*sd);
    g_assert_true (batch.add_block (block ("rec", "late", T0 + 150 * SEC, std::nullopt), nullptr));
    g_assert_true (batch.commit (nullptr));
  });
  // Read before the call, as the service must flush exactly once for one request: neither skipping
  // the flush nor repeating it.
  guint before = f->volumes.flushes ();
  GError *error = nullptr;
  GVariant *reply = call_service (
      "GetRecordingBlocksInformationByRange",
      g_variant_new ("(ssss)", "rec", "SD_DISK", "2020-09-13T12:29:00Z", "2020-09-13T12:30:00Z"),
      &error);
  g_assert_no_error (error);
  g_assert_cmpuint (f->volumes.flushes (), ==, before + 1);
  GCharPtr printed (g_variant_print (reply, FALSE));
  // Only the two block ids are looked for. The full shape of this reply is covered by the
  // blocks-by-range case.
  g_assert_nonnull (strstr (printed.get (), "'late'"));
  g_assert_nonnull (strstr (printed.get (), "'b3'"));
  g_variant_unref (reply);
}

// Replies write times exactly as g_time_val_to_iso8601 does (which the
// library reads back), from 1970 to the last second GLib writes.
void
test_format_time_matches_glib ()
{
  // Covers both forms of output: whole seconds are written without a fraction, and any remainder
  // with six digits, so T0 + 500000 ends in ".500000Z".
  const gint64 times[] = { 0,
                           1,
                           999999,
                           SEC,
                           T0,
                           T0 + 500000,
                           T0 + 1,
                           T0 + 999999,
                           G_GINT64_CONSTANT (951782400) * SEC,           // 2000-02-29
                           G_GINT64_CONSTANT (253402300799) * SEC + 7 };  // 9999-12-31T23:59:59
  // The loop below adds a time every 7 days for 80000 days, about 219 years. Day 7 gives
  // 1970-01-08T00:00:07.000007Z, while a day divisible by 3 gets no fraction, such as day 21 with
  // 1970-01-22T00:00:21Z.
  std::vector<gint64> all (std::begin (times), std::end (times));
  // Every day boundary, leap day and month end over two centuries, at
  // odd times of day.
  for (gint64 day = 0; day < 80000; day += 7)
    all.push_back (day * 86400 * SEC + (day % 86400) * SEC + (day % 3 == 0 ? 0 : day));
  for (gint64 us : all) {
    // All the times are 0 or later, so division and remainder give a valid pair. The last ones lie
    // past 2038 and need a 64-bit glong.
    GTimeVal tv = { static_cast<glong> (us / SEC), static_cast<glong> (us % SEC) };
    GCharPtr expected (g_time_val_to_iso8601 (&tv));
    std::string found = indexer::format_time (us);
    g_assert_cmpstr (found.c_str (), ==, expected.get ());
    // Reading the text back must return the same microsecond, so nothing is lost on the way out or
    // in.
    std::optional<gint64> back = iso8601_microseconds (found.c_str ());
    g_assert_true (back.has_value ());
    g_assert_cmpint (*back, ==, us);
  }
  // A missing time is written as the empty string, which is how a running recording or block shows
  // its end in the replies.
  std::string none = indexer::format_time (std::nullopt);
  g_assert_cmpstr (none.c_str (), ==, "");
}

// Records written straight into serialised form are the bytes GLib's own
// serialiser makes, from an empty array up to one that needs 4-byte
// framing offsets.
void
test_string_records_match_glib ()
{
  // The counts step through the widths of framing offsets, which grow with the size of the array.
  // Three records of seven fields take 156 bytes and fit 1-byte offsets, 121 records pass 255
  // bytes and need 2, and 5000 pass 65535 and need 4. Zero gives an array with no bytes at all.
  for (guint count : { 0u, 1u, 3u, 121u, 5000u }) {
    for (const char *type : { "a(sssssss)", "a(sssssssss)" }) {
      // The letter a and the two brackets are not fields: "a(sssssss)" has 10 characters and 7
      // fields.
      gsize width = strlen (type) - 3;
      indexer::StringRecords records (type);
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE (type));
      for (guint i = 0; i < count; i++) {
        std::vector<std::string> fields;
        // The third field is empty in even records, and the other lengths change with i % 7, so a
        // mistake in an offset cannot hide behind equal sizes. The last character takes two bytes,
        // which catches a length counted in characters.
        for (gsize f = 0; f < width; f++)
          fields.push_back (f == 2 && i % 2 == 0 ? ""
                                                 : "f" + std::to_string (f) + "-"
                                                       + std::string (i % 7, 'x') + "\u00e9");
        // The new strings are floating references. The tuple takes them over and the builder takes
        // over the tuple, so none is released here.
        std::vector<GVariant *> children;
        for (const std::string &f : fields)
          children.push_back (g_variant_new_string (f.c_str ()));
        g_variant_builder_add_value (&builder, g_variant_new_tuple (children.data (), width));
        // A braced list has its length fixed when compiled, so each width needs a call of its own.
        // Both must pass the fields in the order in which the tuple above holds them.
        if (width == 7)
          records.add (
              { fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6] });
        else
          records.add ({ fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                         fields[6], fields[7], fields[8] });
      }
      // The builder returns a floating value; sinking it gives this test a reference to release
      // below.
      GVariant *expected = g_variant_ref_sink (g_variant_builder_end (&builder));
      GVariant *found = g_variant_ref_sink (records.end ());
      g_assert_cmpstr (g_variant_get_type_string (found), ==, type);
      // Compares the serialised bytes and not just the values, since the records are written by
      // hand in a format whose offsets must match GLib's exactly. The type is checked first,
      // because the bytes do not carry it.
      g_assert_cmpmem (g_variant_get_data (found), g_variant_get_size (found),
                       g_variant_get_data (expected), g_variant_get_size (expected));
      g_assert_true (g_variant_equal (found, expected));
      g_variant_unref (found);
      g_variant_unref (expected);
    }
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  // The loop variable must stay a reference: its address is stored as the test's data and used
  // only in g_test_run, when a copy made by the loop would be gone. The path may be a temporary,
  // as it is needed only during the call.
  for (const ShapeCase &c : shape_cases)
    g_test_add ((std::string ("/service/reply/") + c.name).c_str (), Fixture, &c, fixture_setup,
                test_reply_shape, fixture_teardown);
  for (const BadCase &c : bad_cases)
    g_test_add ((std::string ("/service/bad-argument/") + c.name).c_str (), Fixture, &c,
                fixture_setup, test_bad_argument_gets_error, fixture_teardown);
  // The same tables run again on an index migrated from version 4, with the same expected text, so
  // a new entry in them is tested there without further work.
  for (const ShapeCase &c : shape_cases)
    g_test_add ((std::string ("/service/migrated/reply/") + c.name).c_str (), Fixture, &c,
                fixture_setup_migrated, test_reply_shape, fixture_teardown);
  for (const BadCase &c : bad_cases)
    g_test_add ((std::string ("/service/migrated/bad-argument/") + c.name).c_str (), Fixture, &c,
                fixture_setup_migrated, test_bad_argument_gets_error, fixture_teardown);
  g_test_add ("/service/migrated/writes-keep-totals", Fixture, nullptr, fixture_setup_migrated,
              test_migrated_writes_keep_totals, fixture_teardown);
  // For version 5 only the replies and the totals are repeated, not the bad arguments.
  for (const ShapeCase &c : shape_cases)
    g_test_add ((std::string ("/service/migrated-from-5/reply/") + c.name).c_str (), Fixture, &c,
                fixture_setup_migrated_from_5, test_reply_shape, fixture_teardown);
  g_test_add ("/service/migrated-from-5/writes-keep-totals", Fixture, nullptr,
              fixture_setup_migrated_from_5, test_migrated_writes_keep_totals, fixture_teardown);
  for (const LongCase &c : long_cases)
    g_test_add ((std::string ("/service/long-argument-cut/") + c.name).c_str (), Fixture, &c,
                fixture_setup, test_long_argument_cut, fixture_teardown);
  g_test_add ("/service/relative/beyond-microseconds-saturates", Fixture, nullptr, fixture_setup,
              test_relative_beyond_microseconds_saturates, fixture_teardown);
  g_test_add ("/service/remove-recording/then-not-found", Fixture, nullptr, fixture_setup,
              test_remove_recording_then_not_found, fixture_teardown);
  g_test_add ("/service/remove-recording/while-creates-queued", Fixture, nullptr, fixture_setup,
              test_remove_recording_while_creates_queued, fixture_teardown);
  g_test_add ("/service/ingest/pending-committed-before-reply", Fixture, nullptr, fixture_setup,
              test_pending_ingest_committed_before_reply, fixture_teardown);
  // These two call plain functions and need neither volumes nor a service, so they are added
  // without a fixture.
  g_test_add_func ("/service/format-time/matches-glib", test_format_time_matches_glib);
  g_test_add_func ("/service/records/serialised-like-glib", test_string_records_match_glib);
  // Nothing has run up to this point: the calls above only register the tests. The result becomes
  // the exit status, which is 0 when none failed.
  return g_test_run ();
}
