// SPDX-License-Identifier: LGPL-2.1-or-later
// "GetRecordingGroupBlocksInformationAfterTime": the group's blocks (all
// members) that stop after the time or still run, in start order, at
// most the count asked for, as records of nine texts.
#include "service/block_records.h"
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer {

namespace {

// A bound on one reply, whatever a caller asks for.
constexpr guint MOST_GROUP_BLOCKS = 1000;

}  // namespace

gboolean
handle_get_recording_group_blocks_information_after_time (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *group_id,
    const gchar *storage_id, const gchar *from, guint count, gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (group_id[0] == '\0')
    return reply_invalid_args (call, "group_id is empty");
  std::optional<gint64> from_us = iso8601_microseconds (from);
  if (!from_us.has_value ())
    return reply_invalid_args (call, "from '%s' is not an ISO 8601 time",
                               quoted_argument (from).c_str ());
  std::shared_ptr<Store> store = required_volume (*context, call, "storage_id", storage_id);
  if (store == nullptr)
    return TRUE;
  context->volumes.flush_pending (storage_id);
  std::vector<GroupBlock> blocks;
  GError *raw = nullptr;
  if (!store->group_blocks_after (group_id, *from_us, MIN (count, MOST_GROUP_BLOCKS), &blocks,
                                  &raw)) {
    GErrorPtr error (raw);
    reply_query_error (*context, call, group_id, error.get ());
    return TRUE;
  }
  indexer_db_complete_get_recording_group_blocks_information_after_time (
      skeleton, call, group_block_records (*store, blocks));
  return TRUE;
}

}  // namespace indexer
