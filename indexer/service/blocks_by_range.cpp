// SPDX-License-Identifier: LGPL-2.1-or-later
// "GetRecordingBlocksInformationByRange": the recording's blocks that
// overlap [from, to), as records of seven texts.
#include "service/block_records.h"
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer {

gboolean
handle_get_recording_blocks_information_by_range (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                                  const gchar *recording_id,
                                                  const gchar *storage_id, const gchar *from,
                                                  const gchar *to, gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (recording_id[0] == '\0')
    return reply_invalid_args (call, "recording_id is empty");
  std::optional<gint64> from_us = iso8601_microseconds (from);
  if (!from_us.has_value ())
    return reply_invalid_args (call, "from '%s' is not an ISO 8601 time",
                               quoted_argument (from).c_str ());
  std::optional<gint64> to_us = iso8601_microseconds (to);
  if (!to_us.has_value ())
    return reply_invalid_args (call, "to '%s' is not an ISO 8601 time",
                               quoted_argument (to).c_str ());
  if (*to_us < *from_us)
    return reply_invalid_args (call, "to '%s' is before from '%s'", quoted_argument (to).c_str (),
                               quoted_argument (from).c_str ());
  std::shared_ptr<Store> store = required_volume (*context, call, "storage_id", storage_id);
  if (store == nullptr)
    return TRUE;
  context->volumes.flush_pending (storage_id);
  // Each row goes straight into the reply as the query reads it.
  BlockRecords records (*store);
  GError *raw = nullptr;
  if (!store->visit_blocks_by_range (
          recording_id, *from_us, *to_us, [&records] (const BlockView &b) { records.add (b); },
          &raw)) {
    GErrorPtr error (raw);
    reply_query_error (*context, call, recording_id, error.get ());
    return TRUE;
  }
  indexer_db_complete_get_recording_blocks_information_by_range (skeleton, call, records.end ());
  return TRUE;
}

}  // namespace indexer
