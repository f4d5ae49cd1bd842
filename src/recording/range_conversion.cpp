// SPDX-License-Identifier: LGPL-2.1-or-later
// Converting time ranges of a recording group between UTC and the group's
// relative time line, which the indexer owns.
//
// A relative time of the library is the indexer's relative time plus the
// duration of the blocks removed from the entry since it was made. The
// entry's lock is held across the indexer request, so the start and stop
// times and the removed duration cannot change between the checks, the
// correction and the answer.
#include "recording_entry.h"

#include "dbus/reply_ptr.h"
#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"
#include "util/or_text.h"
#include "util/time_compare.h"

#include <memory>

namespace {

// Returns FALSE so that a caller can set the error and leave in one statement. GLib skips the
// error when the caller passed NULL for it.
gboolean
fail (GError **error, RecordingEntryError code, const gchar *message)
{
  g_set_error_literal (error, RECORDING_ENTRY_ERROR, code, message);
  return FALSE;
}

gboolean
fail_request (GError **error, GdbusMsgResp *reply)
{
  const gchar *text = gdbus_msg_error (reply);
  g_set_error (error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_INDEXER, "%s",
               or_text (text, ""));
  return FALSE;
}

gboolean
check_range (const GTimeVal &from, const GTimeVal &to, GError **error)
{
  bool from_valid = valid (from);
  bool to_valid = valid (to);
  // The order is compared only when both ends are valid. A range with one invalid end passes and
  // goes to the indexer as it is.
  if (from_valid && to_valid && earlier (to, from))
    return fail (error, RECORDING_ENTRY_ERROR_RANGE, "To time is before from time");
  if (!from_valid && !to_valid)
    return fail (error, RECORDING_ENTRY_ERROR_INVALID_TIME, "Invalid time value");
  return TRUE;
}

// Without a group id the request would name no group.
gboolean
check_group_locked (RecordingEntry *entry, GError **error) REQUIRES (entry->lock)
{
  if (entry->group_id != nullptr)
    return TRUE;
  return fail (error, RECORDING_ENTRY_ERROR_NOT_GROUP, "Recording entry is not a recording group");
}

// Seconds and microseconds, borrowing a second below 0 microseconds.
void
subtract (GTimeVal *t, const GTimeVal &amount)
{
  t->tv_sec -= amount.tv_sec;
  t->tv_usec -= amount.tv_usec;
  // Taking 3 s 500000 us from 10 s 200000 us gives 7 s and -300000 us, which the borrow turns into
  // 6 s 700000 us. One borrow is enough while both microsecond parts are between 0 and 999999.
  if (t->tv_usec < 0) {
    t->tv_usec += G_USEC_PER_SEC;
    t->tv_sec -= 1;
  }
}

gboolean
from_utc_locked (RecordingEntry *entry, const GTimeVal &from, const GTimeVal &to,
                 GTimeVal *relative_from, GTimeVal *relative_to, GError **error)
    REQUIRES (entry->lock)
{
  if (!check_group_locked (entry, error))
    return FALSE;
  if (valid (to) && earlier (to, entry->start_time))
    return fail (error, RECORDING_ENTRY_ERROR_RANGE, "To time is before recording start time.");
  if (valid (entry->stop_time) && valid (from) && earlier (entry->stop_time, from))
    return fail (error, RECORDING_ENTRY_ERROR_RANGE, "From time is after recording stop time.");

  ReplyPtr reply (
      dbus_recording_group_convert_utc_to_relative (entry->group_id, entry->storage_id, from, to));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get relative time from DBus for %s. %s", entry->group_id,
            gdbus_msg_error (reply.get ()));
    return fail_request (error, reply.get ());
  }
  if (!dbus_to_relative_time (reply.get (), relative_from, relative_to)) {
    rec_indexer_set_invalid_time (relative_from);
    rec_indexer_set_invalid_time (relative_to);
    return fail (error, RECORDING_ENTRY_ERROR_INDEXER,
                 "Failed to parse response from GetRecordingGroupRelativeTimeFromUTC");
  }
  // An answer that is not a valid time is refused by the sum and kept.
  rec_indexer_sum_time_val (entry->removed_duration, relative_from);
  rec_indexer_sum_time_val (entry->removed_duration, relative_to);
  return TRUE;
}

gboolean
to_utc_locked (RecordingEntry *entry, GTimeVal relative_from, GTimeVal relative_to, GTimeVal *from,
               GTimeVal *to, GError **error) REQUIRES (entry->lock)
{
  if (!check_group_locked (entry, error))
    return FALSE;
  const GTimeVal removed = entry->removed_duration;
  if ((valid (relative_from) && earlier (relative_from, removed))
      || (valid (relative_to) && earlier (relative_to, removed)))
    return fail (error, RECORDING_ENTRY_ERROR_REMOVED_DATA,
                 "Requested duration is within removed data");
  if (valid (relative_from))
    subtract (&relative_from, removed);
  if (valid (relative_to))
    subtract (&relative_to, removed);

  ReplyPtr reply (dbus_recording_group_convert_relative_to_utc (entry->group_id, entry->storage_id,
                                                                relative_from, relative_to));
  if (gdbus_msg_send_failed (reply.get ())) {
    g_info ("Could not get UTC time from DBus for %s. %s", entry->group_id,
            gdbus_msg_error (reply.get ()));
    return fail_request (error, reply.get ());
  }
  GTimeVal answer_from;
  GTimeVal answer_to;
  if (!dbus_to_utc_time (reply.get (), &answer_from, &answer_to))
    return fail (error, RECORDING_ENTRY_ERROR_INDEXER,
                 "Failed to parse response from GetRecordingGroupUTCFromRelativeTime");
  *from = answer_from;
  *to = answer_to;
  return TRUE;
}

}  // namespace

GQuark
recording_entry_error_quark (void)
{
  return g_quark_from_static_string ("RecordingEntry error");
}

gboolean
recording_entry_convert_range_from_utc (RecordingEntry *entry, GTimeVal from, GTimeVal to,
                                        GTimeVal *relative_from, GTimeVal *relative_to,
                                        GError **error)
{
  g_return_val_if_fail (entry != NULL, FALSE);
  g_return_val_if_fail (relative_from != NULL && relative_to != NULL, FALSE);
  // From here on a failed call leaves both outputs invalid.
  rec_indexer_set_invalid_time (relative_from);
  rec_indexer_set_invalid_time (relative_to);
  if (!check_range (from, to, error))
    return FALSE;
  MutexLock lock (entry->lock);
  return from_utc_locked (entry, from, to, relative_from, relative_to, error);
}

gboolean
recording_entry_convert_range_to_utc (RecordingEntry *entry, GTimeVal relative_from,
                                      GTimeVal relative_to, GTimeVal *from, GTimeVal *to,
                                      GError **error)
{
  g_return_val_if_fail (entry != NULL, FALSE);
  g_return_val_if_fail (from != NULL && to != NULL, FALSE);
  if (!check_range (relative_from, relative_to, error))
    return FALSE;
  // Other operations that need this lock wait until the indexer has answered.
  MutexLock lock (entry->lock);
  return to_utc_locked (entry, relative_from, relative_to, from, to, error);
}
