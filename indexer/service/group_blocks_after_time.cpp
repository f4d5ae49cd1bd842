// "GetRecordingGroupBlocksInformationAfterTime": the group's blocks (all
// members) that stop after the time or still run, in start order, at
// most the count asked for, as records of nine texts.
#include "service/handlers.h"
#include "service/replies.h"

namespace indexer {

namespace {

// A bound on one reply, whatever a caller asks for.
constexpr guint MOST_GROUP_BLOCKS = 1000;

GVariant *
group_block_records (const Store &store, const std::vector<GroupBlock> &blocks)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssssss)"));
  std::string volume = reply_text (store.volume_id ());
  for (const GroupBlock &g : blocks) {
    const Block &b = g.block;
    std::string size = std::to_string (b.file_size);
    g_variant_builder_add (&builder, "(sssssssss)", volume.c_str (), reply_text (b.id).c_str (),
                           reply_text (b.path ()).c_str (),
                           reply_text (b.recording_id).c_str (),
                           reply_text (g.recording_base_path).c_str (),
                           format_time (b.start_us).c_str (), format_time (b.stop_us).c_str (),
                           size.c_str (), b.complete ? "Complete" : "Recording");
  }
  return g_variant_builder_end (&builder);
}

} // namespace

gboolean
handle_get_recording_group_blocks_information_after_time (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *group_id,
    const gchar *storage_id, const gchar *from, guint count, gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (group_id[0] == '\0')
    return reply_invalid_args (call, "group_id is empty");
  std::optional<gint64> from_us = parse_time (from);
  if (!from_us.has_value ())
    return reply_invalid_args (call, "from '%s' is not an ISO 8601 time", from);
  std::shared_ptr<Store> store = required_volume (*context, call, "storage_id", storage_id);
  if (store == nullptr)
    return TRUE;
  context->volumes.flush_pending ();
  std::vector<GroupBlock> blocks;
  GError *error = nullptr;
  if (!store->group_blocks_after (group_id, *from_us, MIN (count, MOST_GROUP_BLOCKS), &blocks,
                                  &error)) {
    reply_store_error (call, error);
    g_error_free (error);
    return TRUE;
  }
  indexer_db_complete_get_recording_group_blocks_information_after_time (
      skeleton, call, group_block_records (*store, blocks));
  return TRUE;
}

} // namespace indexer
