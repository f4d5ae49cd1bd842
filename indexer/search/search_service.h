/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The recording search: interface "com.velk.Indexer.Search1" on the
// service's object "/com/velk/Indexer/Db", beside the library's
// "com.velk.Indexer.Db" (which it leaves as it is), answered from the
// volumes' indexes through read snapshots of its own.
//
// Threads: the handlers run in the thread-default main context of the
// thread that called search_service_new (the daemon's main loop).
#pragma once

#include <gio/gio.h>

#include <memory>

#include "service/service.h"

namespace indexer {

constexpr const char *SEARCH_INTERFACE = "com.velk.Indexer.Search1";
constexpr const char *ERROR_TOO_MANY_SEARCHES = "com.velk.Indexer.Search1.Error.TooManySearches";

struct SearchSettings {
  guint max_searches = 16;  // open at once; [Indexer] MaxSearches
};

class SearchService;

// Exports the interface on @connection at SERVICE_OBJECT_PATH. @volumes
// must outlive the service. nullptr with @error when it cannot.
std::unique_ptr<SearchService> search_service_new (GDBusConnection *connection,
                                                   VolumeDirectory &volumes,
                                                   const SearchSettings &settings, GError **error);

// Unexports the interface and ends every search.
class SearchService {
public:
  ~SearchService ();
  SearchService (const SearchService &) = delete;
  SearchService &operator= (const SearchService &) = delete;

  struct Impl;

private:
  friend std::unique_ptr<SearchService> search_service_new (GDBusConnection *, VolumeDirectory &,
                                                            const SearchSettings &, GError **);
  explicit SearchService (std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace indexer
