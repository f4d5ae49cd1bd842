// SPDX-License-Identifier: LGPL-2.1-or-later
// Turns the indexer's flattened replies into entries, blocks and times.
//
// The replies come from another process: a parameter of the wrong type
// reads as absent, and a recording path that could lead outside the
// volume is not taken over. Block records go to the block registry as
// they are; it refuses the unsafe ones itself.
#include "dbus_indexer.h"

#include <initializer_list>

#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "reply_records.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/iso8601_utc.h"
#include "util/or_text.h"
#include "util/path_safety.h"

namespace {

// The time of an ISO 8601 text; FALSE and the invalid time otherwise.
bool
parse_time (const char *text, GTimeVal *time)
{
  if (text != nullptr && iso8601_utc_to_time_val (text, time))
    return true;
  rec_indexer_set_invalid_time (time);
  return false;
}

// Records are counted whole, so every field read is there; a field that
// is not text makes the record unreadable.
bool
record_is_readable (GdbusMsgResp *reply, guint base, std::initializer_list<guint> fields)
{
  // An empty text passes; only an absent field or one of another type fails.
  for (guint field : fields)
    if (gdbus_msg_get_string (reply, base + field) == nullptr)
      return false;
  return true;
}

void
read_block_times (const char *block_id, const char *start_text, const char *stop_text,
                  GTimeVal *start, GTimeVal *stop)
{
  if (!parse_time (start_text, start))
    g_warning ("Block id: %s - Wrong start time (%s) from indexer.", block_id,
               or_text (start_text, ""));
  parse_time (stop_text, stop);
}

// The recording path of the record when it is safe; NULL (the entry then
// derives its own) when absent, empty or unsafe.
const char *
safe_base_path (const char *recording_id, const char *path)
{
  if (path == nullptr || path[0] == '\0')
    return nullptr;
  if (path_is_safe_relative (path))
    return path;
  g_warning ("Recording id: %s - Unsafe recording path (%s) from indexer, path derived.",
             recording_id, path);
  return nullptr;
}

}  // namespace

RecordingEntry *
dbus_to_recording_entry (GdbusMsgResp *reply)
{
  g_return_val_if_fail (reply != NULL, NULL);

  const char *recording_id = gdbus_msg_get_string (reply, REC_ID);
  const char *start_text = gdbus_msg_get_string (reply, REC_START_TIME);
  GTimeVal start;
  if (!parse_time (start_text, &start)) {
    g_warning ("Recording id: %s - Wrong start time (%s) from indexer.", or_text (recording_id, ""),
               or_text (start_text, ""));
    return nullptr;
  }
  // Without an id recording_entry_new() would make up a new one, and
  // without a storage id it refuses: neither is an entry of this record.
  const char *storage_id = gdbus_msg_get_string (reply, REC_STORAGE_ID);
  if (recording_id == nullptr || storage_id == nullptr)
    return nullptr;
  RecordingEntry *entry = recording_entry_new (recording_id, storage_id, &start);
  if (entry == nullptr)
    return nullptr;

  RecordingEntryIndexedFields fields;
  fields.base_path = safe_base_path (recording_id, gdbus_msg_get_string (reply, REC_PATH));
  fields.trigger_name = gdbus_msg_get_string (reply, REC_TRIGGER_NAME);
  fields.trigger_trigger = gdbus_msg_get_string (reply, REC_TRIGGER_TRIGGER);
  fields.trigger_type = gdbus_msg_get_string (reply, REC_TRIGGER_TYPE);
  parse_time (gdbus_msg_get_string (reply, REC_STOP_TIME), &fields.stop_time);
  recording_entry_apply_indexed_fields (entry, &fields);
  return entry;
}

void
dbus_to_recording_block_list (RecordingEntry *entry, GdbusMsgResp *reply)
{
  g_return_if_fail (entry != NULL);
  g_return_if_fail (reply != NULL);

  guint records = gdbus_msg_get_nbr_parameters (reply) / BLOCK_RECORD_WIDTH;
  for (guint r = 0; r < records; r++) {
    guint base = r * BLOCK_RECORD_WIDTH;
    if (!record_is_readable (
            reply, base,
            { BLOCK_STORAGE_ID, BLOCK_START_TIME, BLOCK_STOP_TIME, BLOCK_PATH, BLOCK_ID }))
      continue;
    const char *block_id = gdbus_msg_get_string (reply, base + BLOCK_ID);
    GTimeVal start, stop;
    read_block_times (block_id, gdbus_msg_get_string (reply, base + BLOCK_START_TIME),
                      gdbus_msg_get_string (reply, base + BLOCK_STOP_TIME), &start, &stop);
    recording_entry_new_block_full_locked (
        entry, nullptr, nullptr, block_id, gdbus_msg_get_string (reply, base + BLOCK_STORAGE_ID),
        gdbus_msg_get_string (reply, base + BLOCK_PATH), &start, &stop);
  }
}

void
dbus_to_recording_group_block_list (RecordingEntry *entry, GdbusMsgResp *reply)
{
  g_return_if_fail (entry != NULL);
  g_return_if_fail (reply != NULL);

  guint records = gdbus_msg_get_nbr_parameters (reply) / GROUP_RECORD_WIDTH;
  for (guint r = 0; r < records; r++) {
    guint base = r * GROUP_RECORD_WIDTH;
    if (!record_is_readable (reply, base,
                             { GROUP_STORAGE_ID, GROUP_BLOCK_ID, GROUP_BLOCK_PATH,
                               GROUP_RECORDING_ID, GROUP_RECORDING_PATH, GROUP_START_TIME,
                               GROUP_STOP_TIME }))
      continue;
    const char *block_id = gdbus_msg_get_string (reply, base + GROUP_BLOCK_ID);
    GTimeVal start, stop;
    read_block_times (block_id, gdbus_msg_get_string (reply, base + GROUP_START_TIME),
                      gdbus_msg_get_string (reply, base + GROUP_STOP_TIME), &start, &stop);
    recording_entry_new_block_full_locked (
        entry, gdbus_msg_get_string (reply, base + GROUP_RECORDING_ID),
        gdbus_msg_get_string (reply, base + GROUP_RECORDING_PATH), block_id,
        gdbus_msg_get_string (reply, base + GROUP_STORAGE_ID),
        gdbus_msg_get_string (reply, base + GROUP_BLOCK_PATH), &start, &stop);
  }
}

// TRUE says only that the reply had two leaves. Either time may still be the invalid one, so
// callers have to test them.
gboolean
dbus_to_utc_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to)
{
  g_return_val_if_fail (reply != NULL, FALSE);
  g_return_val_if_fail (from != NULL && to != NULL, FALSE);
  if (gdbus_msg_get_nbr_parameters (reply) != 2)
    return FALSE;
  parse_time (gdbus_msg_get_string (reply, 0), from);
  parse_time (gdbus_msg_get_string (reply, 1), to);
  return TRUE;
}

gboolean
dbus_to_relative_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to)
{
  g_return_val_if_fail (reply != NULL, FALSE);
  g_return_val_if_fail (from != NULL && to != NULL, FALSE);
  gint64 from_sec, to_sec;
  gint32 from_usec, to_usec;
  if (gdbus_msg_get_nbr_parameters (reply) != 4 || !gdbus_msg_get_int64 (reply, 0, &from_sec)
      || !gdbus_msg_get_int32 (reply, 1, &from_usec) || !gdbus_msg_get_int64 (reply, 2, &to_sec)
      || !gdbus_msg_get_int32 (reply, 3, &to_usec))
    return FALSE;
  from->tv_sec = static_cast<glong> (from_sec);
  from->tv_usec = from_usec;
  to->tv_sec = static_cast<glong> (to_sec);
  to->tv_usec = to_usec;
  return TRUE;
}

gboolean
dbus_to_int64 (GdbusMsgResp *reply, gint64 *out)
{
  // Takes the first leaf and ignores further ones. A NULL or empty reply gives FALSE.
  return gdbus_msg_get_int64 (reply, 0, out);
}
