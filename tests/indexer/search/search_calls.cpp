// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search_calls.h"

#include <algorithm>

#include "service_calls.h"

// Runs searches over D-Bus and turns their results into plain strings. A search lives under a
// token: a Find call returns it, page_through fetches results with it until the state is
// "Completed", and EndSearch then closes it. All of these calls go through search_call, and
// search_scope builds the scope argument that the Find calls take.
GVariant *
search_call (const char *method, GVariant *args, GError **error)
{
  return indexer_object_call ("com.velk.Indexer.Search1", method, args, 20000, error);
}

// An error that did not come from the remote side gives "" as well, since GLib then has no remote
// name to return.
std::string
search_error_name (const GError *error)
{
  if (error == nullptr)
    return "";
  gchar *name = g_dbus_error_get_remote_error (error);
  std::string out = name != nullptr ? name : "";
  g_free (name);
  return out;
}

namespace {

// Returns a floating reference, which "@as" in search_scope takes over. With the type given up
// front, an empty list still makes a valid array.
GVariant *
strv (const std::vector<std::string> &values)
{
  GVariantBuilder b;
  g_variant_builder_init (&b, G_VARIANT_TYPE ("as"));
  for (const std::string &v : values)
    g_variant_builder_add (&b, "s", v.c_str ());
  return g_variant_builder_end (&b);
}

// Pages through @token with @method until "Completed"; @each sees every
// result.
template <typename Each>
void
page_through (const char *method, const char *token, int max_results, Each each)
{
  std::string state;
  // Only the state ends a search; a short or empty page does not. The guard stops one that never
  // completes, and the assert after the loop then fails.
  for (int guard = 0; guard < 100000 && state != "Completed"; guard++) {
    GError *error = nullptr;
    GVariant *reply =
        search_call (method, g_variant_new ("(siiu)", token, 1, max_results, 1000u), &error);
    g_assert_no_error (error);
    const char *s = nullptr;
    GVariant *results = nullptr;
    // "&s" borrows from the reply, so the state is copied before the unref. "@a*" takes an array
    // of any item type, which lets both kinds of search share this loop.
    g_variant_get (reply, "(&s@a*)", &s, &results);
    state = s;
    g_assert_cmpuint (g_variant_n_children (results), <=, (gsize) max_results);
    for (gsize i = 0; i < g_variant_n_children (results); i++) {
      GVariant *item = g_variant_get_child_value (results, i);
      // The item is released right after, so the callback must copy what it keeps.
      each (item);
      g_variant_unref (item);
    }
    g_variant_unref (results);
    g_variant_unref (reply);
  }
  g_assert_cmpstr (state.c_str (), ==, "Completed");
  GError *error = nullptr;
  GVariant *ended = search_call ("EndSearch", g_variant_new ("(s)", token), &error);
  g_assert_no_error (error);
  g_variant_unref (ended);
}

}  // namespace

GVariant *
search_scope (const std::vector<std::string> &sources, const std::vector<std::string> &recordings,
              const char *filter)
{
  // The scope is floating, so the Find call it is passed to uses it up; build a new one for each
  // search.
  return g_variant_new ("(@as@ass)", strv (sources), strv (recordings), filter);
}

EventLine
event_line (GVariant *event)
{
  const char *recording, *track, *time, *topic;
  GVariantIter *data = nullptr;
  gboolean start = FALSE;
  // The strings are borrowed from the event, but the "a(ss)" iterator is allocated and has to be
  // freed below.
  g_variant_get (event, "(&s&s&s&sa(ss)b)", &recording, &track, &time, &topic, &data, &start);
  std::string line =
      std::string (time) + " " + recording + " " + (track[0] ? track : "-") + " " + topic;
  const char *name, *value;
  while (g_variant_iter_next (data, "(&s&s)", &name, &value))
    line += std::string (" ") + name + "=" + value;
  g_variant_iter_free (data);
  if (start)
    line += " start";
  return line;
}

std::vector<std::string>
search_recording_tokens (GVariant *scope)
{
  GError *error = nullptr;
  GVariant *reply =
      search_call ("FindRecordings", g_variant_new ("(@(asass)iu)", scope, -1, 10000u), &error);
  g_assert_no_error (error);
  const char *token = nullptr;
  // The token points into the reply, so the reply is released only after page_through has ended
  // the search.
  g_variant_get (reply, "(&s)", &token);
  std::vector<std::string> tokens;
  page_through ("GetRecordingSearchResults", token, 2, [&tokens] (GVariant *info) {
    const char *t = nullptr;
    g_variant_get_child (info, 0, "&s", &t);
    tokens.emplace_back (t);
  });
  g_variant_unref (reply);
  std::sort (tokens.begin (), tokens.end ());
  return tokens;
}

std::vector<EventLine>
search_events (const char *start, const char *end, GVariant *scope, const char *topics,
               bool start_state, int max_results)
{
  GError *error = nullptr;
  GVariant *reply = search_call (
      "FindEvents",
      g_variant_new ("(ss@(asass)sbiu)", start, end, scope, topics, start_state, -1, 10000u),
      &error);
  g_assert_no_error (error);
  const char *token = nullptr;
  g_variant_get (reply, "(&s)", &token);
  // Lines stay in the order of arrival, while the recording tokens are sorted.
  std::vector<EventLine> lines;
  page_through ("GetEventSearchResults", token, max_results,
                [&lines] (GVariant *e) { lines.push_back (event_line (e)); });
  g_variant_unref (reply);
  return lines;
}

GVariant *
search_information (const char *token, GError **error)
{
  GVariant *reply = search_call ("GetRecordingInformation", g_variant_new ("(s)", token), error);
  if (reply == nullptr)
    return nullptr;
  // The child has its own reference and outlives the reply.
  GVariant *info = g_variant_get_child_value (reply, 0);
  g_variant_unref (reply);
  return info;
}
