// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding and probing the tools' bus. The event library opens its own
// connection to the system bus address of the environment, so --address
// takes effect by setting that variable before the library is used.
#include "bus_address.h"

#include <gio/gio.h>

#include "util/glib_ptr.h"

namespace {

// The outcome of one connection attempt. It lives on the stack of tool_check_bus and on_connected
// fills it in, so that function must not return before done is set.
struct Probe {
  GDBusConnection *connection = nullptr;
  GErrorPtr error;
  bool done = false;
};

void
on_connected (GObject *, GAsyncResult *result, gpointer data)
{
  auto *probe = static_cast<Probe *> (data);
  GError *raw = nullptr;
  // On failure this returns NULL and sets raw, so afterwards either connection or error is set,
  // not both.
  probe->connection = g_dbus_connection_new_for_address_finish (result, &raw);
  probe->error.reset (raw);
  probe->done = true;
}

gboolean
on_probe_timeout (gpointer data)
{
  // Cancelling does not end the wait by itself: the pending attempt then finishes with
  // G_IO_ERROR_CANCELLED, and on_connected sets done.
  g_cancellable_cancel (G_CANCELLABLE (data));
  return G_SOURCE_REMOVE;
}

}  // namespace

gchar *
tool_exit_status_help (const gchar *failed)
{
  // The caller frees the returned string with g_free.
  return g_strdup_printf ("Exit status:\n"
                          "  %d  success\n"
                          "  %d  %s\n"
                          "  %d  usage error (unknown option, malformed key=value)\n"
                          "  %d  the bus could not be reached\n"
                          "\n"
                          "The bus is the system bus of DBUS_SYSTEM_BUS_ADDRESS, or --address.",
                          TOOL_EXIT_OK, TOOL_EXIT_FAILED, failed, TOOL_EXIT_USAGE,
                          TOOL_EXIT_NO_BUS);
}

gboolean
tool_check_bus (const gchar *address, guint timeout_ms, GError **error)
{
  // Must come before the address lookup, which reads this variable. TRUE replaces a value already
  // set; a NULL address leaves the environment alone.
  if (address != nullptr)
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  gchar *bus_address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  if (bus_address == nullptr)
    return FALSE;

  // A private context: the probe must not run anything else the process
  // may have attached to the default one.
  GMainContext *context = g_main_context_new ();
  // GIO delivers an async result to the context that was thread-default when the call started, so
  // the push has to precede the connect.
  g_main_context_push_thread_default (context);
  GCancellable *cancellable = g_cancellable_new ();
  Probe probe;
  g_dbus_connection_new_for_address (
      bus_address,
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &probe);
  GSource *timeout = g_timeout_source_new (timeout_ms);
  g_source_set_callback (timeout, on_probe_timeout, cancellable, nullptr);
  g_source_attach (timeout, context);
  // Waits for the callback even after the timeout has fired; leaving earlier would let
  // on_connected write to a Probe that is gone.
  while (!probe.done)
    g_main_context_iteration (context, TRUE);
  // The source holds the cancellable without a reference, so it goes first. Destroying it is
  // harmless if it has already fired.
  g_source_destroy (timeout);
  g_source_unref (timeout);
  g_object_unref (cancellable);
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);

  gboolean reached = probe.connection != nullptr;
  if (reached) {
    g_dbus_connection_close_sync (probe.connection, nullptr, nullptr);
    g_object_unref (probe.connection);
  } else if (g_error_matches (probe.error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // Only the timer cancels the attempt, so a cancelled error means the time ran out: with
    // timeout_ms 2000 the message ends "within 2000 ms".
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                 "the bus at '%s' did not answer within %u ms", bus_address, timeout_ms);
  } else {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "the bus at '%s' cannot be reached: %s",
                 bus_address, probe.error->message);
  }
  g_free (bus_address);
  return reached;
}

int
tool_require_bus (const gchar *address, guint timeout_ms)
{
  GError *raw = nullptr;
  if (tool_check_bus (address, timeout_ms, &raw))
    return TOOL_EXIT_OK;
  GErrorPtr error (raw);
  g_printerr ("%s: %s\n", g_get_prgname (), error->message);
  return TOOL_EXIT_NO_BUS;
}
