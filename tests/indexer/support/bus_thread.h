/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A server for "com.velk.Indexer" on the private bus, on a thread, main
// context and connection of its own (the calls under test are
// synchronous): @serve exports what it serves on the connection, in that
// context, before the name is owned; @stop withdraws it there at the end.
#pragma once

#include <gio/gio.h>

#include <functional>

#include "util/glib_ptr.h"

namespace indexer_test {

constexpr gint64 WAIT_US = 10 * G_USEC_PER_SEC;
constexpr const char *BUS_NAME = "com.velk.Indexer";

class BusThread {
public:
  BusThread (std::function<void (GDBusConnection *)> serve, std::function<void ()> stop)
      : serve_ (std::move (serve)), stop_ (std::move (stop))
  {
    g_mutex_init (&lock_);
    g_cond_init (&cond_);
    context_ = g_main_context_new ();
    loop_ = g_main_loop_new (context_, FALSE);
    thread_ = g_thread_new ("indexer-bus-server", run, this);
    MutexLock lock (&lock_);
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    while (!ready_)
      if (!g_cond_wait_until (&cond_, &lock_, deadline))
        g_error ("the server did not own '%s' in time", BUS_NAME);
  }
  ~BusThread ()
  {
    g_main_loop_quit (loop_);
    g_thread_join (thread_);
    g_main_loop_unref (loop_);
    g_main_context_unref (context_);
    g_cond_clear (&cond_);
    g_mutex_clear (&lock_);
  }
  BusThread (const BusThread &) = delete;
  BusThread &operator= (const BusThread &) = delete;

private:
  static void on_name (GDBusConnection *, const gchar *, gpointer data)
  {
    auto *self = static_cast<BusThread *> (data);
    MutexLock lock (&self->lock_);
    self->ready_ = true;
    g_cond_signal (&self->cond_);
  }
  static void on_name_lost (GDBusConnection *, const gchar *name, gpointer)
  {
    g_error ("the server could not own '%s'", name);
  }
  static gpointer run (gpointer data)
  {
    auto *self = static_cast<BusThread *> (data);
    g_main_context_push_thread_default (self->context_);
    GError *error = nullptr;
    GCharPtr address (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &error));
    g_assert_no_error (error);
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
        address.get (),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_assert_no_error (error);
    self->serve_ (connection);
    guint owner = g_bus_own_name_on_connection (connection, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                on_name, on_name_lost, self, nullptr);
    g_main_loop_run (self->loop_);
    g_bus_unown_name (owner);
    self->stop_ ();
    g_dbus_connection_close_sync (connection, nullptr, nullptr);
    g_object_unref (connection);
    // Let the close and the unown finish their work in this context.
    while (g_main_context_iteration (self->context_, FALSE))
      ;
    g_main_context_pop_thread_default (self->context_);
    return nullptr;
  }

  std::function<void (GDBusConnection *)> serve_;
  std::function<void ()> stop_;
  GMutex lock_;
  GCond cond_;
  bool ready_ = false;
  GMainContext *context_;
  GMainLoop *loop_;
  GThread *thread_;
};

}  // namespace indexer_test
