// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported search interface: the generated skeleton, the open
// searches and their keep-alive, and the lifetime methods
// (GetSearchState, EndSearch).
#include "search/search_service.h"

#include <algorithm>

#include "search/search_handlers.h"
#include "service/replies.h"
#include "store/store_error.h"
#include "util/glib_ptr.h"

namespace indexer {

struct SearchService::Impl {
  search::Context context;
  GObjectPtr<IndexerSearch1> skeleton;
};

namespace search {

namespace {

constexpr gint64 LONGEST_KEEP_ALIVE_MS = 3600 * 1000;
constexpr gint64 VOLUME_CHECK_MS = 1000;

struct Handler {
  const char *signal;
  GCallback callback;
};

const Handler HANDLERS[] = {
  { "handle-get-recording-summary", G_CALLBACK (handle_get_recording_summary) },
  { "handle-get-recording-information", G_CALLBACK (handle_get_recording_information) },
  { "handle-get-media-attributes", G_CALLBACK (handle_get_media_attributes) },
  { "handle-find-recordings", G_CALLBACK (handle_find_recordings) },
  { "handle-get-recording-search-results", G_CALLBACK (handle_get_recording_search_results) },
  { "handle-find-events", G_CALLBACK (handle_find_events) },
  { "handle-get-event-search-results", G_CALLBACK (handle_get_event_search_results) },
  { "handle-get-search-state", G_CALLBACK (handle_get_search_state) },
  { "handle-end-search", G_CALLBACK (handle_end_search) },
};

gboolean
on_expiry (gpointer data)
{
  auto *context = static_cast<Context *> (data);
  context->expiry_timer.finished ();
  context->sweep ();
  return G_SOURCE_REMOVE;
}

GVariant *
text_value (const std::string &text)
{
  return g_variant_new_string (reply_text (text).c_str ());
}

GVariant *
time_value (const std::optional<gint64> &us)
{
  return g_variant_new_string (format_time (us).c_str ());
}

std::set<std::string>
string_set (GVariant *strv)
{
  std::set<std::string> out;
  GVariantIter iter;
  const gchar *s = nullptr;
  g_variant_iter_init (&iter, strv);
  while (g_variant_iter_next (&iter, "&s", &s))
    out.insert (s);
  return out;
}

}  // namespace

Context::~Context () = default;

bool
Context::snapshots (std::vector<std::unique_ptr<IndexRows>> *out, GError **error)
{
  volumes.flush_pending ("");
  std::vector<std::shared_ptr<Store>> stores = volumes.all ();
  std::sort (stores.begin (), stores.end (),
             [] (const auto &a, const auto &b) { return a->volume_id () < b->volume_id (); });
  out->clear ();
  for (const auto &store : stores) {
    std::unique_ptr<ReadSnapshot> snapshot = pool.open (store, error);
    if (snapshot == nullptr)
      return false;
    out->push_back (std::make_unique<IndexRows> (std::move (snapshot)));
  }
  return true;
}

gint64
Context::longest_block_us ()
{
  gint64 longest = G_GINT64_CONSTANT (3600) * G_USEC_PER_SEC;
  for (const auto &store : volumes.all ())
    longest = std::max (longest, store->longest_block_us ());
  return longest;
}

void
Context::rearm_expiry ()
{
  expiry_timer.cancel ();
  std::optional<gint64> next = registry.next_expiry ();
  if (!next)
    return;
  gint64 delay_ms = std::max<gint64> (0, (*next - g_get_monotonic_time ()) / 1000 + 1);
  delay_ms = std::min<gint64> (delay_ms, VOLUME_CHECK_MS);
  expiry_timer.start ((guint) delay_ms, on_expiry, this);
}

void
Context::sweep ()
{
  // A search reads files of its volumes: once a volume closed (card
  // pulled, moved) its snapshot must go, or the card stays busy.
  registry.sweep (g_get_monotonic_time (), [this] (const Search &s, std::string *why) {
    for (const std::string &id : s.volume_ids ()) {
      if (volumes.find (id) == nullptr) {
        *why = "its volume '" + id + "' closed";
        return false;
      }
    }
    return true;
  });
  rearm_expiry ();
}

bool
Context::open_search (gint64 keep_alive_us, const SearchMaker &make, std::string *token,
                      GError **error)
{
  sweep ();
  std::vector<std::unique_ptr<IndexRows>> volumes;
  if (!registry.check_room (g_get_monotonic_time (), error) || !snapshots (&volumes, error))
    return false;
  std::unique_ptr<Search> search = make (std::move (volumes), error);
  if (search == nullptr
      || !registry.add (std::move (search), keep_alive_us, g_get_monotonic_time (), token, error))
    return false;
  rearm_expiry ();
  return true;
}

Search *
Context::use (GDBusMethodInvocation *call, const char *token)
{
  sweep ();
  GError *error = nullptr;
  Search *search = registry.use (token, g_get_monotonic_time (), &error);
  rearm_expiry ();
  if (search == nullptr)
    reply_error (call, GErrorPtr (error));
  return search;
}

Search *
Context::use_for_results (GDBusMethodInvocation *call, const char *token, bool events,
                          gint32 min_results, gint32 max_results, guint32 wait_ms,
                          PageLimits *limits)
{
  GError *error = nullptr;
  if (!page_limits (min_results, max_results, wait_ms, limits, &error)) {
    reply_error (call, GErrorPtr (error));
    return nullptr;
  }
  Search *search = use (call, token);
  if (search == nullptr || search->is_event_search () == events)
    return search;
  reply_invalid_args (call, "search '%s' is %s search: ask %s", quoted_argument (token).c_str (),
                      events ? "a recording" : "an event",
                      events ? "GetRecordingSearchResults" : "GetEventSearchResults");
  return nullptr;
}

gboolean
reply_error (GDBusMethodInvocation *call, GErrorPtr error)
{
  if (error->domain == INDEXER_SEARCH_ERROR)
    g_dbus_method_invocation_return_dbus_error (call, ERROR_TOO_MANY_SEARCHES,
                                                reply_message (error->message).c_str ());
  else
    reply_store_error (call, error.get ());
  return TRUE;
}

GVariant *
recording_information_value (const RecordingInformation &info)
{
  GVariantBuilder tracks;
  g_variant_builder_init (&tracks, G_VARIANT_TYPE ("a(sssss)"));
  for (const TrackInformation &t : info.tracks)
    g_variant_builder_add_value (&tracks,
                                 g_variant_new ("(@s@s@s@s@s)", text_value (t.token),
                                                text_value (t.type), text_value (t.description),
                                                time_value (t.data_from), time_value (t.data_to)));
  const SourceInformation &s = info.source;
  return g_variant_new (
      "(@s(@s@s@s@s@s)@s@s@s@a(sssss)@s)", text_value (info.token), text_value (s.id),
      text_value (s.name), text_value (s.location), text_value (s.description),
      text_value (s.address), time_value (info.earliest), time_value (info.latest),
      text_value (info.content), g_variant_builder_end (&tracks), text_value (info.status));
}

bool
read_scope (GVariant *value, SearchScope *out, GError **error)
{
  GVariant *sources = nullptr, *recordings = nullptr;
  const gchar *filter = nullptr;
  g_variant_get (value, "(@as@as&s)", &sources, &recordings, &filter);
  out->sources = string_set (sources);
  out->recordings = string_set (recordings);
  g_variant_unref (sources);
  g_variant_unref (recordings);
  out->filter = InformationFilter::parse (filter, error);
  if (out->filter == nullptr) {
    g_prefix_error (error, "scope: ");
    return false;
  }
  return true;
}

bool
keep_alive (guint32 keep_alive_ms, gint64 *out_us, GError **error)
{
  if (keep_alive_ms == 0 || keep_alive_ms > LONGEST_KEEP_ALIVE_MS) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID,
                 "keep_alive_ms %u: must be from 1 to %" G_GINT64_FORMAT " (an hour)",
                 keep_alive_ms, LONGEST_KEEP_ALIVE_MS);
    return false;
  }
  *out_us = (gint64) keep_alive_ms * 1000;
  return true;
}

gboolean
handle_get_search_state (IndexerSearch1 *skeleton, GDBusMethodInvocation *call, const gchar *token,
                         gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  Search *search = context->use (call, token);
  if (search != nullptr)
    indexer_search1_complete_get_search_state (skeleton, call,
                                               search_state_name (search->state ()));
  return TRUE;
}

gboolean
handle_end_search (IndexerSearch1 *skeleton, GDBusMethodInvocation *call, const gchar *token,
                   gpointer user_data)
{
  auto *context = static_cast<Context *> (user_data);
  context->sweep ();
  GError *error = nullptr;
  std::unique_ptr<Search> search = context->registry.end (token, g_get_monotonic_time (), &error);
  context->rearm_expiry ();
  if (search == nullptr)
    return reply_error (call, GErrorPtr (error));
  indexer_search1_complete_end_search (skeleton, call, format_time (search->end_point ()).c_str ());
  return TRUE;
}

}  // namespace search

std::unique_ptr<SearchService>
search_service_new (GDBusConnection *connection, VolumeDirectory &volumes,
                    const SearchSettings &settings, GError **error)
{
  auto impl = std::unique_ptr<SearchService::Impl> (
      new SearchService::Impl{ search::Context (volumes, settings.max_searches),
                               GObjectPtr<IndexerSearch1> (indexer_search1_skeleton_new ()) });
  for (const search::Handler &h : search::HANDLERS)
    g_signal_connect (impl->skeleton.get (), h.signal, h.callback, &impl->context);
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (impl->skeleton.get ()),
                                         connection, SERVICE_OBJECT_PATH, error))
    return nullptr;
  return std::unique_ptr<SearchService> (new SearchService (std::move (impl)));
}

SearchService::SearchService (std::unique_ptr<Impl> impl) : impl_ (std::move (impl)) {}

SearchService::~SearchService ()
{
  GDBusInterfaceSkeleton *skeleton = G_DBUS_INTERFACE_SKELETON (impl_->skeleton.get ());
  g_dbus_interface_skeleton_unexport (skeleton);
  g_signal_handlers_disconnect_by_data (skeleton, &impl_->context);
}

}  // namespace indexer
