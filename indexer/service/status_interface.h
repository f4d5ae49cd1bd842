/* SPDX-License-Identifier: LGPL-2.1-or-later */
// "com.velk.Indexer.Status1" on the service's object: its version and the
// volumes whose index is open, as read-only properties a caller can read
// or follow (PropertiesChanged) instead of waiting for the next status
// event.
//
// Threads: exported from the daemon's main thread; set_volumes() may be
// called from any thread and takes effect in that thread's main context.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <set>
#include <string>

namespace indexer {

class StatusInterface {
public:
  // Exports the interface on @connection; nullptr with @error set when it
  // cannot be exported. "Volumes" starts empty.
  static std::unique_ptr<StatusInterface> export_on (GDBusConnection *connection, GError **error);
  // Unexports it; no update is applied after it returned.
  ~StatusInterface ();
  StatusInterface (const StatusInterface &) = delete;
  StatusInterface &operator= (const StatusInterface &) = delete;

  void set_volumes (const std::set<std::string> &volume_ids);

  // Shared with the updates posted to the main context.
  struct Shared;

private:
  explicit StatusInterface (std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace indexer
