// SPDX-License-Identifier: LGPL-2.1-or-later
// Which volume's index answers a request.
#include "service/handlers.h"
#include "service/replies.h"
#include "util/glib_ptr.h"

namespace indexer {

// Null means the call has been answered already, so the caller must return without replying again.
// An empty id is refused here, while query_volumes() takes it to mean all open volumes.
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

// Runs the query on the named volume, or on the open volumes in turn until one succeeds, and
// returns the store that answered. With several volumes, if A says not found, B fails to read and
// C succeeds, C is returned and B's failure is dropped; had C not found it either, B's failure
// would be reported.
std::shared_ptr<Store>
query_volumes (ServiceContext &context, const char *storage_id, const char *what,
               const StoreQuery &query, GError **error)
{
  std::vector<std::shared_ptr<Store>> stores;
  if (storage_id[0] != '\0') {
    std::shared_ptr<Store> store = context.volumes.find (storage_id);
    if (store == nullptr) {
      g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                   "storage_id '%s' is not an open volume", quoted_argument (storage_id).c_str ());
      return nullptr;
    }
    stores.push_back (std::move (store));
  } else {
    stores = context.volumes.all ();
  }
  // A named volume's own error stands; across all volumes, "not here"
  // only means "try the next", and the first real failure is reported.
  GErrorPtr failure;
  for (const std::shared_ptr<Store> &store : stores) {
    GError *raw = nullptr;
    if (query (*store, &raw))
      return store;
    GErrorPtr attempt (raw);
    bool not_found = g_error_matches (attempt.get (), INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND);
    if (storage_id[0] != '\0' || (failure == nullptr && !not_found))
      failure = std::move (attempt);
  }
  // Reached when each volume tried said not found, and also when no volume is open at all.
  if (failure == nullptr) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND,
                 "%s is not in the index of any open volume", what);
    return nullptr;
  }
  // release() gives up ownership, so the error is freed once, by whoever receives it.
  g_propagate_error (error, failure.release ());
  return nullptr;
}

// Before a not-found error goes out, the open volumes are asked whether they hold uncommitted
// events for the id. If one does, the reply is a failure that tells the caller to ask again, since
// the id may still appear. Other errors go straight to reply_store_error().
gboolean
reply_query_error (ServiceContext &context, GDBusMethodInvocation *call, const char *id,
                   const GError *error)
{
  if (g_error_matches (error, INDEXER_STORE_ERROR, STORE_ERROR_NOT_FOUND)) {
    for (const std::shared_ptr<Store> &store : context.volumes.all ()) {
      std::string why = store->uncommitted ().why_missing (id);
      if (why.empty ())
        continue;
      g_dbus_method_invocation_return_dbus_error (
          call, ERROR_FAILED,
          reply_message ("the index of volume '" + store->volume_id () + "' is behind: events of '"
                         + quoted_argument (id) + "' were received but could not be committed ("
                         + why + "); ask again once the volume has room")
              .c_str ());
      return TRUE;
    }
  }
  return reply_store_error (call, error);
}

}  // namespace indexer
