// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-indexerd: the indexer database service. Owns "com.velk.Indexer"
// on the system bus, keeps one database per volume from the storage and
// recording events, and answers the library's methods from them.
//
// Exit status: 0 after SIGTERM/SIGINT (databases committed and closed),
// 1 when the service cannot start or loses its bus, 2 for bad options.
#include <gio/gio.h>
#include <glib-unix.h>

#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "daemon_config.h"
#include "ingest/ingest.h"
#include "log_verbosity.h"
#include "search/search_service.h"
#include "service/service.h"
#include "service/status_interface.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

namespace indexer {

namespace {

constexpr const gchar *PROGRAM = "recindex-indexerd";

// DBUS_NAME_FLAG_DO_NOT_QUEUE: a second service must fail, not wait.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
constexpr guint32 NAME_REPLY_ALREADY_OWNER = 4;

struct Daemon {
  GMainLoop *loop = nullptr;
  int exit_status = 0;
  // For SIGHUP: the arguments as given, the settings in force, and the
  // ingest that applies the ones that may change at run time.
  GStrv args = nullptr;
  DaemonConfig config;
  Ingest *ingest = nullptr;
};

GDBusConnection *
connect_system_bus (GError **error)
{
  GCharPtr address (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, error));
  if (address == nullptr)
    return nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address.get (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection == nullptr)
    g_prefix_error (error, "at '%s': ", address.get ());
  return connection;
}

// Synchronous, so that a name already taken is a clear failure at start
// rather than a service that silently never answers.
bool
own_bus_name (GDBusConnection *connection, GError **error)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", indexer::SERVICE_BUS_NAME, NAME_FLAG_DO_NOT_QUEUE),
      G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return false;
  guint32 result = 0;
  g_variant_get (reply, "(u)", &result);
  g_variant_unref (reply);
  if (result == NAME_REPLY_PRIMARY_OWNER || result == NAME_REPLY_ALREADY_OWNER)
    return true;
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_EXISTS,
               "the name '%s' is already owned on the system bus (is another indexer "
               "service running?)",
               indexer::SERVICE_BUS_NAME);
  return false;
}

void
release_bus_name (GDBusConnection *connection)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new ("(s)", indexer::SERVICE_BUS_NAME), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
}

gboolean
on_quit_signal (gpointer data)
{
  auto *daemon = static_cast<Daemon *> (data);
  g_info ("Stopping on a signal");
  g_main_loop_quit (daemon->loop);
  return G_SOURCE_CONTINUE;
}

// SIGHUP: the configuration is read again. Retention's settings and the
// verbosity take effect at once; the others are named in a WARNING, as
// they take effect only at the next start. A file that does not read
// changes nothing.
gboolean
on_reload_signal (gpointer data)
{
  auto *daemon = static_cast<Daemon *> (data);
  const char *file =
      daemon->config.config_file.empty () ? "(no file)" : daemon->config.config_file.c_str ();
  DaemonConfig next;
  GError *raw = nullptr;
  if (!daemon_config_reload (daemon->args, &next, &raw)) {
    GErrorPtr error (raw);
    g_warning ("Configuration not reloaded, the settings in force stay: %s", error->message);
    return G_SOURCE_CONTINUE;
  }
  for (const std::string &key : daemon_config_fixed_changes (daemon->config, next))
    g_warning ("Configuration file '%s': %s changes only when the service starts again; "
               "the value in force stays",
               file, key.c_str ());
  log_verbosity_set (next.verbose);
  daemon->config.verbose = next.verbose;
  if (!(next.retention == daemon->config.retention)) {
    daemon->config.retention = next.retention;
    daemon->ingest->reload_retention (next.retention);
  }
  g_message ("Configuration reloaded from '%s'", file);
  return G_SOURCE_CONTINUE;
}

void
on_connection_closed (GDBusConnection *, gboolean, GError *error, gpointer data)
{
  auto *daemon = static_cast<Daemon *> (data);
  g_printerr ("%s: lost the system bus%s%s\n", PROGRAM, error != nullptr ? ": " : "",
              error != nullptr ? error->message : "");
  daemon->exit_status = 1;
  g_main_loop_quit (daemon->loop);
}

void
on_name_lost (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
              GVariant *parameters, gpointer data)
{
  auto *daemon = static_cast<Daemon *> (data);
  const gchar *name = nullptr;
  g_variant_get (parameters, "(&s)", &name);
  if (g_strcmp0 (name, indexer::SERVICE_BUS_NAME) != 0)
    return;
  g_printerr ("%s: lost the name '%s' on the system bus\n", PROGRAM, name);
  daemon->exit_status = 1;
  g_main_loop_quit (daemon->loop);
}

IngestSettings
ingest_settings (const DaemonConfig &config)
{
  IngestSettings s;
  s.placement.state_directory = config.state_directory;
  s.placement.all_in_state_directory = config.databases_in_state_directory;
  s.longest_block_us = (gint64) config.longest_block_seconds * G_USEC_PER_SEC;
  s.batch_delay_ms = config.batch_delay_ms;
  s.batch_size = config.batch_size;
  s.queue_capacity = config.queue_capacity;
  s.max_pending_events = config.max_pending_events;
  s.retention = config.retention;
  s.rebuild_volumes.insert (config.rebuild_volumes.begin (), config.rebuild_volumes.end ());
  return s;
}

int
fail (const gchar *what, GErrorPtr error)
{
  g_printerr ("%s: %s: %s\n", PROGRAM, what, error->message);
  return 1;
}

int
run (const DaemonConfig &config, GStrv args)
{
  GError *error = nullptr;
  if (config.databases_in_state_directory
      && g_mkdir_with_parents (config.state_directory.c_str (), 0700) != 0) {
    g_printerr ("%s: cannot make the state directory '%s': %s\n", PROGRAM,
                config.state_directory.c_str (), g_strerror (errno));
    return 1;
  }
  GObjectPtr<GDBusConnection> connection (connect_system_bus (&error));
  if (connection == nullptr)
    return fail ("cannot reach the system bus", GErrorPtr (error));
  g_dbus_connection_set_exit_on_close (connection.get (), FALSE);

  // Static: the signal sources that point at it outlive this function.
  static Daemon daemon;
  daemon.loop = g_main_loop_new (nullptr, FALSE);
  daemon.args = args;
  int status = 1;
  {
    // Before the ingest, which tells it every set of ready volumes.
    std::unique_ptr<indexer::StatusInterface> status_interface =
        indexer::StatusInterface::export_on (connection.get (), &error);
    IngestSettings settings = ingest_settings (config);
    settings.on_ready_changed = [s = status_interface.get ()] (const std::set<std::string> &ready) {
      if (s != nullptr)
        s->set_volumes (ready);
    };
    Ingest ingest (settings);
    std::unique_ptr<indexer::Service> service;
    if (status_interface != nullptr)
      service = indexer::service_new (connection.get (), ingest, &error);
    std::unique_ptr<indexer::SearchService> search;
    if (service != nullptr)
      search = indexer::search_service_new (connection.get (), ingest,
                                            indexer::SearchSettings{ config.max_searches }, &error);
    // Before the name is owned: whoever sees the name may signal the
    // service at once, and a signal that came before its handler would
    // kill it (SIGTERM, SIGHUP) instead of stopping or reloading it. GLib
    // holds a signal that arrives before the loop runs until it does.
    // Never removed: a second SIGTERM during the shutdown must not kill
    // the process before its databases are closed and its events sent.
    g_unix_signal_add (SIGTERM, on_quit_signal, &daemon);
    g_unix_signal_add (SIGINT, on_quit_signal, &daemon);
    daemon.config = config;
    daemon.ingest = &ingest;
    guint reload = g_unix_signal_add (SIGHUP, on_reload_signal, &daemon);
    if (status_interface == nullptr || service == nullptr || search == nullptr) {
      status = fail ("cannot export the indexer object", GErrorPtr (error));
    } else if (!own_bus_name (connection.get (), &error)) {
      status = fail ("cannot own the bus name", GErrorPtr (error));
    } else {
      gulong closed = g_signal_connect (connection.get (), "closed",
                                        G_CALLBACK (on_connection_closed), &daemon);
      guint lost = g_dbus_connection_signal_subscribe (
          connection.get (), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
          "/org/freedesktop/DBus", indexer::SERVICE_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE,
          on_name_lost, &daemon, nullptr);
      g_info ("Serving '%s' on the system bus", indexer::SERVICE_BUS_NAME);
      ingest.start ();

      g_main_loop_run (daemon.loop);

      // The searches end first (their snapshots read the databases the
      // ingest closes); then "Paused", every event received is committed
      // and the databases closed, before the name goes.
      search.reset ();
      ingest.stop ();
      service.reset ();
      g_dbus_connection_signal_unsubscribe (connection.get (), lost);
      g_signal_handler_disconnect (connection.get (), closed);
      if (!g_dbus_connection_is_closed (connection.get ())) {
        release_bus_name (connection.get ());
        g_dbus_connection_flush_sync (connection.get (), nullptr, nullptr);
      }
      status = daemon.exit_status;
    }
    // The ingest goes with this block: no reload may reach it after.
    g_source_remove (reload);
    daemon.ingest = nullptr;
  }
  g_main_loop_unref (daemon.loop);
  return status;
}

}  // namespace

}  // namespace indexer

int
main (int argc, char **argv)
{
  // Everything the service makes (indexes, their journals, identity
  // files, directories) is its own alone: the index lists every
  // recording of a volume.
  umask (0077);
  program_use_locale ();
  g_set_prgname (indexer::PROGRAM);
  // Kept as given for a reload (the parse below takes options out).
  GStrvPtr args (g_strdupv (argv));
  indexer::DaemonConfig config;
  GError *raw = nullptr;
  if (!indexer::daemon_config_load (&argc, &argv, &config, &raw)) {
    GErrorPtr error (raw);
    int status = program_usage_error (error->message, 2);
    return status;
  }
  if (config.show_version)
    return program_print_version ();
  indexer::log_verbosity_install (config.verbose);
  return indexer::run (config, args.get ());
}
