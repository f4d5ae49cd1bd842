/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The open searches by token: at most a configured number at once, each
// ended by EndSearch or by its keep-alive running out without a request.
// The tokens of the last searches that ended are remembered (a bounded
// number) so that a late request hears why its token is gone.
//
// Threads: the main loop's only.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "search/search.h"

namespace indexer {

// Errors of the registry beyond the store's domain (NOT_FOUND, INVALID).
enum SearchError {
  SEARCH_ERROR_TOO_MANY,  // the bound on open searches is reached
};
GQuark search_error_quark ();
#define INDEXER_SEARCH_ERROR (indexer::search_error_quark ())

class SearchRegistry {
public:
  explicit SearchRegistry (guint max_searches);

  guint max_searches () const { return max_searches_; }
  size_t size () const { return open_.size (); }

  // false with SEARCH_ERROR_TOO_MANY when no search may be added now
  // (expired searches are dropped first).
  bool check_room (gint64 now_us, GError **error);
  // Takes @search with a new token; SEARCH_ERROR_TOO_MANY when the bound
  // is reached (expired searches are dropped first).
  bool add (std::unique_ptr<Search> search, gint64 keep_alive_us, gint64 now_us, std::string *token,
            GError **error);
  // The search of @token, its keep-alive renewed; nullptr with
  // STORE_ERROR_NOT_FOUND (naming expiry or its end when known).
  Search *use (const std::string &token, gint64 now_us, GError **error);
  // Removes the search and gives it back (for its end point).
  std::unique_ptr<Search> end (const std::string &token, gint64 now_us, GError **error);

  // Ends every search whose keep-alive ran out by @now_us, and every one
  // @still_valid refuses (its reason in @why), logging each.
  using Validity = std::function<bool (const Search &search, std::string *why)>;
  void sweep (gint64 now_us, const Validity &still_valid);
  // When the next keep-alive runs out; nullopt without open searches.
  std::optional<gint64> next_expiry () const;

private:
  void forget (std::map<std::string, std::unique_ptr<Search>>::iterator it, std::string why);
  std::string new_token ();

  guint max_searches_;
  std::map<std::string, std::unique_ptr<Search>> open_;
  std::deque<std::pair<std::string, std::string>> ended_;  // token, why
};

}  // namespace indexer
