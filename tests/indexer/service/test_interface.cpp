// SPDX-License-Identifier: LGPL-2.1-or-later
// The interface XML against the library: every method the library sends
// (its request functions, the cache's messages and the size lookup) is
// served by a server that knows only the XML, which GDBus holds to the
// XML's names and argument signatures; and the XML's reply shapes
// flatten to the record widths the library's converters read.
#include <gio/gio.h>

#include <storagemgr.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bus_thread.h"
#include "cache/cache_private.h"
#include "dbus/gdbus_msg_private.h"
#include "dbus_indexer.h"
#include "rec_indexer.h"
#include "rec_indexer_events.h"
#include "volume_manager.h"

using namespace indexer_test;

namespace {

// Filled in by main before the tests run. The interface pointer is borrowed from node and holds no
// reference of its own, so node has to outlive the server that is registered with it.
GDBusNodeInfo *node;
GDBusInterfaceInfo *interface;
RecordingEntryCache *cache;

struct Call {
  std::string method;
  std::string signature;
};

// Guards calls, which on_method_call appends to while it serves a request and the tests clear and
// read around each request.
GMutex calls_lock;
std::vector<Call> calls;

// A value of @type: zeros and empty texts; an array holds one element, so
// a reply shows the width of its records.
GVariant *
sample_value (const GVariantType *type)
{
  // The element type is passed as null because GLib takes it from the one element given. An empty
  // array would need the type spelled out and would flatten to no fields at all. For example,
  // a(sx) becomes one record holding an empty text and 0, which counts as two parameters.
  if (g_variant_type_is_array (type)) {
    GVariant *element = sample_value (g_variant_type_element (type));
    return g_variant_new_array (nullptr, &element, 1);
  }
  // Builds the members in order by recursion. The new tuple takes over their floating references,
  // so nothing is released here. An empty tuple type has no first member and yields an empty
  // tuple.
  if (g_variant_type_is_tuple (type)) {
    std::vector<GVariant *> items;
    for (const GVariantType *t = g_variant_type_first (type); t != nullptr;
         t = g_variant_type_next (t))
      items.push_back (sample_value (t));
    return g_variant_new_tuple (items.data (), items.size ());
  }
  // Only reply types pass through here, so the u in the arguments of
  // GetRecordingGroupBlocksInformationAfterTime needs no sample. A new basic type in a reply needs
  // a branch of its own.
  if (g_variant_type_equal (type, G_VARIANT_TYPE_STRING))
    return g_variant_new_string ("");
  if (g_variant_type_equal (type, G_VARIANT_TYPE_INT64))
    return g_variant_new_int64 (0);
  if (g_variant_type_equal (type, G_VARIANT_TYPE_INT32))
    return g_variant_new_int32 (0);
  // A type string is not null-terminated at the end of the type, hence the explicit length.
  // g_error aborts, so no return value is needed after it.
  g_error ("the interface XML uses a type this test does not sample: %.*s",
           static_cast<int> (g_variant_type_get_string_length (type)),
           g_variant_type_peek_string (type));
}

// GDBus looks up the method and compares the argument types with the XML before it calls this. A
// mismatch is answered with an error and leaves no entry in calls.
void
on_method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *call, gpointer)
{
  {
    // Recorded before the reply goes out, so the entry is there by the time the sender has its
    // answer.
    MutexLock lock (&calls_lock);
    calls.push_back (Call{ method, g_variant_get_type_string (parameters) });
  }
  const GDBusMethodInfo *info = g_dbus_method_invocation_get_method_info (call);
  std::vector<GVariant *> out;
  // out_args may be null for a method that returns nothing, as well as ending in a null entry.
  // Either way the reply is then an empty tuple, which is what the 0 parameters of
  // cache-remove-recording stand for.
  for (GDBusArgInfo **arg = info->out_args; arg != nullptr && *arg != nullptr; arg++)
    out.push_back (sample_value (G_VARIANT_TYPE ((*arg)->signature)));
  g_dbus_method_invocation_return_value (call, g_variant_new_tuple (out.data (), out.size ()));
}

const GDBusInterfaceVTable vtable = { on_method_call, nullptr, nullptr, { nullptr } };

struct RequestCase {
  const char *name;
  const char *method;
  const char *signature;  // what GDBus saw arrive (it checked it against the XML)
  guint parameters;       // the flattened reply of one sample record
  std::function<GdbusMsgResp *()> send;
};

// Seconds and microseconds. INVALID in relative-from-utc shows that a time without a value still
// fills its argument: the signature stays (ssss).
const GTimeVal T10 = { 10, 0 };
const GTimeVal T20 = { 20, 0 };
const GTimeVal INVALID = { -1, -1 };

// The lambdas read cache when they are called, not when the table is built, so the table can be
// initialized before main creates the cache. In group-information a null storage id must still
// arrive as a string, keeping the signature (ss).
const RequestCase request_cases[] = {
  { "blocks-by-range", "GetRecordingBlocksInformationByRange", "(ssss)", 7,
    [] { return dbus_get_recording_blocks_information_by_range ("rec", "disk", "F", "T"); } },
  { "group-blocks-after-time", "GetRecordingGroupBlocksInformationAfterTime", "(sssu)", 9,
    [] { return dbus_get_recording_group_blocks_information_after_time ("grp", "disk", "F"); } },
  { "group-information", "GetRecordingGroupInformation", "(ss)", 10,
    [] { return dbus_get_recording_group_information ("grp", nullptr); } },
  { "utc-from-relative", "GetRecordingGroupUTCFromRelativeTime", "(ssxixi)", 2,
    [] { return dbus_recording_group_convert_relative_to_utc ("grp", "disk", T10, T20); } },
  { "relative-from-utc", "GetRecordingGroupRelativeTimeFromUTC", "(ssss)", 4,
    [] { return dbus_recording_group_convert_utc_to_relative ("grp", "disk", T10, INVALID); } },
  { "cache-recording-information", "GetRecordingInformation", "(ss)", 10,
    [] { return gdbus_msg_send (cache->recording_information_msg, "rec", "disk"); } },
  { "cache-remove-recording", "RemoveRecording", "(s)", 0,
    [] { return gdbus_msg_send (cache->remove_msg, "rec"); } },
};

void
test_request_served_from_xml (gconstpointer data)
{
  const auto *c = static_cast<const RequestCase *> (data);
  {
    // The lock is released before send: on_method_call takes it before replying, so holding it
    // while waiting for the reply would hang both sides.
    MutexLock lock (&calls_lock);
    calls.clear ();
  }
  GdbusMsgResp *reply = c->send ();
  // A method name or signature that the XML does not have comes back as a failed reply, so this is
  // where a mismatch shows.
  if (gdbus_msg_send_failed (reply))
    g_error ("%s not accepted by the interface XML: %s", c->method, gdbus_msg_error (reply));
  g_assert_cmpuint (gdbus_msg_get_nbr_parameters (reply), ==, c->parameters);
  gdbus_msg_resp_free (reply);
  MutexLock lock (&calls_lock);
  g_assert_cmpuint (calls.size (), ==, 1);
  g_assert_cmpstr (calls[0].method.c_str (), ==, c->method);
  g_assert_cmpstr (calls[0].signature.c_str (), ==, c->signature);
}

// The size lookup builds its message inside the public call.
void
test_estimated_size_served_from_xml ()
{
  {
    MutexLock lock (&calls_lock);
    calls.clear ();
  }
  // Starts at a value the sample reply cannot give, so the 0 below proves that the lookup wrote
  // its result.
  gint64 size = -1;
  g_assert_true (
      rec_indexer_get_recording_estimated_size_by_range ("disk", "rec", &T10, &T20, &size));
  g_assert_cmpint (size, ==, 0);
  MutexLock lock (&calls_lock);
  g_assert_cmpuint (calls.size (), ==, 1);
  g_assert_cmpstr (calls[0].method.c_str (), ==, "GetRecordingEstimatedSizeByRange");
  g_assert_cmpstr (calls[0].signature.c_str (), ==, "(ssss)");
}

// Nothing in the XML that the library does not send: a method added to
// one side only shows up here.
void
test_xml_has_exactly_the_library_methods ()
{
  // The sorted lists are compared with duplicates kept, so a second request case for the same
  // method would fail here too. The size lookup has no entry in request_cases and is added by
  // hand.
  std::vector<std::string> in_xml;
  for (GDBusMethodInfo **m = interface->methods; *m != nullptr; m++)
    in_xml.push_back ((*m)->name);
  std::vector<std::string> sent;
  for (const RequestCase &c : request_cases)
    sent.push_back (c.method);
  sent.push_back ("GetRecordingEstimatedSizeByRange");
  std::sort (in_xml.begin (), in_xml.end ());
  std::sort (sent.begin (), sent.end ());
  g_assert_true (in_xml == sent);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_mutex_init (&calls_lock);
  GError *error = nullptr;
  gchar *xml = nullptr;
  g_assert_true (g_file_get_contents (TEST_SRCDIR "/../data/dbus/com.velk.Indexer.Db.xml", &xml,
                                      nullptr, &error));
  g_assert_no_error (error);
  node = g_dbus_node_info_new_for_xml (xml, &error);
  g_assert_no_error (error);
  g_free (xml);
  interface = g_dbus_node_info_lookup_interface (node, INDEXER_DBUS_INTERFACE);
  g_assert_nonnull (interface);

  guint registration = 0;
  // The server is set up before any library object exists, and a failed registration aborts the
  // test program.
  auto server = std::make_unique<BusThread> (
      [&registration] (GDBusConnection *connection) {
        GError *e = nullptr;
        registration = g_dbus_connection_register_object (connection, INDEXER_DBUS_PATH, interface,
                                                          &vtable, nullptr, nullptr, &e);
        g_assert_no_error (e);
      },
      [] {});

  // The library's frame as far as the cache needs it.
  init_lib_storage_manager ();
  gdbus_holder_initialize ();
  rec_indexer_start_event_server ();
  GObject *volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
  cache = RECORDING_ENTRY_CACHE (g_object_new (TYPE_RECORDING_ENTRY_CACHE, nullptr));

  // GLib keeps the pointer to the case until the tests run, which works because request_cases is
  // static. The path is copied, so a temporary string will do.
  for (const RequestCase &c : request_cases)
    g_test_add_data_func ((std::string ("/interface/request/") + c.name).c_str (), &c,
                          test_request_served_from_xml);
  g_test_add_func ("/interface/request/estimated-size", test_estimated_size_served_from_xml);
  g_test_add_func ("/interface/xml-has-exactly-the-library-methods",
                   test_xml_has_exactly_the_library_methods);
  int rc = g_test_run ();

  // Teardown runs in reverse order of setup. The server goes before node and calls_lock, since its
  // registered object uses the interface description and its handler takes the lock.
  g_object_unref (cache);
  g_object_unref (volume_manager);
  rec_indexer_stop_event_server ();
  gdbus_holder_deinitialize ();
  uninit_lib_storage_manager ();
  server.reset ();
  (void) registration;
  g_dbus_node_info_unref (node);
  g_mutex_clear (&calls_lock);
  return rc;
}
