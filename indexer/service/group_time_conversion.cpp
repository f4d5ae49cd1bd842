// SPDX-License-Identifier: LGPL-2.1-or-later
// The two conversions along a group's relative time line. An open end
// ("" or -1, -1) stays open in the answer; a relative time past the end
// of the line answers the line's end.
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer {

namespace {

bool
answer_failed (ServiceContext &context, GDBusMethodInvocation *call, const char *group_id,
               GErrorPtr error)
{
  reply_query_error (context, call, group_id, error.get ());
  return true;
}

// An open end of a UTC range: "" only; any other text must parse.
bool
parse_utc_end (const char *text, std::optional<gint64> *us)
{
  if (text[0] == '\0') {
    *us = std::nullopt;
    return true;
  }
  *us = iso8601_microseconds (text);
  return us->has_value ();
}

}  // namespace

gboolean
handle_get_recording_group_utc_from_relative_time (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                                   const gchar *group_id, const gchar *storage_id,
                                                   gint64 from_seconds, gint from_microseconds,
                                                   gint64 to_seconds, gint to_microseconds,
                                                   gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (group_id[0] == '\0')
    return reply_invalid_args (call, "group_id is empty");
  std::optional<gint64> from, to;
  if (!parse_relative (from_seconds, from_microseconds, &from))
    return reply_invalid_args (
        call, "from_seconds/from_microseconds %" G_GINT64_FORMAT "/%d are not a relative time",
        from_seconds, from_microseconds);
  if (!parse_relative (to_seconds, to_microseconds, &to))
    return reply_invalid_args (
        call, "to_seconds/to_microseconds %" G_GINT64_FORMAT "/%d are not a relative time",
        to_seconds, to_microseconds);
  if (from.has_value () && to.has_value () && *to < *from)
    return reply_invalid_args (call, "to_seconds is before from_seconds");
  context->volumes.flush_pending (storage_id);
  gint64 now = g_get_real_time ();
  std::optional<gint64> from_utc, to_utc;
  auto convert = [&] (Store &s, GError **e) {
    gint64 value = 0;
    if (from.has_value ()) {
      if (!s.group_utc_from_relative (group_id, *from, now, &value, e))
        return false;
      from_utc = value;
    }
    if (to.has_value ()) {
      if (!s.group_utc_from_relative (group_id, *to, now, &value, e))
        return false;
      to_utc = value;
    }
    // Both open: the group must still exist for the answer to mean "".
    GroupSummary unused;
    return from.has_value () || to.has_value () || s.group_summary (group_id, &unused, e);
  };
  GError *error = nullptr;
  std::string what = "recording group '" + quoted_argument (group_id) + "'";
  if (query_volumes (*context, storage_id, what.c_str (), convert, &error) == nullptr)
    return answer_failed (*context, call, group_id, GErrorPtr (error));
  indexer_db_complete_get_recording_group_utcfrom_relative_time (
      skeleton, call, format_time (from_utc).c_str (), format_time (to_utc).c_str ());
  return TRUE;
}

gboolean
handle_get_recording_group_relative_time_from_utc (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                                   const gchar *group_id, const gchar *storage_id,
                                                   const gchar *from, const gchar *to,
                                                   gpointer user_data)
{
  auto *context = static_cast<ServiceContext *> (user_data);
  if (group_id[0] == '\0')
    return reply_invalid_args (call, "group_id is empty");
  std::optional<gint64> from_us, to_us;
  if (!parse_utc_end (from, &from_us))
    return reply_invalid_args (call, "from '%s' is not an ISO 8601 time",
                               quoted_argument (from).c_str ());
  if (!parse_utc_end (to, &to_us))
    return reply_invalid_args (call, "to '%s' is not an ISO 8601 time",
                               quoted_argument (to).c_str ());
  if (from_us.has_value () && to_us.has_value () && *to_us < *from_us)
    return reply_invalid_args (call, "to '%s' is before from '%s'", quoted_argument (to).c_str (),
                               quoted_argument (from).c_str ());
  context->volumes.flush_pending (storage_id);
  gint64 now = g_get_real_time ();
  std::optional<gint64> from_rel, to_rel;
  auto convert = [&] (Store &s, GError **e) {
    gint64 value = 0;
    if (from_us.has_value ()) {
      if (!s.group_relative_from_utc (group_id, *from_us, now, &value, e))
        return false;
      from_rel = value;
    }
    if (to_us.has_value ()) {
      if (!s.group_relative_from_utc (group_id, *to_us, now, &value, e))
        return false;
      to_rel = value;
    }
    GroupSummary unused;
    return from_us.has_value () || to_us.has_value () || s.group_summary (group_id, &unused, e);
  };
  GError *error = nullptr;
  std::string what = "recording group '" + quoted_argument (group_id) + "'";
  if (query_volumes (*context, storage_id, what.c_str (), convert, &error) == nullptr)
    return answer_failed (*context, call, group_id, GErrorPtr (error));
  gint64 from_seconds, to_seconds;
  gint32 from_microseconds, to_microseconds;
  split_relative (from_rel, &from_seconds, &from_microseconds);
  split_relative (to_rel, &to_seconds, &to_microseconds);
  indexer_db_complete_get_recording_group_relative_time_from_utc (
      skeleton, call, from_seconds, from_microseconds, to_seconds, to_microseconds);
  return TRUE;
}

}  // namespace indexer
