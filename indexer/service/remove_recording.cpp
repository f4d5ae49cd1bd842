// SPDX-License-Identifier: LGPL-2.1-or-later
// "RemoveRecording": the recording's rows (recording, streams, blocks)
// leave the index of the volume that holds it, and the volume directory
// removes its files (and says so with "DeletedRecording").
#include "service/caller_access.h"
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"

namespace indexer {

bool
VolumeDirectory::remove_recording (Store &store, const std::string &recording_id, GError **error)
{
  Store::Batch batch (store);
  return batch.remove_recording (recording_id, error) && batch.commit (error);
}

gboolean
handle_remove_recording (IndexerDb *skeleton, GDBusMethodInvocation *call,
                         const gchar *recording_id, gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  // Before anything else: a caller that may not delete learns nothing
  // about the recording either.
  std::string why;
  if (!caller_may_delete (call, context->access_group, &why)) {
    g_info ("Refused RemoveRecording of recording '%s': %s",
            quoted_argument (recording_id).c_str (), why.c_str ());
    return reply_access_denied (call, "RemoveRecording refused: %s", why.c_str ());
  }
  if (recording_id[0] == '\0')
    return reply_invalid_args (call, "recording_id is empty");
  // Pending ingest first: a recording whose events are still queued is
  // removed, not recreated behind the reply.
  context->volumes.flush_pending ("");
  GError *raw = nullptr;
  std::string what = "recording '" + quoted_argument (recording_id) + "'";
  std::shared_ptr<Store> store = query_volumes (
      *context, "", what.c_str (),
      [&] (Store &s, GError **e) { return context->volumes.remove_recording (s, recording_id, e); },
      &raw);
  if (store == nullptr) {
    GErrorPtr error (raw);
    reply_query_error (*context, call, recording_id, error.get ());
    return TRUE;
  }
  indexer_db_complete_remove_recording (skeleton, call);
  return TRUE;
}

}  // namespace indexer
