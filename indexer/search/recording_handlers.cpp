// SPDX-License-Identifier: LGPL-2.1-or-later
// The recording side of the search: GetRecordingSummary,
// GetRecordingInformation, GetMediaAttributes, FindRecordings and
// GetRecordingSearchResults.
#include "search/search_handlers.h"
#include "service/replies.h"
#include "store/store_error.h"
#include "util/glib_ptr.h"
#include "util/iso8601_microseconds.h"

namespace indexer::search {

namespace {

// Answers the recording calls of the D-Bus search interface. The summary, information and media
// attribute handlers take the volumes' rows into a local vector, read what they need and let the
// snapshots go on return. Finding recordings instead moves the rows into a RecordingCursor owned
// by a Search, and gives the client a token; later result calls present that token and draw pages
// from the same Search. Failures go back through reply_error() as the call's answer.
constexpr guint SUMMARY_PAGE = 256;

// The recording of @token on the first volume that holds it.
bool
find_recording (std::vector<std::unique_ptr<IndexRows>> &volumes, const std::string &token,
                IndexRows **rows, Recording *out, GError **error)
{
  // *rows borrows from @volumes, so the vector must outlive its use. When two volumes hold the
  // same id, the earlier one answers.
  for (auto &v : volumes) {
    GError *raw = nullptr;
    if (v->recording (token, out, &raw)) {
      *rows = v.get ();
      return true;
    }
    GErrorPtr local (raw);
    // Only 'not found' lets the search go on. A volume that fails to read ends it, because the
    // recording might be there and a later 'not found' would be wrong.
    if (!g_error_matches (local.get (), INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND)) {
      g_propagate_error (error, local.release ());
      return false;
    }
  }
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
               "recording '%s' is on no open volume", quoted_argument (token.c_str ()).c_str ());
  return false;
}

// The earliest start and the latest stop (now for a running block) of
// every recording on @rows, and how many recordings it holds.
bool
summarise (IndexRows &rows, gint64 now_us, std::optional<gint64> *from,
           std::optional<gint64> *until, guint *count, GError **error)
{
  // @from, @until and @count are added to, not reset, so one set of variables can gather several
  // volumes.
  std::string after;
  std::vector<Recording> page;
  do {
    if (!rows.recordings_after (after, SUMMARY_PAGE, &page, error))
      return false;
    for (const Recording &r : page) {
      after = r.id;
      (*count)++;
      std::optional<BlockSpan> first, last;
      if (!rows.block_span (r.id, &first, &last, error))
        return false;
      if (first && (!*from || first->start_us < **from))
        *from = first->start_us;
      // A recording without blocks is counted but moves neither bound; its 0 is never compared, as
      // the test of last comes first.
      gint64 end = last ? last->stop_us.value_or (now_us) : 0;
      if (last && (!*until || end > **until))
        *until = end;
    }
  } while (page.size () == SUMMARY_PAGE);
  return true;
}

GVariant *
track_attributes_value (const TrackInformation &track, const Stream &stream)
{
  StreamAttributes a = stream_attributes (stream);
  GVariantBuilder values;
  g_variant_builder_init (&values, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&values, "{sv}", "Encoding",
                         g_variant_new_string (reply_text (a.encoding).c_str ()));
  // A value the stream lacks is left out of the dictionary, not sent as 0.
  const std::pair<const char *, const std::optional<gint64> *> numbers[] = {
    { "Width", &a.width },
    { "Height", &a.height },
    { "Bitrate", &a.bitrate },
    { "SampleRate", &a.sample_rate },
  };
  for (const auto &[name, value] : numbers)
    if (value->has_value ())
      g_variant_builder_add (&values, "{sv}", name, g_variant_new_int32 ((gint32) * *value));
  if (a.frame_rate)
    g_variant_builder_add (&values, "{sv}", "FrameRate", g_variant_new_double (*a.frame_rate));
  // The @ puts the finished dictionary in as it is and takes over its floating reference, so there
  // is nothing to release.
  return g_variant_new ("(sss@a{sv})", reply_text (track.token).c_str (),
                        reply_text (track.type).c_str (), reply_text (track.description).c_str (),
                        g_variant_builder_end (&values));
}

// The attributes of @r's tracks, when its data spans @at_us.
bool
media_attributes (IndexRows &rows, const Recording &r, gint64 at_us, gint64 now_us,
                  GVariantBuilder *out, GError **error)
{
  RecordingInformation info;
  std::vector<Stream> streams;
  if (!recording_information (rows, r, now_us, &info, error)
      || !rows.streams (r.id, &streams, error))
    return false;
  // Both ends count: with earliest 100 and latest 200, 200 is inside and 201 is not. Without a
  // latest there is no upper bound. Gaps between blocks are not looked at. A recording outside the
  // span is left out of the reply, which is no error.
  if (!info.earliest || *info.earliest > at_us || (info.latest && *info.latest < at_us))
    return true;
  // Started after the last early return, so no path leaves an unfinished builder behind.
  GVariantBuilder tracks;
  g_variant_builder_init (&tracks, G_VARIANT_TYPE ("a(sssa{sv})"));
  // Tracks and streams are paired by position, which needs recording_information() to list tracks
  // in the order streams() gives, video first.
  for (size_t i = 0; i < info.tracks.size () && i < streams.size (); i++)
    g_variant_builder_add_value (&tracks, track_attributes_value (info.tracks[i], streams[i]));
  g_variant_builder_add (out, "(s@a(sssa{sv})ss)", reply_text (r.id).c_str (),
                         g_variant_builder_end (&tracks), format_time (info.earliest).c_str (),
                         format_time (info.latest).c_str ());
  return true;
}

}  // namespace

gboolean
handle_get_recording_summary (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                              gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  std::vector<std::unique_ptr<IndexRows>> volumes;
  GError *error = nullptr;
  if (!context->snapshots (&volumes, &error))
    return reply_error (call, GErrorPtr (error));
  std::optional<gint64> from, until;
  guint count = 0;
  // One clock reading for all volumes, so every block still running ends at the same moment in the
  // summary.
  gint64 now_us = g_get_real_time ();
  // One unreadable volume fails the whole call rather than giving a partial summary.
  for (auto &v : volumes)
    if (!summarise (*v, now_us, &from, &until, &count, &error))
      return reply_error (call, GErrorPtr (error));
  indexer_search1_complete_get_recording_summary (skeleton, call, format_time (from).c_str (),
                                                  format_time (until).c_str (), count);
  return TRUE;
}

gboolean
handle_get_recording_information (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                  const gchar *token, gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  if (token[0] == '\0')
    return reply_invalid_args (call, "recording_token is empty");
  std::vector<std::unique_ptr<IndexRows>> volumes;
  GError *error = nullptr;
  IndexRows *rows = nullptr;
  Recording r;
  RecordingInformation info;
  // The order matters: each step needs what the one before filled in, and || stops before rows is
  // used while it is still null.
  if (!context->snapshots (&volumes, &error) || !find_recording (volumes, token, &rows, &r, &error)
      || !recording_information (*rows, r, g_get_real_time (), &info, &error))
    return reply_error (call, GErrorPtr (error));
  indexer_search1_complete_get_recording_information (skeleton, call,
                                                      recording_information_value (info));
  return TRUE;
}

gboolean
handle_get_media_attributes (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                             const gchar *const *tokens, const gchar *time, gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  std::optional<gint64> at = iso8601_microseconds (time);
  if (!at)
    return reply_invalid_args (call, "time '%s' is not an ISO 8601 time",
                               quoted_argument (time).c_str ());
  std::vector<std::unique_ptr<IndexRows>> volumes;
  GError *error = nullptr;
  if (!context->snapshots (&volumes, &error))
    return reply_error (call, GErrorPtr (error));
  GVariantBuilder out;
  g_variant_builder_init (&out, G_VARIANT_TYPE ("a(sa(sssa{sv})ss)"));
  gint64 now_us = g_get_real_time ();
  // One token that is not found fails the whole call, whatever the others gave.
  for (const gchar *const *token = tokens; *token != nullptr; token++) {
    IndexRows *rows = nullptr;
    Recording r;
    if (!find_recording (volumes, *token, &rows, &r, &error)
        || !media_attributes (*rows, r, *at, now_us, &out, &error)) {
      // An unfinished builder must be cleared, or the entries of earlier tokens leak.
      g_variant_builder_clear (&out);
      return reply_error (call, GErrorPtr (error));
    }
  }
  indexer_search1_complete_get_media_attributes (skeleton, call, g_variant_builder_end (&out));
  return TRUE;
}

gboolean
handle_find_recordings (IndexerSearch1 *skeleton, GDBusMethodInvocation *call, GVariant *scope,
                        gint max_matches, guint keep_alive_ms, gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  SearchScope s;
  gint64 keep_alive_us = 0;
  GError *error = nullptr;
  if (!read_scope (scope, &s, &error) || !keep_alive (keep_alive_ms, &keep_alive_us, &error))
    return reply_error (call, GErrorPtr (error));
  // A plain cast would turn -1 into 18446744073709551615; zero and negative limits both become 0.
  guint64 matches = max_matches > 0 ? (guint64) max_matches : 0;
  std::string token;
  bool opened = context->open_search (
      keep_alive_us,
      [&] (std::vector<std::unique_ptr<IndexRows>> volumes, GError **) {
        // The lambda uses this function's locals by reference and moves the scope out, so it must
        // run before open_search() returns and not more than once. The clock is read once here,
        // and the cursor uses that time for every later page.
        auto cursor = std::make_unique<RecordingCursor> (std::move (volumes), std::move (s),
                                                         g_get_real_time ());
        return std::make_unique<Search> (std::move (cursor), matches);
      },
      &token, &error);
  if (!opened)
    return reply_error (call, GErrorPtr (error));
  indexer_search1_complete_find_recordings (skeleton, call, token.c_str ());
  return TRUE;
}

gboolean
handle_get_recording_search_results (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                     const gchar *token, gint min_results, gint max_results,
                                     guint wait_ms, gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  PageLimits limits;
  Search *search =
      context->use_for_results (call, token, false, min_results, max_results, wait_ms, &limits);
  // No search means use_for_results() has already dealt with @call, so it must not be answered
  // again.
  if (search == nullptr)
    return TRUE;
  GError *error = nullptr;
  std::vector<RecordingInformation> page;
  if (!search->recording_page (limits, &page, &error))
    return reply_error (call, GErrorPtr (error));
  GVariantBuilder results;
  g_variant_builder_init (&results, G_VARIANT_TYPE ("a(s(sssss)sssa(sssss)s)"));
  for (const RecordingInformation &info : page)
    g_variant_builder_add_value (&results, recording_information_value (info));
  // The state is asked for after the page was taken, so it tells the client where this page left
  // the search.
  indexer_search1_complete_get_recording_search_results (
      skeleton, call, search_state_name (search->state ()), g_variant_builder_end (&results));
  return TRUE;
}

}  // namespace indexer::search
