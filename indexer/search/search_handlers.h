/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the search's handlers share: the volumes, the open searches and
// their keep-alive timer, snapshots of every open volume, the reply
// values; and one handler per method (recording_handlers.cpp,
// event_handlers.cpp, search_service.cpp), connected by search_service.cpp.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "indexer-search-generated.h"
#include "search/context_timeout.h"
#include "search/read_snapshot.h"
#include "search/search_registry.h"
#include "search/search_service.h"
#include "util/glib_ptr.h"

namespace indexer::search {

struct Context {
  VolumeDirectory &volumes;
  SnapshotPool pool;  // before the searches, whose snapshots it takes back
  SearchRegistry registry;
  ContextTimeout expiry_timer;

  Context (VolumeDirectory &v, guint max_searches) : volumes (v), registry (max_searches) {}
  ~Context ();
  Context (const Context &) = delete;
  Context &operator= (const Context &) = delete;

  // Commits pending ingest, then takes a snapshot of every open volume
  // (in storage id order). false with @error when one cannot be read.
  bool snapshots (std::vector<std::unique_ptr<IndexRows>> *out, GError **error);
  // The longest block any open volume accepts: how far back a walk
  // looks for a block that holds its start.
  gint64 longest_block_us ();
  // After any change of the open searches: the timer fires at the next
  // keep-alive's end, and at least every second while searches are open
  // (so one whose volume closed lets go of its index soon).
  void rearm_expiry ();
  // Drops expired searches and those whose volume closed.
  void sweep ();
  // Opens a search: refused (TOO_MANY) before any snapshot is taken when
  // the bound is reached; else @make builds it on snapshots of every open
  // volume (nullptr with its error), and it is kept under a new @token.
  using SearchMaker = std::function<std::unique_ptr<Search> (
      std::vector<std::unique_ptr<IndexRows>> volumes, GError **error)>;
  bool open_search (gint64 keep_alive_us, const SearchMaker &make, std::string *token,
                    GError **error);
  // The search of @token (keep-alive renewed); answers @call with
  // NotFound and returns nullptr otherwise.
  Search *use (GDBusMethodInvocation *call, const char *token);
  // The same for a results call, which must name a search of its kind
  // (@events) and page limits that can be used; @limits filled.
  Search *use_for_results (GDBusMethodInvocation *call, const char *token, bool events,
                           gint32 min_results, gint32 max_results, guint32 wait_ms,
                           PageLimits *limits);
};

// Answers @call with the D-Bus error @error maps to (and frees it) and
// returns TRUE.
gboolean reply_error (GDBusMethodInvocation *call, GErrorPtr error);

// Reply values; every text goes through reply_text (valid UTF-8).
GVariant *recording_information_value (const RecordingInformation &info);
// A scope "(asass)"; nullptr-free @out, false with @error (INVALID) for
// a filter that cannot be used.
bool read_scope (GVariant *value, SearchScope *out, GError **error);
// A keep-alive of 1 ms to an hour, else INVALID naming it.
bool keep_alive (guint32 keep_alive_ms, gint64 *out_us, GError **error);

gboolean handle_get_recording_summary (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                       gpointer user_data);
gboolean handle_get_recording_information (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                           const gchar *token, gpointer user_data);
gboolean handle_get_media_attributes (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                      const gchar *const *tokens, const gchar *time,
                                      gpointer user_data);
gboolean handle_find_recordings (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                 GVariant *scope, gint max_matches, guint keep_alive_ms,
                                 gpointer user_data);
gboolean handle_get_recording_search_results (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                              const gchar *token, gint min_results,
                                              gint max_results, guint wait_ms, gpointer user_data);
gboolean handle_find_events (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                             const gchar *start_point, const gchar *end_point, GVariant *scope,
                             const gchar *search_filter, gboolean include_start_state,
                             gint max_matches, guint keep_alive_ms, gpointer user_data);
gboolean handle_get_event_search_results (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                          const gchar *token, gint min_results, gint max_results,
                                          guint wait_ms, gpointer user_data);
gboolean handle_get_search_state (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                                  const gchar *token, gpointer user_data);
gboolean handle_end_search (IndexerSearch1 *skeleton, GDBusMethodInvocation *call,
                            const gchar *token, gpointer user_data);

}  // namespace indexer::search
