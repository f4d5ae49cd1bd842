/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The D-Bus object of the indexer database service: "/com/velk/Indexer/Db",
// interface "com.velk.Indexer.Db", answering every method from the volume
// stores only.
//
// Threads: the handlers run in the thread-default main context of the
// thread that called service_new (the daemon's main loop).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

namespace indexer {

constexpr const char *SERVICE_BUS_NAME = "com.velk.Indexer";
constexpr const char *SERVICE_OBJECT_PATH = "/com/velk/Indexer/Db";
constexpr const char *SERVICE_INTERFACE = "com.velk.Indexer.Db";

// What the service needs of the daemon: the open volumes and a way to
// have queued ingest committed before a reply.
class VolumeDirectory {
public:
  virtual ~VolumeDirectory () = default;
  // The store of a ready volume, or nullptr when the volume is not open.
  virtual std::shared_ptr<Store> find (const std::string &volume_id) = 0;
  // Every ready volume's store, for the methods whose storage id may be "".
  virtual std::vector<std::shared_ptr<Store>> all () = 0;
  // Returns once the ingest has committed every event received so far
  // that concerns @storage_id ("": any volume): called before a method is
  // answered, so a reply never misses an event that was already received.
  virtual void flush_pending (const std::string &storage_id) = 0;
  // "RemoveRecording" on @store: by default the rows only; a directory
  // that knows where the volume is mounted removes the files as well.
  virtual bool remove_recording (Store &store, const std::string &recording_id, GError **error);
};

class Service;

// Exports the object on @connection. @volumes must outlive the service.
// Returns nullptr with @error set when the object cannot be exported.
// Root and the members of @access_group may call the methods that delete.
std::unique_ptr<Service> service_new (GDBusConnection *connection, VolumeDirectory &volumes,
                                      const std::string &access_group, GError **error);
// The same with the build's access group (option access_group).
std::unique_ptr<Service> service_new (GDBusConnection *connection, VolumeDirectory &volumes,
                                      GError **error);

// Unexports the object; no handler runs after it returned.
class Service {
public:
  ~Service ();
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

private:
  friend std::unique_ptr<Service> service_new (GDBusConnection *, VolumeDirectory &,
                                               const std::string &, GError **);
  struct Impl;
  explicit Service (std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace indexer
