// SPDX-License-Identifier: LGPL-2.1-or-later
// Which volume's index answers a request.
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"

namespace indexer {

std::shared_ptr<Store>
required_volume (ServiceContext &context, GDBusMethodInvocation *call, const char *argument,
                 const char *storage_id)
{
  if (storage_id[0] == '\0') {
    reply_invalid_args (call, "%s is empty", argument);
    return nullptr;
  }
  std::shared_ptr<Store> store = context.volumes.find (storage_id);
  if (store == nullptr)
    reply_not_found (call, "%s '%s' is not an open volume", argument,
                     quoted_argument (storage_id).c_str ());
  return store;
}

std::shared_ptr<Store>
query_volumes (ServiceContext &context, const char *storage_id, const char *what,
               const StoreQuery &query, GError **error)
{
  std::vector<std::shared_ptr<Store>> stores;
  if (storage_id[0] != '\0') {
    std::shared_ptr<Store> store = context.volumes.find (storage_id);
    if (store == nullptr) {
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                   "storage_id '%s' is not an open volume",
                   quoted_argument (storage_id).c_str ());
      return nullptr;
    }
    stores.push_back (std::move (store));
  } else {
    stores = context.volumes.all ();
  }
  // A named volume's own error stands; across all volumes, "not here"
  // only means "try the next", and the first real failure is reported.
  GError *failure = nullptr;
  for (const std::shared_ptr<Store> &store : stores) {
    GError *attempt = nullptr;
    if (query (*store, &attempt)) {
      g_clear_error (&failure);
      return store;
    }
    bool not_found = g_error_matches (attempt, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND);
    if (storage_id[0] != '\0' || (failure == nullptr && !not_found))
      failure = attempt;
    else
      g_error_free (attempt);
  }
  if (failure == nullptr)
    g_set_error (&failure, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                 "%s is not in the index of any open volume", what);
  g_propagate_error (error, failure);
  return nullptr;
}

}  // namespace indexer
