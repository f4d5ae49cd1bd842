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

#include "service/service.h"
#include "util/glib_ptr.h"

namespace indexer_test {

// Answers D-Bus calls inside a test process from a second thread, backed by an in-memory map of
// stores. The test fills the map, then constructs the thread object, which blocks until the bus
// name is owned; calls made after that go over the process's shared bus connection and are served
// on a separate one. The map is read from the service thread while the test may still add to it,
// so one mutex guards it. The directory is held by reference and must outlive the thread object.
constexpr gint64 WAIT_US = 10 * G_USEC_PER_SEC;

class TestVolumes : public indexer::VolumeDirectory {
public:
  TestVolumes () { g_mutex_init (&lock_); }
  ~TestVolumes () override { g_mutex_clear (&lock_); }

  void add (std::shared_ptr<indexer::Store> store)
  {
    MutexLock lock (&lock_);
    // A second store with the same volume id replaces the first. The move is only a cast until the
    // assignment runs, so the id is still read from a live store.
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
  void flush_pending () override
  {
    std::vector<std::function<void ()>> run;
    {
      MutexLock lock (&lock_);
      // The queue is taken under the lock but run outside it: GMutex is not recursive, so a
      // callback that calls queue or find would otherwise deadlock. Work queued by a callback
      // waits for the next flush.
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
  explicit ServiceThread (indexer::VolumeDirectory &volumes) : volumes_ (volumes)
  {
    g_mutex_init (&lock_);
    g_cond_init (&cond_);
    context_ = g_main_context_new ();
    loop_ = g_main_loop_new (context_, FALSE);
    thread_ = g_thread_new ("indexer-service", run, this);
    MutexLock lock (&lock_);
    // The deadline is absolute, so spurious wakeups in the loop below do not lengthen the wait.
    // ready_ is set by a callback the running loop dispatches, so a quit from the destructor
    // cannot come before the loop has started and be lost.
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    while (!ready_)
      if (!g_cond_wait_until (&cond_, &lock_, deadline))
        g_error ("the indexer service did not own its name in time");
  }
  ~ServiceThread ()
  {
    g_main_loop_quit (loop_);
    g_thread_join (thread_);
    g_main_loop_unref (loop_);
    g_main_context_unref (context_);
    g_cond_clear (&cond_);
    g_mutex_clear (&lock_);
  }

private:
  static void on_name (GDBusConnection *, const gchar *, gpointer data)
  {
    auto *self = static_cast<ServiceThread *> (data);
    MutexLock lock (&self->lock_);
    self->ready_ = true;
    g_cond_signal (&self->cond_);
  }
  static void on_name_lost (GDBusConnection *, const gchar *name, gpointer)
  {
    g_error ("the indexer service could not own '%s'", name);
  }
  static gpointer run (gpointer data)
  {
    auto *self = static_cast<ServiceThread *> (data);
    // Must come before the connection and the service are made: GDBus delivers callbacks to the
    // context that is the thread default when they are registered.
    g_main_context_push_thread_default (self->context_);
    GError *error = nullptr;
    GCharPtr address (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &error));
    g_assert_no_error (error);
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
        address.get (),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_assert_no_error (error);
    std::unique_ptr<indexer::Service> service =
        indexer::service_new (connection, self->volumes_, &error);
    g_assert_no_error (error);
    guint owner = g_bus_own_name_on_connection (connection, indexer::SERVICE_BUS_NAME,
                                                G_BUS_NAME_OWNER_FLAGS_NONE, on_name,
                                                on_name_lost, self, nullptr);
    g_main_loop_run (self->loop_);
    // The name is given up before the connection closes; the other way round, the close would
    // count as losing the name and on_name_lost would abort the test.
    g_bus_unown_name (owner);
    service.reset ();
    g_dbus_connection_close_sync (connection, nullptr, nullptr);
    g_object_unref (connection);
    // Let the close and the unown finish their work in this context.
    while (g_main_context_iteration (self->context_, FALSE))
      ;
    g_main_context_pop_thread_default (self->context_);
    return nullptr;
  }

  indexer::VolumeDirectory &volumes_;
  GMutex lock_;
  GCond cond_;
  bool ready_ = false;
  GMainContext *context_;
  GMainLoop *loop_;
  GThread *thread_;
};

// A synchronous call to the service; the reply, or nullptr with @error.
inline GVariant *
call_service (const char *method, GVariant *args, GError **error)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_assert_nonnull (bus);
  // A floating args is consumed by the call. The reply belongs to the caller, who must unref it;
  // the timeout is 10000 ms.
  GVariant *reply = g_dbus_connection_call_sync (
      bus, indexer::SERVICE_BUS_NAME, indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error);
  g_object_unref (bus);
  return reply;
}

} // namespace indexer_test
