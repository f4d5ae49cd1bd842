// SPDX-License-Identifier: LGPL-2.1-or-later
// "GetRecordingEstimatedSizeByRange": the bytes of the recording's
// blocks overlapping [start, stop), each prorated by the share of its
// duration inside the range.
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer {

gboolean
handle_get_recording_estimated_size_by_range (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                              const gchar *storage_id, const gchar *recording_id,
                                              const gchar *start, const gchar *stop,
                                              gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (recording_id[0] == '\0')
    return reply_invalid_args (call, "recording_id is empty");
  std::optional<gint64> start_us = iso8601_microseconds (start);
  if (!start_us.has_value ())
    return reply_invalid_args (call, "start '%s' is not an ISO 8601 time",
                               quoted_argument (start).c_str ());
  std::optional<gint64> stop_us = iso8601_microseconds (stop);
  if (!stop_us.has_value ())
    return reply_invalid_args (call, "stop '%s' is not an ISO 8601 time",
                               quoted_argument (stop).c_str ());
  if (*stop_us < *start_us)
    return reply_invalid_args (call, "stop '%s' is before start '%s'",
                               quoted_argument (stop).c_str (), quoted_argument (start).c_str ());
  std::shared_ptr<Store> store = required_volume (*context, call, "storage_id", storage_id);
  if (store == nullptr)
    return TRUE;
  context->volumes.flush_pending (storage_id);
  gint64 size = 0;
  GError *raw = nullptr;
  if (!store->estimated_size (recording_id, *start_us, *stop_us, g_get_real_time (), &size, &raw)) {
    GErrorPtr error (raw);
    reply_query_error (*context, call, recording_id, error.get ());
    return TRUE;
  }
  indexer_db_complete_get_recording_estimated_size_by_range (skeleton, call, size);
  return TRUE;
}

}  // namespace indexer
