// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer's methods as the library sends them, and the converters of
// their replies.
#include <gio/gio.h>
#include <glib.h>

#include <functional>

#include "dbus/gdbus_msg_private.h"
#include "dbus_indexer.h"
#include "indexer_double.h"
#include "metafile.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "util/or_text.h"

namespace {

IndexerDouble *indexer;

const GTimeVal T10 = { 10, 0 };
const GTimeVal T20_5 = { 20, 500000 };
const GTimeVal INVALID = { -1, -1 };

void
setup ()
{
  // The tests assert call totals, such as 0 after refused requests, so calls left from an earlier
  // test must be gone first.
  indexer_double_reset (indexer);
  gdbus_holder_initialize ();
}

void
teardown ()
{
  gdbus_holder_deinitialize ();
}

// Replies scripted for every method, so a request shows up as one call.
void
script_all_methods ()
{
  for (const char *method :
       { "GetRecordingBlocksInformationByRange", "GetRecordingGroupBlocksInformationAfterTime",
         "GetRecordingGroupInformation", "GetRecordingGroupUTCFromRelativeTime",
         "GetRecordingGroupRelativeTimeFromUTC" })
    indexer_double_reply (indexer, method, g_variant_new ("(s)", "ok"));
}

struct RequestCase {
  const char *name;
  std::function<GdbusMsgResp *()> send;
  const char *method;
  const char *signature;
  const char *args;  // as g_variant_print() without types
};

const RequestCase request_cases[] = {
  { "blocks by range",
    [] { return dbus_get_recording_blocks_information_by_range ("rec", "disk", "F", "T"); },
    "GetRecordingBlocksInformationByRange", "(ssss)", "('rec', 'disk', 'F', 'T')" },
  { "group blocks after time",
    [] { return dbus_get_recording_group_blocks_information_after_time ("grp", "disk", "F"); },
    "GetRecordingGroupBlocksInformationAfterTime", "(sssu)", "('grp', 'disk', 'F', 20)" },
  { "group information", [] { return dbus_get_recording_group_information ("grp", "disk"); },
    "GetRecordingGroupInformation", "(ss)", "('grp', 'disk')" },
  { "group information without storage",
    [] { return dbus_get_recording_group_information ("grp", nullptr); },
    "GetRecordingGroupInformation", "(ss)", "('grp', '')" },
  { "relative to utc",
    [] { return dbus_recording_group_convert_relative_to_utc ("grp", "disk", T10, T20_5); },
    "GetRecordingGroupUTCFromRelativeTime", "(ssxixi)", "('grp', 'disk', 10, 0, 20, 500000)" },
  { "relative to utc, open end, no storage",
    [] { return dbus_recording_group_convert_relative_to_utc ("grp", nullptr, T20_5, INVALID); },
    "GetRecordingGroupUTCFromRelativeTime", "(ssxixi)", "('grp', '', 20, 500000, -1, -1)" },
  { "utc to relative",
    [] { return dbus_recording_group_convert_utc_to_relative ("grp", "disk", T10, T20_5); },
    "GetRecordingGroupRelativeTimeFromUTC", "(ssss)",
    "('grp', 'disk', '1970-01-01T00:00:10Z', '1970-01-01T00:00:20.500000Z')" },
  { "utc to relative, open ends",
    [] { return dbus_recording_group_convert_utc_to_relative ("grp", nullptr, T10, INVALID); },
    "GetRecordingGroupRelativeTimeFromUTC", "(ssss)", "('grp', '', '1970-01-01T00:00:10Z', '')" },
  { "utc to relative, open start",
    [] {
      return dbus_recording_group_convert_utc_to_relative ("grp", "disk", { 5, -1 }, T10);
    },
    "GetRecordingGroupRelativeTimeFromUTC", "(ssss)",
    "('grp', 'disk', '', '1970-01-01T00:00:10Z')" },
  // Valid times without text are open ends too (GLib would give a
  // five-digit year for the first, NULL for the second).
  { "utc to relative, ends without text",
    [] {
      return dbus_recording_group_convert_utc_to_relative (
          "grp", "disk", { G_GINT64_CONSTANT (253402300800), 0 }, { G_MAXLONG / 2, 0 });
    },
    "GetRecordingGroupRelativeTimeFromUTC", "(ssss)", "('grp', 'disk', '', '')" },
};

// The double is set up once for the whole table, so its counts grow from case to case and each
// case is measured against the count before it.
void
test_requests_send_method_signature_and_arguments ()
{
  setup ();
  script_all_methods ();
  for (const RequestCase &c : request_cases) {
    g_test_message ("case: %s", c.name);
    // Also the index of the call about to be made, as the double numbers a method's calls from 0.
    // For the fourth "utc to relative" case it is 3: the count must become 4 and the arguments are
    // read at index 3.
    guint before = indexer_double_call_count (indexer, c.method);
    GdbusMsgResp *resp = c.send ();
    g_assert_false (gdbus_msg_send_failed (resp));
    g_assert_cmpstr (gdbus_msg_get_string (resp, 0), ==, "ok");
    gdbus_msg_resp_free (resp);

    g_assert_cmpuint (indexer_double_call_count (indexer, c.method), ==, before + 1);
    g_autoptr (GVariant) args = indexer_double_call_args (indexer, c.method, before);
    // The signature is compared apart from the values because the print below leaves types out: 20
    // as int32 and 20 as uint32 would look the same there.
    g_assert_cmpstr (g_variant_get_type_string (args), ==, c.signature);
    g_autofree gchar *printed = g_variant_print (args, FALSE);
    g_assert_cmpstr (printed, ==, c.args);
  }
  // A NULL method counts calls to all methods. The checks in the loop look at one method at a time
  // and would miss an extra call to another one; this total would not.
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, G_N_ELEMENTS (request_cases));
  teardown ();
}

// A request that must be refused before it reaches the bus.
struct UnsentCase {
  const char *name;
  std::function<GdbusMsgResp *()> send;
};

const UnsentCase unsent_cases[] = {
  { "range without recording id",
    [] { return dbus_get_recording_blocks_information_by_range (nullptr, "disk", "F", "T"); } },
  { "range without storage id",
    [] { return dbus_get_recording_blocks_information_by_range ("rec", nullptr, "F", "T"); } },
  { "range without from",
    [] { return dbus_get_recording_blocks_information_by_range ("rec", "disk", nullptr, "T"); } },
  { "range without to",
    [] { return dbus_get_recording_blocks_information_by_range ("rec", "disk", "F", nullptr); } },
  { "group blocks without group id",
    [] { return dbus_get_recording_group_blocks_information_after_time (nullptr, "d", "F"); } },
  { "group blocks without storage id",
    [] { return dbus_get_recording_group_blocks_information_after_time ("g", nullptr, "F"); } },
  { "group blocks without from",
    [] { return dbus_get_recording_group_blocks_information_after_time ("g", "d", nullptr); } },
  { "group information without group id",
    [] { return dbus_get_recording_group_information (nullptr, "d"); } },
  { "relative to utc without group id",
    [] { return dbus_recording_group_convert_relative_to_utc (nullptr, "d", T10, T10); } },
  { "utc to relative without group id",
    [] { return dbus_recording_group_convert_utc_to_relative (nullptr, "d", T10, T10); } },
};

void
test_request_missing_text_sends_nothing ()
{
  setup ();
  // With replies in place, a request that slipped through would succeed and be counted, and could
  // not pass for a refusal merely because the double had no answer.
  script_all_methods ();
  for (const UnsentCase &c : unsent_cases) {
    g_test_message ("case: %s", c.name);
    GdbusMsgResp *resp = c.send ();
    // A refusal still gives a response object, with an error text and no parameters. Callers can
    // handle it like a failed send, and have to free it too.
    g_assert_true (gdbus_msg_send_failed (resp));
    g_assert_nonnull (gdbus_msg_error (resp));
    g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, 0);
    gdbus_msg_resp_free (resp);
  }
  g_assert_cmpuint (indexer_double_call_count (indexer, nullptr), ==, 0);
  // Nothing was even prepared for sending.
  g_assert_null (gdbus_msg_peek_connection ());
  teardown ();
}

void
test_request_reports_indexer_error ()
{
  setup ();
  indexer_double_reply_error (indexer, "GetRecordingGroupInformation", "group unknown");
  GdbusMsgResp *resp = dbus_get_recording_group_information ("grp", "disk");
  g_assert_true (gdbus_msg_send_failed (resp));
  // Searched for as a part of the text, because GDBus puts the name of the remote error in front
  // of the message.
  g_assert_nonnull (g_strstr_len (gdbus_msg_error (resp), -1, "group unknown"));
  gdbus_msg_resp_free (resp);
  teardown ();
}

// A reply as if the indexer had sent it: the record's texts in order.
// NULL stands for a parameter of another type than text.
GdbusMsgResp *
reply_of (std::initializer_list<const char *> texts)
{
  // The general tuple type accepts any number and mix of members, which lets the tests build
  // records that are cut short or hold a number where text belongs.
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_TUPLE);
  for (const char *text : texts)
    g_variant_builder_add_value (&builder, text != nullptr ? g_variant_new_string (text)
                                                           : g_variant_new_int32 (7));
  return gdbus_msg_resp_new_from_value (nullptr, g_variant_builder_end (&builder));
}

// As seconds since 1970, START is 1451644200 and STOP 1451646000, half an hour later, plus 250000
// microseconds.
constexpr const char *START = "2016-01-01T10:30:00Z";
constexpr const char *STOP = "2016-01-01T11:00:00.250000Z";

GdbusMsgResp *
recording_record (const char *storage, const char *start, const char *stop, const char *path,
                  const char *trigger_type = "type", const char *trigger_name = "name")
{
  return reply_of ({ storage, start, stop, path, "rec1", trigger_type, "six", trigger_name, "eight",
                     "trigger" });
}

void
test_recording_record_becomes_entry ()
{
  GdbusMsgResp *resp = recording_record ("disk", START, STOP, "2016/rec1");
  RecordingEntry *entry = dbus_to_recording_entry (resp);
  gdbus_msg_resp_free (resp);
  g_assert_nonnull (entry);

  g_assert_cmpstr (entry->recording_id, ==, "rec1");
  g_assert_cmpstr (entry->storage_id, ==, "disk");
  g_assert_cmpstr (recording_entry_get_base_path (entry), ==, "2016/rec1");
  GTimeVal start, stop;
  g_assert_true (recording_entry_get_start_stop_times (entry, &start, &stop));
  g_assert_cmpint (start.tv_sec, ==, 1451644200);
  g_assert_cmpint (start.tv_usec, ==, 0);
  g_assert_cmpint (stop.tv_sec, ==, 1451646000);
  g_assert_cmpint (stop.tv_usec, ==, 250000);
  g_assert_cmpstr (entry->trigger_name, ==, "name");
  g_assert_cmpstr (entry->trigger_trigger, ==, "trigger");
  g_assert_cmpstr (entry->trigger_type, ==, "type");
  g_object_unref (entry);
}

struct PathCase {
  const char *path;  // NULL: not a text
  bool warns;
};

const PathCase derived_path_cases[] = {
  { "", false },    { nullptr, false }, { "../x", true }, { "/abs", true },
  { "a//b", true }, { "a/./b", true },  { "a/..", true },
};

void
test_recording_path_unusable_gives_derived_base_path ()
{
  GTimeVal start;
  g_assert_true (g_time_val_from_iso8601 (START, &start));
  g_autofree gchar *derived = create_recording_base_path ("rec1", start);
  g_assert_nonnull (derived);

  for (const PathCase &c : derived_path_cases) {
    g_test_message ("path: %s", or_text (c.path, "(not a text)"));
    g_autofree gchar *warning = g_strdup_printf (
        "Recording id: rec1 - Unsafe recording path (%s) from indexer, path derived.",
        c.warns ? c.path : "");
    if (c.warns)
      g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, warning);
    GdbusMsgResp *resp = recording_record ("disk", START, "", c.path);
    RecordingEntry *entry = dbus_to_recording_entry (resp);
    gdbus_msg_resp_free (resp);
    g_test_assert_expected_messages ();
    g_assert_nonnull (entry);
    g_assert_cmpstr (entry->base_path, ==, derived);
    g_object_unref (entry);
  }
}

void
test_bad_start_time_gives_no_entry ()
{
  for (const char *start : { "", "yesterday" }) {
    g_autofree gchar *expected =
        g_strdup_printf ("Recording id: rec1 - Wrong start time (%s) from indexer.", start);
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, expected);
    GdbusMsgResp *resp = recording_record ("disk", start, STOP, "");
    g_assert_null (dbus_to_recording_entry (resp));
    gdbus_msg_resp_free (resp);
    g_test_assert_expected_messages ();
  }
  // A start time of the wrong type reads as absent.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Recording id: rec1 - Wrong start time () from indexer.");
  GdbusMsgResp *resp = recording_record ("disk", nullptr, STOP, "");
  g_assert_null (dbus_to_recording_entry (resp));
  gdbus_msg_resp_free (resp);
  g_test_assert_expected_messages ();
}

void
test_wrong_types_read_as_absent ()
{
  // No storage id: no entry, and no precondition warning either.
  GdbusMsgResp *resp = recording_record (nullptr, START, STOP, "");
  g_assert_null (dbus_to_recording_entry (resp));
  gdbus_msg_resp_free (resp);

  resp = recording_record ("disk", START, nullptr, "", nullptr, nullptr);
  RecordingEntry *entry = dbus_to_recording_entry (resp);
  gdbus_msg_resp_free (resp);
  g_assert_nonnull (entry);
  g_assert_false (rec_indexer_valid_time (entry->stop_time));
  g_assert_null (entry->trigger_type);
  g_assert_null (entry->trigger_name);
  g_assert_cmpstr (entry->trigger_trigger, ==, "trigger");
  g_object_unref (entry);

  // A short record: what is missing is absent.
  resp = reply_of ({ "disk", START, "", "", "rec1" });
  entry = dbus_to_recording_entry (resp);
  gdbus_msg_resp_free (resp);
  g_assert_nonnull (entry);
  g_assert_false (rec_indexer_valid_time (entry->stop_time));
  g_assert_null (entry->trigger_trigger);
  g_object_unref (entry);
}

// An entry without blocks that starts at midnight, 1451606400, the base of the block times below.
// The caller owns the reference.
RecordingEntry *
recording_entry ()
{
  GTimeVal start;
  g_assert_true (g_time_val_from_iso8601 ("2016-01-01T00:00:00Z", &start));
  return recording_entry_new ("rec1", "disk", &start);
}

guint
block_count (RecordingEntry *entry)
{
  g_assert_cmpuint (g_hash_table_size (entry->block_table), ==,
                    g_queue_get_length (&entry->blocks));
  return g_hash_table_size (entry->block_table);
}

// The block stays the entry's own: do not free it, and do not use it after the entry's last unref.
// NULL means the id is not held.
RecordingBlockEntry *
block_of (RecordingEntry *entry, const char *block_id)
{
  return static_cast<RecordingBlockEntry *> (g_hash_table_lookup (entry->block_table, block_id));
}

void
convert_blocks (RecordingEntry *entry, GdbusMsgResp *resp)
{
  // The converter changes the entry's block containers and expects its caller to hold the lock. A
  // GMutex is not recursive, so a converter that locked it again would hang here.
  g_mutex_lock (entry->lock);
  dbus_to_recording_block_list (entry, resp);
  g_mutex_unlock (entry->lock);
  // The helper takes over the response, so callers can pass a temporary. It is gone before they
  // check the blocks, which therefore need their own copies of its texts.
  gdbus_msg_resp_free (resp);
}

void
convert_group_blocks (RecordingEntry *entry, GdbusMsgResp *resp)
{
  // Same locking and ownership as convert_blocks(), for the group layout of nine fields per record
  // instead of seven.
  g_mutex_lock (entry->lock);
  dbus_to_recording_group_block_list (entry, resp);
  g_mutex_unlock (entry->lock);
  gdbus_msg_resp_free (resp);
}

void
test_block_records_become_blocks ()
{
  RecordingEntry *entry = recording_entry ();
  // Two records and the start of a third that is cut off.
  convert_blocks (entry, reply_of ({ "disk", "2016-01-01T00:00:00Z", "2016-01-01T00:10:00Z",
                                     "20160101_00/b1", "b1", "x", "x", "other",
                                     "2016-01-01T00:10:00Z", "", "20160101_00/b2", "b2", "x", "x",
                                     "disk", "2016-01-01T00:20:00Z", "", "20160101_00/b3", "b3" }));
  g_assert_cmpuint (block_count (entry), ==, 2);
  RecordingBlockEntry *b1 = block_of (entry, "b1");
  RecordingBlockEntry *b2 = block_of (entry, "b2");
  g_assert_nonnull (b1);
  g_assert_nonnull (b2);
  g_assert_cmpint (b1->start_time.tv_sec, ==, 1451606400);
  g_assert_cmpint (b1->stop_time.tv_sec, ==, 1451607000);
  g_assert_cmpint (b2->start_time.tv_sec, ==, 1451607000);
  g_assert_false (rec_indexer_valid_time (b2->stop_time));
  g_assert_cmpstr (b2->storage_id, ==, "other");
  g_assert_null (block_of (entry, "b3"));

  // A block id already held adds nothing and changes nothing.
  convert_blocks (
      entry, reply_of ({ "disk", "2016-01-01T05:00:00Z", "", "20160101_05/b1", "b1", "x", "x" }));
  g_assert_cmpuint (block_count (entry), ==, 2);
  g_assert_cmpint (block_of (entry, "b1")->start_time.tv_sec, ==, 1451606400);

  // A bad start time is logged and the block kept without one.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Block id: b4 - Wrong start time (noon) from indexer.");
  convert_blocks (entry, reply_of ({ "disk", "noon", "", "20160101_00/b4", "b4", "x", "x" }));
  g_test_assert_expected_messages ();
  g_assert_nonnull (block_of (entry, "b4"));
  g_assert_false (rec_indexer_valid_time (block_of (entry, "b4")->start_time));

  // A record with a field of the wrong type is not read.
  convert_blocks (entry,
                  reply_of ({ "disk", "2016-01-01T00:30:00Z", "", "20160101_00/b5", nullptr, "x",
                              "x", "disk", nullptr, "", "20160101_00/b6", "b6", "x", "x" }));
  g_assert_cmpuint (block_count (entry), ==, 3);
  g_object_unref (entry);
}

// A group block record of 9: storage, block id, block path, member id,
// member path, start, stop and two not read.
void
add_group_record (GVariantBuilder *builder, const char *block_id, const char *member,
                  const char *start)
{
  g_autofree gchar *block_path = g_strdup_printf ("20160101_00/%s", block_id);
  g_autofree gchar *member_path = g_strdup_printf ("20160101/00/%s", member);
  for (const char *text : { "disk", block_id, (const char *) block_path, member,
                            (const char *) member_path, start, "", "x", "x" })
    g_variant_builder_add (builder, "s", text);
}

// Two whole records followed by extra loose texts. With extra below 9 these can never make up a
// third record.
GdbusMsgResp *
group_reply (guint extra)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_TUPLE);
  add_group_record (&builder, "g1", "m1", "2016-01-01T00:00:00Z");
  add_group_record (&builder, "g2", "m2", "2016-01-01T00:10:00Z");
  for (guint i = 0; i < extra; i++)
    g_variant_builder_add (&builder, "s", "left over");
  return gdbus_msg_resp_new_from_value (nullptr, g_variant_builder_end (&builder));
}

void
test_group_block_records_become_member_blocks ()
{
  for (guint extra : { 0u, 2u }) {
    RecordingEntry *entry = recording_entry ();
    recording_entry_add_to_recording_group (entry, "grp");
    GdbusMsgResp *resp = group_reply (extra);
    g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, 18 + extra);
    convert_group_blocks (entry, resp);
    g_assert_cmpuint (block_count (entry), ==, 2);
    RecordingBlockEntry *g2 = block_of (entry, "g2");
    g_assert_nonnull (g2);
    g_assert_cmpstr (g2->recording_id, ==, "m2");
    g_assert_cmpstr (g2->recording_path, ==, "20160101/00/m2");
    g_assert_cmpint (g2->start_time.tv_sec, ==, 1451607000);
    g_object_unref (entry);
  }
}

struct UtcCase {
  const char *reply;  // GVariant text
  gboolean result;
  glong from_sec, to_sec;
};

const UtcCase utc_cases[] = {
  { "('1970-01-01T00:00:10Z', '1970-01-01T00:00:20Z')", TRUE, 10, 20 },
  { "('1970-01-01T00:00:10Z', '')", TRUE, 10, -1 },
  { "('', int64 20)", TRUE, -1, -1 },
  { "('1970-01-01T00:00:10Z', '1970-01-01T00:00:20Z', '')", FALSE, 0, 0 },
  { "('1970-01-01T00:00:10Z',)", FALSE, 0, 0 },
};

void
test_utc_time_reply_shapes ()
{
  for (const UtcCase &c : utc_cases) {
    g_test_message ("reply: %s", c.reply);
    GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (
        nullptr, g_variant_parse (nullptr, c.reply, nullptr, nullptr, nullptr));
    GTimeVal from = { 0, 0 }, to = { 0, 0 };
    g_assert_cmpint (dbus_to_utc_time (resp, &from, &to), ==, c.result);
    g_assert_cmpint (from.tv_sec, ==, c.from_sec);
    g_assert_cmpint (to.tv_sec, ==, c.to_sec);
    if (c.to_sec == -1)
      g_assert_cmpint (to.tv_usec, ==, -1);
    gdbus_msg_resp_free (resp);
  }
}

struct RelativeCase {
  const char *reply;
  gboolean result;
};

const RelativeCase relative_cases[] = {
  { "(int64 5, 250000, int64 -1, -1)", TRUE },      { "(int64 5, 250000, int64 7)", FALSE },
  { "(int64 5, 250000, int64 7, 0, 1)", FALSE },    { "(5, 250000, int64 7, 0)", FALSE },
  { "(int64 5, int64 250000, int64 7, 0)", FALSE }, { "('5', 250000, int64 7, 0)", FALSE },
};

void
test_relative_time_reply_shapes ()
{
  for (const RelativeCase &c : relative_cases) {
    g_test_message ("reply: %s", c.reply);
    GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (
        nullptr, g_variant_parse (nullptr, c.reply, nullptr, nullptr, nullptr));
    GTimeVal from = { 0, 0 }, to = { 0, 0 };
    g_assert_cmpint (dbus_to_relative_time (resp, &from, &to), ==, c.result);
    if (c.result) {
      g_assert_cmpint (from.tv_sec, ==, 5);
      g_assert_cmpint (from.tv_usec, ==, 250000);
      g_assert_cmpint (to.tv_sec, ==, -1);
      g_assert_cmpint (to.tv_usec, ==, -1);
    } else {
      g_assert_cmpint (from.tv_sec, ==, 0);
    }
    gdbus_msg_resp_free (resp);
  }
}

void
test_size_reply ()
{
  struct {
    const char *reply;
    gboolean result;
  } cases[] = { { "(int64 123456789012,)", TRUE }, { "(123,)", FALSE }, { "@() ()", FALSE } };
  for (auto &c : cases) {
    GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (
        nullptr, g_variant_parse (nullptr, c.reply, nullptr, nullptr, nullptr));
    gint64 size = -5;
    g_assert_cmpint (dbus_to_int64 (resp, &size), ==, c.result);
    g_assert_cmpint (size, ==, c.result ? 123456789012 : -5);
    gdbus_msg_resp_free (resp);
  }
}

// The whole road once over the bus: a group's blocks asked for and read.
void
test_group_blocks_over_the_bus ()
{
  setup ();
  // Used as a source of texts: its flat list of 18 is regrouped below into an array of two
  // records, the form in which this reply crosses the bus.
  GdbusMsgResp *scripted = group_reply (0);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssssss)"));
  for (guint r = 0; r < 2; r++) {
    GVariantBuilder record;
    g_variant_builder_init (&record, G_VARIANT_TYPE ("(sssssssss)"));
    // Field f of record r sits at r * 9 + f in the flat list; the second block's id, r = 1 and f =
    // 1, is number 10, "g2".
    for (guint f = 0; f < 9; f++)
      g_variant_builder_add (&record, "s", gdbus_msg_get_string (scripted, r * 9 + f));
    g_variant_builder_add_value (&builder, g_variant_builder_end (&record));
  }
  // Safe to free at this point because building a string variant copies the text.
  gdbus_msg_resp_free (scripted);
  indexer_double_reply (indexer, "GetRecordingGroupBlocksInformationAfterTime",
                        g_variant_new ("(a(sssssssss))", &builder));

  RecordingEntry *entry = recording_entry ();
  recording_entry_add_to_recording_group (entry, "grp");
  GdbusMsgResp *resp =
      dbus_get_recording_group_blocks_information_after_time ("grp", "disk", START);
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, 18);
  convert_group_blocks (entry, resp);
  // Both blocks start before the requested 10:30 and are still kept: the double answers as
  // scripted, and the converter does not filter by time.
  g_assert_cmpuint (block_count (entry), ==, 2);
  g_object_unref (entry);
  teardown ();
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  // Has to run before g_test_run(), since setup() and the tests use the double without checking
  // that it exists.
  indexer = indexer_double_start ();

  g_test_add_func ("/indexer/requests/method-signature-and-arguments",
                   test_requests_send_method_signature_and_arguments);
  g_test_add_func ("/indexer/requests/missing-text-sends-nothing",
                   test_request_missing_text_sends_nothing);
  g_test_add_func ("/indexer/requests/reports-indexer-error", test_request_reports_indexer_error);
  g_test_add_func ("/indexer/recording/record-becomes-entry", test_recording_record_becomes_entry);
  g_test_add_func ("/indexer/recording/unusable-path-gives-derived-base-path",
                   test_recording_path_unusable_gives_derived_base_path);
  g_test_add_func ("/indexer/recording/bad-start-time-gives-no-entry",
                   test_bad_start_time_gives_no_entry);
  g_test_add_func ("/indexer/recording/wrong-types-read-as-absent",
                   test_wrong_types_read_as_absent);
  g_test_add_func ("/indexer/blocks/records-become-blocks", test_block_records_become_blocks);
  g_test_add_func ("/indexer/blocks/group-records-become-member-blocks",
                   test_group_block_records_become_member_blocks);
  g_test_add_func ("/indexer/blocks/group-blocks-over-the-bus", test_group_blocks_over_the_bus);
  g_test_add_func ("/indexer/times/utc-reply-shapes", test_utc_time_reply_shapes);
  g_test_add_func ("/indexer/times/relative-reply-shapes", test_relative_time_reply_shapes);
  g_test_add_func ("/indexer/size/reply", test_size_reply);

  // The result is kept so that the double can be stopped before main() returns.
  int rc = g_test_run ();
  indexer_double_stop (indexer);
  return rc;
}
