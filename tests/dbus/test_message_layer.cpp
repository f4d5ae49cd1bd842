// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared messages, the holder and the flattened replies.
#include <gio/gio.h>
#include <glib.h>

#include "dbus/gdbus_msg_private.h"
#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "indexer_double.h"
#include "log_capture.h"

#include <vector>

namespace {

// Set once in main before the tests run, and shared by the tests that script a reply. It stays
// null in the child process of a fatal case, where main does not start the double. Tests that
// script it reset it first, so what an earlier test scripted or called does not leak into them.
IndexerDouble *indexer;

// Fixes the bus name, path and interface, so a test varies just the method and the signature. Each
// call takes one use of a message, which the caller gives back with gdbus_msg_destroy.
GdbusMsg *
indexer_msg (const char *method, const char *signature)
{
  return gdbus_msg_new (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE, method,
                        signature);
}

// Follows the use count of one shared message through 1, 2, 1 and then to its end, with a second
// method as the counterexample.
void
test_same_names_share_one_message ()
{
  GdbusMsg *first = indexer_msg ("RemoveRecording", "(s)");
  GdbusMsg *second = indexer_msg ("RemoveRecording", "(ss)");
  g_assert_true (first == second);
  g_assert_cmpuint (gdbus_msg_use_count (first), ==, 2);
  // The signature is not part of the key: the first one stays.
  g_assert_cmpstr (gdbus_msg_signature (first), ==, "(s)");

  // The signature is the same "(ss)" as in the second request, so the different pointer can come
  // only from the method name.
  GdbusMsg *other = indexer_msg ("GetRecordingInformation", "(ss)");
  g_assert_true (other != first);
  g_assert_cmpuint (gdbus_msg_use_count (other), ==, 1);

  // Both names point to one object, so giving back second leaves first valid with one use. The
  // count may be read here because that use is still held.
  gdbus_msg_destroy (second);
  g_assert_cmpuint (gdbus_msg_use_count (first), ==, 1);
  gdbus_msg_destroy (first);
  gdbus_msg_destroy (other);
  // A null message is accepted and changes nothing. With the three uses given back, no connection
  // may be left.
  gdbus_msg_destroy (nullptr);
  g_assert_null (gdbus_msg_peek_connection ());
}

// Ties the connection's life to the messages: the first message opens it, the last one closes it,
// and a later message opens a new one.
void
test_last_message_closes_connection ()
{
  // The counts below hold only if earlier tests gave back their messages. One left over would keep
  // the old connection, and no new one would be counted.
  g_assert_null (gdbus_msg_peek_connection ());
  // This number counts connections opened so far, not those open now: it does not fall on closing.
  // It is therefore a baseline, and the test expects +1 after the first message and +2 after the
  // reopening.
  guint connections = gdbus_msg_connection_count ();

  GdbusMsg *a = indexer_msg ("RemoveRecording", "(s)");
  GdbusMsg *b = indexer_msg ("GetRecordingInformation", "(ss)");
  GDBusConnection *first = gdbus_msg_peek_connection ();
  g_assert_nonnull (first);
  g_assert_cmpuint (gdbus_msg_connection_count (), ==, connections + 1);
  // A weak pointer does not keep the connection alive. GObject sets watch to null when the
  // connection goes away, which is how the test sees that nobody holds it any more.
  gpointer watch = first;
  g_object_add_weak_pointer (G_OBJECT (first), &watch);

  // One of two messages goes: b still uses the connection, so the very same one must stay in
  // place.
  gdbus_msg_destroy (a);
  g_assert_true (gdbus_msg_peek_connection () == first);
  gdbus_msg_destroy (b);
  g_assert_null (gdbus_msg_peek_connection ());
  // Nobody else holds the bus: releasing it finalizes the connection.
  gint64 deadline = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
  // The last references may go only once pending work has run, so the default context is turned
  // without blocking. The limit of five seconds makes a leaked reference fail at the assert below
  // instead of hanging the test.
  while (watch != nullptr && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, FALSE);
  g_assert_null (watch);

  // The old connection is gone, so this message cannot reuse it: the total rises from connections
  // + 1 to connections + 2.
  GdbusMsg *c = indexer_msg ("RemoveRecording", "(s)");
  g_assert_nonnull (gdbus_msg_peek_connection ());
  g_assert_cmpuint (gdbus_msg_connection_count (), ==, connections + 2);
  gdbus_msg_destroy (c);
}

// The holder hands out borrowed messages. It keeps one use for itself however often a message is
// asked for, so held is never destroyed here.
void
test_holder_keeps_one_use ()
{
  gdbus_holder_initialize ();
  GdbusMsg *held = gdbus_holder_get (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                     "RemoveRecording", "(s)");
  // Three more requests after the first: each must return the same pointer, and the count below
  // must still be 1, not 4.
  for (int i = 0; i < 3; i++)
    g_assert_true (gdbus_holder_get (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                     "RemoveRecording", "(s)")
                   == held);
  g_assert_cmpuint (gdbus_msg_use_count (held), ==, 1);

  // A use taken outside the holder lands on the same shared message and makes the count 2. It
  // belongs to the test, which must give it back itself.
  GdbusMsg *own = indexer_msg ("RemoveRecording", "(s)");
  g_assert_cmpuint (gdbus_msg_use_count (held), ==, 2);
  gdbus_msg_destroy (own);

  // A nested initialisation keeps the holder until the last goes.
  gdbus_holder_initialize ();
  // Two initialisations are open at this point, so this call leaves one and held may still be
  // read.
  gdbus_holder_deinitialize ();
  g_assert_cmpuint (gdbus_msg_use_count (held), ==, 1);
  // The last one goes, and with it the holder's use of the message. From here on held must not be
  // touched, so the check looks at the connection instead.
  gdbus_holder_deinitialize ();
  g_assert_null (gdbus_msg_peek_connection ());
}

// Creating a message for a name nobody owns works. The failure shows when it is sent, and it comes
// back inside the response instead of ending the process.
void
test_call_to_unowned_name_holds_error ()
{
  GdbusMsg *msg = gdbus_msg_new ("com.velk.Nobody", INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE,
                                 "RemoveRecording", "(s)");
  GdbusMsgResp *resp = gdbus_msg_send (msg, "rec");
  g_assert_true (gdbus_msg_send_failed (resp));
  g_assert_nonnull (gdbus_msg_error (resp));
  // A failed response reads like an empty one: no parameters, and null for position 0. Callers can
  // run their reading loop over it without a special case.
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, 0);
  g_assert_null (gdbus_msg_get_string (resp, 0));

  // Releasing hands the error to the caller and clears it in the response, which then no longer
  // counts as failed. Anyone who needs to know about the failure must ask before this call.
  GError *error = gdbus_msg_error_release (resp);
  g_assert_nonnull (error);
  g_assert_false (gdbus_msg_send_failed (resp));
  g_assert_null (gdbus_msg_error (resp));
  // The response goes first and the error after it: once released, the error does not depend on
  // the response and needs its own free.
  gdbus_msg_resp_free (resp);
  g_error_free (error);
  gdbus_msg_destroy (msg);
}

// Unlike the unowned name, here a peer is present and answers with an error. Its text must reach
// the caller.
void
test_error_reply_holds_error_text ()
{
  indexer_double_reset (indexer);
  indexer_double_reply_error (indexer, "RemoveRecording", "no such recording");
  GdbusMsg *msg = indexer_msg ("RemoveRecording", "(s)");
  GdbusMsgResp *resp = gdbus_msg_send (msg, "rec");
  g_assert_true (gdbus_msg_send_failed (resp));
  // Searched for as a part of the text, because GDBus puts the remote error's name in front of the
  // message.
  g_assert_nonnull (g_strstr_len (gdbus_msg_error (resp), -1, "no such recording"));
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, 0);
  gdbus_msg_resp_free (resp);

  // A method nobody scripted answers with an error too.
  GdbusMsg *unscripted = indexer_msg ("GetRecordingInformation", "(ss)");
  resp = gdbus_msg_send (unscripted, "rec", "");
  g_assert_true (gdbus_msg_send_failed (resp));
  g_assert_nonnull (g_strstr_len (gdbus_msg_error (resp), -1, "not scripted"));
  gdbus_msg_resp_free (resp);
  gdbus_msg_destroy (unscripted);
  gdbus_msg_destroy (msg);
}

// The leaves of a reply, as "type:value" words, for comparing.
gchar *
describe_parameters (GdbusMsgResp *resp)
{
  // Probes each position with the three getters and joins the results by single spaces. The caller
  // owns the returned text.
  GString *text = g_string_new (nullptr);
  for (guint i = 0; i < gdbus_msg_get_nbr_parameters (resp); i++) {
    gint64 x;
    gint32 n;
    // The blank goes before each word but the first, so a reply without leaves gives "" and there
    // is no trailing blank to compare.
    if (i > 0)
      g_string_append_c (text, ' ');
    // Each getter refuses the other types, so at most one branch takes a position. An empty text
    // is not null: it gives "s:" and does not fall through to "?".
    if (const gchar *s = gdbus_msg_get_string (resp, i))
      g_string_append_printf (text, "s:%s", s);
    else if (gdbus_msg_get_int64 (resp, i, &x))
      g_string_append_printf (text, "x:%" G_GINT64_FORMAT, x);
    else if (gdbus_msg_get_int32 (resp, i, &n))
      g_string_append_printf (text, "i:%d", n);
    else
      g_string_append (text, "?");
  }
  return g_string_free (text, FALSE);
}

// One row: a reply in GVariant text form and the words describe_parameters must make of it. Both
// tables below use it.
struct FlattenCase {
  const char *reply;  // GVariant text
  const char *leaves;
};

// Containers take no position of their own; their leaves do. In the first row the bare 7 parses as
// int32, hence "i:7". An empty array and a "nothing" give no leaf, so what follows moves up.
// Dictionary entries and nested variants are opened. The uint32 has no getter here but still takes
// a position, which keeps 'after' at 1.
const FlattenCase flatten_cases[] = {
  { "('a', (int64 5, 7))", "s:a x:5 i:7" },
  { "([('r1', 's1'), ('r2', 's2')], 'end')", "s:r1 s:s1 s:r2 s:s2 s:end" },
  { "(@a(ss) [],)", "" },
  { "({'k': <int64 3>},)", "s:k x:3" },
  { "(@ms nothing, @ms 'here')", "s:here" },
  { "(<<('deep', 2)>>,)", "s:deep i:2" },
  { "(uint32 20, 'after')", "? s:after" },
};

// Flattens values made from text, with no message and no call, so a failure here lies in the
// flattening and not in the transport.
void
test_replies_flatten_depth_first ()
{
  for (const FlattenCase &c : flatten_cases) {
    GVariant *value = g_variant_parse (nullptr, c.reply, nullptr, nullptr, nullptr);
    g_assert_nonnull (value);
    GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (nullptr, value);
    g_autofree gchar *leaves = describe_parameters (resp);
    g_assert_cmpstr (leaves, ==, c.leaves);
    gdbus_msg_resp_free (resp);
  }
}

// The same flattening for replies that really crossed the bus, together with a check of the
// arguments the peer received.
void
test_bus_reply_flattens ()
{
  // The call arguments are read back at index 0 further down, and an earlier test calls the same
  // method. Without this reset index 0 could be that older call.
  indexer_double_reset (indexer);
  // -9000000000 lies below the int32 minimum of -2147483648, so a value narrowed on the way would
  // show. The casts matter: g_variant_new takes variable arguments and reads as many bytes as the
  // format says.
  indexer_double_reply (indexer, "GetRecordingInformation",
                        g_variant_new ("(s(xi))", "text", (gint64) -9000000000, (gint32) 42));
  // A D-Bus reply body is a tuple, so the array of records sits in a tuple of one, which the text
  // form writes with a trailing comma.
  indexer_double_reply (indexer, "GetRecordingGroupInformation",
                        g_variant_parse (nullptr, "([('a', 'b', 'c'), ('d', 'e', 'f')],)", nullptr,
                                         nullptr, nullptr));
  GdbusMsg *single = indexer_msg ("GetRecordingInformation", "(ss)");
  GdbusMsg *records = indexer_msg ("GetRecordingGroupInformation", "(ss)");

  GdbusMsgResp *resp = gdbus_msg_send (single, "rec", "disk");
  g_assert_false (gdbus_msg_send_failed (resp));
  g_autofree gchar *one = describe_parameters (resp);
  g_assert_cmpstr (one, ==, "s:text x:-9000000000 i:42");
  gdbus_msg_resp_free (resp);

  // Two records of three fields become six positions in a row: field f of record r is at 3 * r +
  // f, so 'e' is at 4.
  resp = gdbus_msg_send (records, "group", "");
  g_autofree gchar *many = describe_parameters (resp);
  g_assert_cmpstr (many, ==, "s:a s:b s:c s:d s:e s:f");
  gdbus_msg_resp_free (resp);

  // Checks how the variable arguments were packed. Printing with FALSE leaves out type
  // annotations, so the type string is compared separately.
  g_autoptr (GVariant) args = indexer_double_call_args (indexer, "GetRecordingInformation", 0);
  g_assert_cmpstr (g_variant_get_type_string (args), ==, "(ss)");
  g_autofree gchar *printed = g_variant_print (args, FALSE);
  g_assert_cmpstr (printed, ==, "('rec', 'disk')");
  gdbus_msg_destroy (single);
  gdbus_msg_destroy (records);
}

// With debug output on, every request is one line: the method and its
// arguments, then the reply's serialized bytes and flattened values, or
// the error, and the time taken.
void
test_request_traced_with_reply_size ()
{
  indexer_double_reset (indexer);
  // The test takes its own reference, so that it can measure the body before scripting it. The
  // size is 25: "text" with its end byte takes 5, padding brings that to 8, the pair (xi) takes
  // 16, and one byte stores where the text ends.
  GVariant *body =
      g_variant_ref_sink (g_variant_new ("(s(xi))", "text", (gint64) -9000000000, (gint32) 42));
  const gsize body_size = g_variant_get_size (body);
  indexer_double_reply (indexer, "GetRecordingInformation", body);
  indexer_double_reply_error (indexer, "RemoveRecording", "no such recording");
  GdbusMsg *info = indexer_msg ("GetRecordingInformation", "(ss)");
  GdbusMsg *remove = indexer_msg ("RemoveRecording", "(s)");

  LogCapture log;
  // The responses are freed unread. The trace has to come from the request itself, not from a
  // caller looking at the values.
  gdbus_msg_resp_free (gdbus_msg_send (info, "rec", "disk"));
  gdbus_msg_resp_free (gdbus_msg_send (remove, "rec"));
  // The stars stand for times, which differ on each run. "3 values" counts leaves, not members:
  // the reply has two members, a text and a pair.
  g_autofree gchar *answered = g_strdup_printf (
      "DEBUG: Indexer request GetRecordingInformation ('rec', 'disk') answered in * us: "
      "%" G_GSIZE_FORMAT " bytes, 3 values",
      body_size);
  // The failed request has no size or count; its line ends with the error text. The star before
  // that text takes in whatever the bus puts in front of it.
  log.assert_in_order ({
      answered,
      "DEBUG: Indexer request RemoveRecording ('rec',) failed after * us: *no such recording",
  });

  gdbus_msg_destroy (remove);
  gdbus_msg_destroy (info);
}

void
test_getters_check_types ()
{
  // Positions 0 to 3 hold a text, an int64, an int32 and a uint32. Position 4 is the first one
  // past the end.
  GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (
      nullptr, g_variant_new ("(sxiu)", "s", (gint64) 1, (gint32) 2, (guint32) 3));
  // 77 occurs nowhere in the reply, so a getter that refuses a position but still writes to its
  // output is caught by the two comparisons below.
  gint64 x = 77;
  gint32 n = 77;
  g_assert_null (gdbus_msg_get_string (resp, 1));
  g_assert_null (gdbus_msg_get_string (resp, 3));
  g_assert_null (gdbus_msg_get_string (resp, 4));
  // No conversion in either direction: the int32 at 2 is not widened to int64, and the int64 at 1
  // is not narrowed to int32.
  g_assert_false (gdbus_msg_get_int64 (resp, 2, &x));
  g_assert_false (gdbus_msg_get_int64 (resp, 0, &x));
  g_assert_false (gdbus_msg_get_int32 (resp, 1, &n));
  g_assert_false (gdbus_msg_get_int32 (resp, 4, &n));
  g_assert_cmpint (x, ==, 77);
  g_assert_cmpint (n, ==, 77);
  g_assert_true (gdbus_msg_get_int64 (resp, 1, &x));
  g_assert_true (gdbus_msg_get_int32 (resp, 2, &n));
  g_assert_cmpint (x, ==, 1);
  g_assert_cmpint (n, ==, 2);
  gdbus_msg_resp_free (resp);
  // A null response may be freed, so callers need no check of their own.
  gdbus_msg_resp_free (nullptr);
}

// Replies of records, read by position: records of 7 and 9 and the fields
// of the wrong type among them, short records, and arrays whose records
// are not all alike. "?" is a parameter neither text nor "x" nor "i".
const FlattenCase record_cases[] = {
  { "([('d', 's', 'e', 'p', 'b', '', ''), ('d2', 's2', 'e2', 'p2', 'b2', '5', '6')],)",
    "s:d s:s s:e s:p s:b s: s: s:d2 s:s2 s:e2 s:p2 s:b2 s:5 s:6" },
  { "([('d', 'b', 'p', 'r', 'rp', 's', 'e', '', '')],)", "s:d s:b s:p s:r s:rp s:s s:e s: s:" },
  { "([('d', int64 1, 'e', 'p', 'b', int32 3, ''), ('d2', int64 2, 'e2', 'p2', 'b2', 4, '')],)",
    "s:d x:1 s:e s:p s:b i:3 s: s:d2 x:2 s:e2 s:p2 s:b2 i:4 s:" },
  { "([('d', 'b', 'p', 'r', objectpath '/o', 's', 'e', uint32 8, signature 'g')],)",
    "s:d s:b s:p s:r ? s:s s:e ? ?" },
  { "([('d', 's', 'e'), ('d', 's', 'e')],)", "s:d s:s s:e s:d s:s s:e" },
  { "([('a', ['b', 'c']), ('d', @as [])], 'end')", "s:a s:b s:c s:d s:end" },
  { "([('a', @ms nothing), ('b', @ms 'here')],)", "s:a s:b s:here" },
  { "(@a(sssssss) [], int64 -1)", "x:-1" },
};

// Rows with unequal records matter most: in ('a', ['b', 'c']) and ('d', []) the first record has
// three leaves and the second has one, so a position cannot be found by multiplying. An object
// path and a signature look like text but read as "?".
void
test_record_getters_check_types ()
{
  for (const FlattenCase &c : record_cases) {
    g_test_message ("%s", c.reply);
    // Unlike the shorter table's test, this one asks the parser for its error, so a mistyped row
    // fails with the parser's own words.
    g_autoptr (GError) error = nullptr;
    GVariant *value = g_variant_parse (nullptr, c.reply, nullptr, nullptr, &error);
    g_assert_no_error (error);
    GdbusMsgResp *resp = gdbus_msg_resp_new_from_value (nullptr, value);
    g_autofree gchar *leaves = describe_parameters (resp);
    g_assert_cmpstr (leaves, ==, c.leaves);
    // The number of leaves is also the first position past the end. Reads at n and n + 1 must be
    // refused and must leave the outputs at 77.
    guint n = gdbus_msg_get_nbr_parameters (resp);
    gint64 x = 77;
    gint32 i = 77;
    g_assert_null (gdbus_msg_get_string (resp, n));
    g_assert_false (gdbus_msg_get_int64 (resp, n, &x));
    g_assert_false (gdbus_msg_get_int32 (resp, n + 1, &i));
    g_assert_cmpint (x, ==, 77);
    g_assert_cmpint (i, ==, 77);
    gdbus_msg_resp_free (resp);
  }
}

// Records of 7 texts, each naming its record and field, in the reply form
// GDBus hands over (a tree of values) or as one serialised buffer that
// nobody vouched for.
GVariant *
named_records (guint count, bool serialised)
{
  // The texts differ in each position, so a read from the wrong place cannot look right by chance.
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssss)"));
  for (guint r = 0; r < count; r++) {
    GVariant *fields[7];
    for (guint k = 0; k < 7; k++)
      fields[k] = g_variant_new_take_string (g_strdup_printf ("record %u field %u", r, k));
    g_variant_builder_add_value (&builder, g_variant_new_tuple (fields, 7));
  }
  // Sinking the floating reference gives the function a firm one, which it either returns or drops
  // after copying the bytes.
  GVariant *tree = g_variant_ref_sink (g_variant_new ("(a(sssssss))", &builder));
  if (!serialised)
    return tree;
  // g_bytes_new copies the data, so the tree may be dropped before flat is used. FALSE tells GLib
  // that the bytes have not been checked, so it must validate them itself.
  GBytes *bytes = g_bytes_new (g_variant_get_data (tree), g_variant_get_size (tree));
  GVariant *flat = g_variant_new_from_bytes (G_VARIANT_TYPE ("(a(sssssss))"), bytes, FALSE);
  g_bytes_unref (bytes);
  g_variant_unref (tree);
  return flat;
}

// A text read from a reply is read in place: it must stay what it was
// until the reply is freed, whatever is read, or sent and freed, after it.
void
test_strings_valid_for_reply_lifetime ()
{
  constexpr guint RECORDS = 200;
  for (bool serialised : { false, true }) {
    g_test_message ("serialised: %d", serialised);
    GdbusMsgResp *resp =
        gdbus_msg_resp_new_from_value (nullptr, named_records (RECORDS, serialised));
    g_assert_cmpuint (gdbus_msg_get_nbr_parameters (resp), ==, RECORDS * 7);
    // Holds the pointers, not copies, so that later reads can be compared by address and the texts
    // by content. The backward loop tests p before lowering it, so it covers 1399 down to 0
    // without wrapping below zero.
    std::vector<const gchar *> first_reads;
    for (guint p = 0; p < RECORDS * 7; p++)
      first_reads.push_back (gdbus_msg_get_string (resp, p));
    // Other reads, and other replies made and freed meanwhile.
    for (guint p = RECORDS * 7; p-- > 0;)
      g_assert_true (gdbus_msg_get_string (resp, p) == first_reads[p]);
    // Seventy other texts come and go while the first reply is alive. Storage shared between
    // replies would be overwritten or freed here.
    gdbus_msg_resp_free (gdbus_msg_resp_new_from_value (nullptr, named_records (10, serialised)));
    for (guint p = 0; p < RECORDS * 7; p++) {
      // Seven fields to a record: position 9 is record 1, field 2.
      g_autofree gchar *expected = g_strdup_printf ("record %u field %u", p / 7, p % 7);
      g_assert_cmpstr (first_reads[p], ==, expected);
    }
    gdbus_msg_resp_free (resp);
  }

  // Over the bus: the texts of one reply outlive the next call's reply.
  indexer_double_reset (indexer);
  indexer_double_reply (indexer, "GetRecordingGroupInformation", named_records (50, false));
  GdbusMsg *msg = indexer_msg ("GetRecordingGroupInformation", "(ss)");
  GdbusMsgResp *first = gdbus_msg_send (msg, "group", "");
  g_assert_false (gdbus_msg_send_failed (first));
  // The last of 350 texts: record 49 starts at 7 * 49 = 343, and its field 6 is at 349.
  const gchar *text = gdbus_msg_get_string (first, 7 * 49 + 6);
  g_assert_cmpstr (text, ==, "record 49 field 6");
  // The second response is freed at once, while text still points into the first. Text stays
  // readable until first is freed below.
  gdbus_msg_resp_free (gdbus_msg_send (msg, "group", ""));
  g_assert_cmpstr (text, ==, "record 49 field 6");
  g_assert_cmpstr (gdbus_msg_get_string (first, 0), ==, "record 0 field 0");
  gdbus_msg_resp_free (first);
  gdbus_msg_destroy (msg);
}

// One way to make message creation fail: name ends the test's path, and message is the pattern the
// child's stderr must match.
struct FatalCase {
  const char *name;
  const char *bus_address;  // NULL: the test's bus
  const char *object_path;
  const char *message;
};

// The first row fails at connecting. The second keeps the working bus, but "not a path" is not a
// valid object path, so it fails one step later, at the proxy.
const FatalCase fatal_cases[] = {
  { "no-bus", "unix:path=/nonexistent/bus", INDEXER_DBUS_PATH, "*Failed to connect to DBus: *" },
  { "no-proxy", nullptr, "not a path",
    "*Failed to create proxy com.velk.Indexer-not a path-com.velk.Indexer.Db: *" },
};

// Runs in two processes. The parent starts a child that runs this same test again, and the child
// takes the first branch and is expected to die there.
void
test_unusable_bus_or_proxy_is_fatal (gconstpointer data)
{
  auto *c = static_cast<const FatalCase *> (data);
  // g_test_init makes warnings and criticals fatal as well. Putting back GLib's default mask keeps
  // an unrelated warning from ending the child first, which the parent would take for a failure
  // too.
  if (g_test_subprocess ()) {
    // Only the layer's own error may end this process.
    g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
    // Must come before gdbus_msg_new, which opens the connection. TRUE replaces the address
    // inherited from the parent.
    if (c->bus_address != nullptr)
      g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", c->bus_address, TRUE);
    gdbus_msg_new (INDEXER_DBUS_NAME, c->object_path, INDEXER_DBUS_INTERFACE, "RemoveRecording",
                   "(s)");
    // Reached only if the message could be created. The child then ends normally, and the parent's
    // check for a failed child reports it.
    return;
  }
  // A null path means this same test, and 0 means no time limit. The child's stderr is not passed
  // through, because its text is matched below.
  g_test_trap_subprocess (nullptr, 0, G_TEST_SUBPROCESS_INHERIT_STDOUT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr (c->message);
}

}  // namespace

int
main (int argc, char **argv)
{
  // The request traces are looked at; they are captured, never printed.
  g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  // Must run before g_test_subprocess is asked, since it reads from the arguments whether this
  // process is a child.
  g_test_init (&argc, &argv, nullptr);
  log_capture_install ();
  // A child of a fatal case needs no indexer, and the name is the parent's.
  if (!g_test_subprocess ())
    indexer = indexer_double_start ();

  g_test_add_func ("/gdbus-msg/same-names-share-one-message", test_same_names_share_one_message);
  g_test_add_func ("/gdbus-msg/last-message-closes-connection",
                   test_last_message_closes_connection);
  g_test_add_func ("/gdbus-msg/holder-keeps-one-use", test_holder_keeps_one_use);
  g_test_add_func ("/gdbus-msg/call-to-unowned-name-holds-error",
                   test_call_to_unowned_name_holds_error);
  g_test_add_func ("/gdbus-msg/error-reply-holds-error-text", test_error_reply_holds_error_text);
  g_test_add_func ("/gdbus-msg/replies-flatten-depth-first", test_replies_flatten_depth_first);
  g_test_add_func ("/gdbus-msg/bus-reply-flattens", test_bus_reply_flattens);
  g_test_add_func ("/gdbus-msg/getters-check-types", test_getters_check_types);
  g_test_add_func ("/gdbus-msg/record-getters-check-types", test_record_getters_check_types);
  g_test_add_func ("/gdbus-msg/strings-valid-for-reply-lifetime",
                   test_strings_valid_for_reply_lifetime);
  g_test_add_func ("/gdbus-msg/request-traced-with-reply-size",
                   test_request_traced_with_reply_size);

  // The loop variable is a reference, so &c points into the static table and stays valid until
  // g_test_run uses it. The path can be freed in each round because GLib keeps its own copy.
  for (const FatalCase &c : fatal_cases) {
    g_autofree gchar *path = g_strdup_printf ("/gdbus-msg/fatal/%s", c.name);
    g_test_add_data_func (path, &c, test_unusable_bus_or_proxy_is_fatal);
  }

  // The result is kept so that the double can be stopped before the process ends with it.
  int rc = g_test_run ();
  indexer_double_stop (indexer);
  return rc;
}
