/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The indexer's D-Bus object on the private bus, served from a thread,
// main context and connection of its own (the test's calls are
// synchronous), over volumes the test fills itself.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_thread.h"
#include "service/service.h"
#include "util/glib_ptr.h"

namespace indexer_test {

class TestVolumes : public indexer::VolumeDirectory {
public:
  TestVolumes () { g_mutex_init (&lock_); }
  ~TestVolumes () override { g_mutex_clear (&lock_); }

  void add (std::shared_ptr<indexer::Store> store)
  {
    MutexLock lock (&lock_);
    stores_[store->volume_id ()] = std::move (store);
  }
  // Runs at the next flush: ingest the daemon would still hold queued.
  void queue (std::function<void ()> pending)
  {
    MutexLock lock (&lock_);
    pending_.push_back (std::move (pending));
  }
  guint flushes ()
  {
    MutexLock lock (&lock_);
    return flushes_;
  }

  std::shared_ptr<indexer::Store> find (const std::string &volume_id) override
  {
    MutexLock lock (&lock_);
    auto it = stores_.find (volume_id);
    return it != stores_.end () ? it->second : nullptr;
  }
  std::vector<std::shared_ptr<indexer::Store>> all () override
  {
    MutexLock lock (&lock_);
    std::vector<std::shared_ptr<indexer::Store>> out;
    for (auto &entry : stores_)
      out.push_back (entry.second);
    return out;
  }
  void flush_pending (const std::string &) override
  {
    std::vector<std::function<void ()>> run;
    {
      MutexLock lock (&lock_);
      run.swap (pending_);
      flushes_++;
    }
    for (auto &f : run)
      f ();
  }

private:
  GMutex lock_;
  std::map<std::string, std::shared_ptr<indexer::Store>> stores_;
  std::vector<std::function<void ()>> pending_;
  guint flushes_ = 0;
};

// Owns "com.velk.Indexer" with the service object until destroyed.
class ServiceThread {
public:
  // @access_group: who may delete beside root; nullptr for the build's.
  explicit ServiceThread (indexer::VolumeDirectory &volumes, const char *access_group = nullptr)
      : bus_ (
          [this, &volumes, access_group] (GDBusConnection *connection) {
            GError *error = nullptr;
            service_ = access_group != nullptr
                           ? indexer::service_new (connection, volumes, access_group, &error)
                           : indexer::service_new (connection, volumes, &error);
            g_assert_no_error (error);
          },
          [this] { service_.reset (); })
  {
  }

private:
  std::unique_ptr<indexer::Service> service_;
  BusThread bus_;
};

// A synchronous call to the service; the reply, or nullptr with @error.
inline GVariant *
call_service (const char *method, GVariant *args, GError **error)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_assert_nonnull (bus);
  GVariant *reply = g_dbus_connection_call_sync (
      bus, indexer::SERVICE_BUS_NAME, indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error);
  g_object_unref (bus);
  return reply;
}

}  // namespace indexer_test
