// SPDX-License-Identifier: LGPL-2.1-or-later
// Recording records: "GetRecordingInformation" for one recording,
// "GetRecordingGroupInformation" for a group (named by its first member,
// spanning its members' first start to last stop, no stop while any runs).
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

// The ten texts, in the order of the record.
void
complete_record (IndexerDb *skeleton, GDBusMethodInvocation *call, const Store &store,
                 const Recording &r, gint64 start_us, const std::optional<gint64> &stop_us,
                 bool group)
{
  // Both times come from the caller rather than from the record, since a group's times are not
  // those of its first member. An empty stop becomes "".
  std::string start = format_time (start_us);
  std::string stop = format_time (stop_us);
  // The array owns the converted texts until the reply call below has returned, so the c_str()
  // pointers stay valid. Order is the contract here: every field is a string, so swapping two
  // would still compile and send wrong answers.
  std::string fields[] = { reply_text (store.volume_id ()),
                           start,
                           stop,
                           reply_text (r.base_path),
                           reply_text (r.id),
                           reply_text (r.trigger_type),
                           reply_text (r.source),
                           reply_text (r.trigger_name),
                           reply_text (r.group_id),
                           reply_text (r.trigger_trigger) };
  auto complete = group ? indexer_db_complete_get_recording_group_information
                        : indexer_db_complete_get_recording_information;
  complete (skeleton, call, fields[0].c_str (), fields[1].c_str (), fields[2].c_str (),
            fields[3].c_str (), fields[4].c_str (), fields[5].c_str (), fields[6].c_str (),
            fields[7].c_str (), fields[8].c_str (), fields[9].c_str ());
}

}  // namespace

// Returns TRUE on each path because a reply, good or bad, has been sent by then; FALSE would let
// GDBus answer the same call a second time.
gboolean
handle_get_recording_information (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                  const gchar *recording_id, const gchar *storage_id,
                                  gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (recording_id[0] == '\0')
    return reply_invalid_args (call, "recording_id is empty");
  // Comes after the check for an empty id, so a malformed call does not wait for ingest, and
  // before the query, so the query sees the committed rows.
  context->volumes.flush_pending (storage_id);
  Recording recording;
  GError *raw = nullptr;
  std::string what = "recording '" + quoted_argument (recording_id) + "'";
  // The lambda fills the local record by reference, and the returned store tells which volume
  // answered. With storage_id "" that is the only source of the volume id put in the reply.
  std::shared_ptr<Store> store = query_volumes (
      *context, storage_id, what.c_str (),
      [&] (Store &s, GError **e) { return s.recording (recording_id, &recording, e); }, &raw);
  if (store == nullptr) {
    // Takes ownership of the error, so it is freed once the reply has been made from it.
    GErrorPtr error (raw);
    reply_query_error (*context, call, recording_id, error.get ());
    return TRUE;
  }
  complete_record (skeleton, call, *store, recording, recording.start_us, recording.stop_us, false);
  return TRUE;
}

// Follows the same steps as the single recording, but mixes two sources: ids, path and trigger
// texts come from the first member, the times from the group. If the first member stopped at 20 s
// and group.stop_us is 30 s, the reply says 30 s.
gboolean
handle_get_recording_group_information (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                        const gchar *group_id, const gchar *storage_id,
                                        gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (group_id[0] == '\0')
    return reply_invalid_args (call, "group_id is empty");
  context->volumes.flush_pending (storage_id);
  GroupSummary group;
  GError *raw = nullptr;
  std::string what = "recording group '" + quoted_argument (group_id) + "'";
  std::shared_ptr<Store> store = query_volumes (
      *context, storage_id, what.c_str (),
      [&] (Store &s, GError **e) { return s.group_summary (group_id, &group, e); }, &raw);
  if (store == nullptr) {
    GErrorPtr error (raw);
    reply_query_error (*context, call, group_id, error.get ());
    return TRUE;
  }
  complete_record (skeleton, call, *store, group.first_member, group.start_us, group.stop_us, true);
  return TRUE;
}

}  // namespace indexer
