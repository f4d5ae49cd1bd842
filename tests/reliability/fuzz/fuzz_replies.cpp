// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer's reply converters fed any reply: a GVariant of any type
// and any (untrusted) serialised content, or records of the widths the
// converters read, of texts that look like ids, times and paths. Nothing
// may crash or log a critical, and every path that comes out (a
// recording's base path, each block's path) is relative, without an
// empty, "." or ".." component.
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbus/gdbus_msg_private.h"
#include "dbus_indexer.h"
#include "fuzz_support.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"

namespace {

const std::initializer_list<const char *> field_texts = {
  "",
  ".",
  "..",
  "/",
  "//",
  "a",
  "a/b",
  "a//b",
  "/a",
  "a/",
  "./a",
  "a/..",
  "../a",
  "a/./b",
  "20240101/10/R1",
  "20240101_10",
  "20240101_10/B1",
  "20240101_10/",
  "/B1",
  "../B1",
  "..//",
  "R1",
  "B1",
  "disk",
  "2024-01-01T10:00:00Z",
  "2024-01-01T10:00:00.5Z",
  "1970-01-01T00:00:00Z",
  "9999-12-31T23:59:59.999999Z",
  "10000-01-01T00:00:00Z",
  "-1",
  "x\xff",
};

// Any type string GLib accepts, with bytes of any content read as that
// type without trusting them.
GVariant *
serialised_value (FuzzedDataProvider &in)
{
  std::string type = in.ConsumeRandomLengthString (16);
  if (!g_variant_type_string_is_valid (type.c_str ())
      || !g_variant_type_is_definite (reinterpret_cast<const GVariantType *> (type.c_str ())))
    type = "(sssssssssss)";
  std::string bytes = in.ConsumeRemainingBytesAsString ();
  GBytes *data = g_bytes_new (bytes.data (), bytes.size ());
  GVariant *value = g_variant_new_from_bytes (
      reinterpret_cast<const GVariantType *> (type.c_str ()), data, FALSE);
  g_bytes_unref (data);
  return value;
}

// Records of texts (now and then another type in between), nested as a
// reply tuple holding an array of tuples.
GVariant *
record_value (FuzzedDataProvider &in)
{
  guint width = in.PickValueInArray ({ 2u, 4u, 7u, 9u, 10u, 11u });
  guint records = in.ConsumeIntegralInRange (0, 4);
  GVariantBuilder outer;
  g_variant_builder_init (&outer, G_VARIANT_TYPE ("(av)"));
  g_variant_builder_open (&outer, G_VARIANT_TYPE ("av"));
  for (guint r = 0; r < records; r++) {
    for (guint f = 0; f < width; f++) {
      GVariant *leaf;
      switch (in.ConsumeIntegralInRange (0, 9)) {
      case 0:
        leaf = g_variant_new_int64 (in.ConsumeIntegral<gint64> ());
        break;
      case 1:
        leaf = g_variant_new_int32 (in.ConsumeIntegral<gint32> ());
        break;
      default:
        leaf = g_variant_new_string (fuzz::utf8 (fuzz::text_or_known (in, field_texts)).c_str ());
      }
      g_variant_builder_add (&outer, "v", leaf);
    }
  }
  g_variant_builder_close (&outer);
  return g_variant_builder_end (&outer);
}

void
check_base_path (RecordingEntry *entry, const char *what)
{
  const gchar *path = recording_entry_get_base_path (entry);
  if (path != nullptr && fuzz::path_escapes (path))
    fuzz::fail (what, path);
}

// Every block's path ("<recording dir>/<block dir>/<block id>") stays
// inside the volume.
void
check_block_paths (RecordingEntry *entry, const char *what)
{
  std::vector<std::string> ids;
  {
    MutexLock lock (entry->lock);
    for (GList *l = entry->blocks.head; l != nullptr; l = l->next)
      ids.emplace_back (static_cast<RecordingBlockEntry *> (l->data)->block_id);
  }
  for (const std::string &id : ids) {
    gchar *storage_id = nullptr;
    GCharPtr path (recording_entry_get_block_path (entry, id.c_str (), &storage_id));
    g_free (storage_id);
    if (path && fuzz::path_escapes (path.get ()))
      fuzz::fail (what, path.get ());
  }
}

void
convert (GdbusMsgResp *reply)
{
  RecordingEntry *from_record = dbus_to_recording_entry (reply);
  if (from_record != nullptr) {
    check_base_path (from_record, "recording base path");
    g_object_unref (from_record);
  }

  const GTimeVal start = { 1704103200, 0 };
  RecordingEntry *entry = recording_entry_new ("R1", "disk", &start);
  {
    MutexLock lock (entry->lock);
    dbus_to_recording_block_list (entry, reply);
  }
  check_block_paths (entry, "block path");
  g_object_unref (entry);

  RecordingEntry *group = recording_entry_new ("R1", "disk", &start);
  recording_entry_add_to_recording_group (group, "G1");
  {
    MutexLock lock (group->lock);
    dbus_to_recording_group_block_list (group, reply);
  }
  check_block_paths (group, "group block path");
  g_object_unref (group);

  GTimeVal from, to;
  if (dbus_to_utc_time (reply, &from, &to)) {
    for (const GTimeVal &t : { from, to })
      if (!rec_indexer_valid_time (t) && (t.tv_sec != -1 || t.tv_usec != -1))
        fuzz::fail ("utc time neither valid nor the invalid time", "");
  }
  dbus_to_relative_time (reply, &from, &to);
  gint64 size;
  dbus_to_int64 (reply, &size);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz::quiet_but_strict_log ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  GVariant *value = in.ConsumeBool () ? record_value (in) : serialised_value (in);
  GdbusMsgResp *reply = gdbus_msg_resp_new_from_value (nullptr, value);
  convert (reply);
  gdbus_msg_resp_free (reply);
  return 0;
}
