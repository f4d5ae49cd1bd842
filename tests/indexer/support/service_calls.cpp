// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service_calls.h"

// Makes synchronous D-Bus calls to the indexer service and builds polling waits on them, so that
// tests can see what the service has taken in. Calls go through indexer_object_call on the system
// bus; service_call fixes the interface and a 10 second timeout. The helpers built on service_call
// pass no error pointer, so a failed call shows only as an empty list, false or -1. The waits
// repeat their query about every 10 ms until the answer fits or a monotonic deadline passes. A
// returned reply belongs to the caller, who must unref it.
GVariant *
indexer_object_call (const char *interface, const char *method, GVariant *args, int timeout_ms,
                     GError **error)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  if (bus == nullptr)
    return nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "com.velk.Indexer", "/com/velk/Indexer/Db", interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
  // The connection is shared within the process, so this gives back only the reference
  // g_bus_get_sync handed out.
  g_object_unref (bus);
  return reply;
}

GVariant *
service_call (const char *method, GVariant *args, GError **error)
{
  return indexer_object_call ("com.velk.Indexer.Db", method, args, 10000, error);
}

std::vector<std::string>
service_recording (const char *recording_id, const char *storage_id)
{
  std::vector<std::string> texts;
  GVariant *reply = service_call ("GetRecordingInformation",
                                  g_variant_new ("(ss)", recording_id, storage_id), nullptr);
  if (reply == nullptr)
    return texts;
  for (gsize i = 0; i < g_variant_n_children (reply); i++) {
    GVariant *child = g_variant_get_child_value (reply, i);
    // A child that is not a string becomes an empty text instead of being skipped, so positions in
    // the result match positions in the reply; the wait for the stop time reads index 2.
    texts.emplace_back (g_variant_is_of_type (child, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string (child, nullptr)
                            : "");
    g_variant_unref (child);
  }
  g_variant_unref (reply);
  return texts;
}

bool
service_wait_recording_stopped (const char *recording_id, const char *storage_id, guint timeout_ms)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  for (;;) {
    std::vector<std::string> r = service_recording (recording_id, storage_id);
    if (r.size () > 2 && !r[2].empty ())
      return true;
    // The deadline is tested after a query, so even a timeout of 0 asks once. A slow call can
    // overrun the deadline, as it has its own 10 second limit.
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10000);
  }
}

namespace {

bool
block_complete (const char *recording_id, const char *storage_id, const char *block_id)
{
  GVariant *reply = service_call ("GetRecordingBlocksInformationByRange",
                                  g_variant_new ("(ssss)", recording_id, storage_id,
                                                 "1970-01-01T00:00:00Z", "2100-01-01T00:00:00Z"),
                                  nullptr);
  if (reply == nullptr)
    return false;
  bool complete = false;
  GVariant *blocks = g_variant_get_child_value (reply, 0);
  for (gsize i = 0; i < g_variant_n_children (blocks) && !complete; i++) {
    const gchar *id, *state;
    // The & formats borrow the strings from the reply, so id and state must be used before the
    // unrefs below. The null pointers skip columns that are not needed.
    g_variant_get_child (blocks, i, "(&s&s&s&s&s&s&s)", nullptr, nullptr, nullptr, nullptr, &id,
                         nullptr, &state);
    complete = g_strcmp0 (id, block_id) == 0 && g_strcmp0 (state, "Complete") == 0;
  }
  g_variant_unref (blocks);
  g_variant_unref (reply);
  return complete;
}

}  // namespace

bool
service_wait_block_complete (const char *recording_id, const char *storage_id, const char *block_id,
                             guint timeout_ms)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  while (!block_complete (recording_id, storage_id, block_id)) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10000);
  }
  return true;
}

int
service_block_count (const char *recording_id, const char *storage_id)
{
  GVariant *reply = service_call ("GetRecordingBlocksInformationByRange",
                                  g_variant_new ("(ssss)", recording_id, storage_id,
                                                 "1970-01-01T00:00:00Z", "2100-01-01T00:00:00Z"),
                                  nullptr);
  if (reply == nullptr)
    return -1;
  GVariant *blocks = g_variant_get_child_value (reply, 0);
  // Rows are counted whatever their state, unlike in block_complete.
  int n = (int) g_variant_n_children (blocks);
  g_variant_unref (blocks);
  g_variant_unref (reply);
  return n;
}
