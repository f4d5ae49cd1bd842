// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/search_registry.h"

#include "service/replies.h"
#include "store/store_error.h"
#include "util/glib_ptr.h"

G_DEFINE_QUARK (indexer - search - error - quark, indexer_search_error)

namespace indexer {

namespace {

// Enough to explain a late request from any recent client; a token older
// than that is simply unknown.
constexpr size_t REMEMBERED_ENDED = 256;

bool
expired (const Search &s, gint64 now_us)
{
  return now_us - s.last_use_us > s.keep_alive_us;
}

std::string
expiry_reason (const Search &s)
{
  return "it expired: no request named it for its keep-alive of "
         + std::to_string (s.keep_alive_us / 1000) + " ms";
}

}  // namespace

GQuark
search_error_quark ()
{
  return indexer_search_error_quark ();
}

SearchRegistry::SearchRegistry (guint max_searches) : max_searches_ (max_searches) {}

std::string
SearchRegistry::new_token ()
{
  for (;;) {
    GCharPtr text (g_strdup_printf ("search-%08x%08x", g_random_int (), g_random_int ()));
    if (open_.count (text.get ()) == 0)
      return text.get ();
  }
}

void
SearchRegistry::forget (std::map<std::string, std::unique_ptr<Search>>::iterator it,
                        std::string why)
{
  g_info ("Search '%s' ended: %s", it->first.c_str (), why.c_str ());
  ended_.emplace_back (it->first, std::move (why));
  if (ended_.size () > REMEMBERED_ENDED)
    ended_.pop_front ();
  open_.erase (it);
}

bool
SearchRegistry::check_room (gint64 now_us, GError **error)
{
  sweep (now_us, nullptr);
  if (open_.size () < max_searches_)
    return true;
  g_set_error (error, INDEXER_SEARCH_ERROR, SEARCH_ERROR_TOO_MANY,
               "%u searches are open, the most this service keeps (MaxSearches): end one "
               "with EndSearch or let its keep-alive run out",
               max_searches_);
  return false;
}

bool
SearchRegistry::add (std::unique_ptr<Search> search, gint64 keep_alive_us, gint64 now_us,
                     std::string *token, GError **error)
{
  if (!check_room (now_us, error))
    return false;
  search->keep_alive_us = keep_alive_us;
  search->last_use_us = now_us;
  *token = new_token ();
  open_.emplace (*token, std::move (search));
  return true;
}

Search *
SearchRegistry::use (const std::string &token, gint64 now_us, GError **error)
{
  auto it = open_.find (token);
  if (it != open_.end () && expired (*it->second, now_us))
    forget (it, expiry_reason (*it->second));
  else if (it != open_.end ()) {
    it->second->last_use_us = now_us;
    return it->second.get ();
  }
  for (auto e = ended_.rbegin (); e != ended_.rend (); ++e) {
    if (e->first == token) {
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                   "search '%s' is no longer open: %s", quoted_argument (token.c_str ()).c_str (),
                   e->second.c_str ());
      return nullptr;
    }
  }
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND, "no search '%s'",
               quoted_argument (token.c_str ()).c_str ());
  return nullptr;
}

std::unique_ptr<Search>
SearchRegistry::end (const std::string &token, gint64 now_us, GError **error)
{
  if (use (token, now_us, error) == nullptr)
    return nullptr;
  auto it = open_.find (token);
  std::unique_ptr<Search> search = std::move (it->second);
  forget (it, "its client ended it");
  return search;
}

void
SearchRegistry::sweep (gint64 now_us, const Validity &still_valid)
{
  for (auto it = open_.begin (); it != open_.end ();) {
    auto current = it++;
    std::string why;
    if (expired (*current->second, now_us))
      forget (current, expiry_reason (*current->second));
    else if (still_valid && !still_valid (*current->second, &why))
      forget (current, why);
  }
}

std::optional<gint64>
SearchRegistry::next_expiry () const
{
  std::optional<gint64> next;
  for (const auto &[token, s] : open_) {
    gint64 at = s->last_use_us + s->keep_alive_us + 1;
    if (!next || at < *next)
      next = at;
  }
  return next;
}

}  // namespace indexer
