// "GetRecordingBlocksInformationByRange": the recording's blocks that
// overlap [from, to), as records of seven texts.
#include "service/handlers.h"
#include "service/replies.h"

namespace indexer {

namespace {

GVariant *
block_records (const Store &store, const std::vector<Block> &blocks)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssss)"));
  std::string volume = reply_text (store.volume_id ());
  for (const Block &b : blocks) {
    GVariant *fields[] = {
      g_variant_new_string (volume.c_str ()),
      g_variant_new_string (format_time (b.start_us).c_str ()),
      g_variant_new_string (format_time (b.stop_us).c_str ()),
      g_variant_new_string (reply_text (b.path ()).c_str ()),
      g_variant_new_string (reply_text (b.id).c_str ()),
      g_variant_new_string (std::to_string (b.file_size).c_str ()),
      g_variant_new_string (b.complete ? "Complete" : "Recording"),
    };
    g_variant_builder_add_value (&builder, g_variant_new_tuple (fields, G_N_ELEMENTS (fields)));
  }
  return g_variant_builder_end (&builder);
}

} // namespace

gboolean
handle_get_recording_blocks_information_by_range (IndexerDb *skeleton,
                                                  GDBusMethodInvocation *call,
                                                  const gchar *recording_id,
                                                  const gchar *storage_id, const gchar *from,
                                                  const gchar *to, gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (recording_id[0] == '\0')
    return reply_invalid_args (call, "recording_id is empty");
  std::optional<gint64> from_us = parse_time (from);
  if (!from_us.has_value ())
    return reply_invalid_args (call, "from '%s' is not an ISO 8601 time", from);
  std::optional<gint64> to_us = parse_time (to);
  if (!to_us.has_value ())
    return reply_invalid_args (call, "to '%s' is not an ISO 8601 time", to);
  if (*to_us < *from_us)
    return reply_invalid_args (call, "to '%s' is before from '%s'", to, from);
  std::shared_ptr<Store> store = required_volume (*context, call, "storage_id", storage_id);
  if (store == nullptr)
    return TRUE;
  context->volumes.flush_pending ();
  std::vector<Block> blocks;
  GError *error = nullptr;
  if (!store->blocks_by_range (recording_id, *from_us, *to_us, &blocks, &error)) {
    reply_store_error (call, error);
    g_error_free (error);
    return TRUE;
  }
  indexer_db_complete_get_recording_blocks_information_by_range (skeleton, call,
                                                                 block_records (*store, blocks));
  return TRUE;
}

} // namespace indexer
