// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-storaged: the stand-in for the device's storage daemon. It
// watches the configured volumes in the real mount table and announces
// each one's status as the stateful storage status event the library and
// the indexer service read:
//   recindex-storaged --volume ID=MOUNT_PATH [--volume ...] [options]
//   recindex-storaged --config FILE
// A volume is available while a file system is mounted exactly at its
// path (or, --always-mounted, while its plain directory is there); its
// "DiskReadOnly" follows the mount's flags and "DiskFull" its free space.
// The mount table wakes it (poll on /proc/self/mountinfo), free space is
// looked at every --space-interval-ms. SIGTERM or SIGINT announces
// "Exiting" for every available volume, then it exits 0.
//
// The mount path is never followed through a symlink: a symlink there is
// no mount point in the table, and the free-space look opens it with
// O_NOFOLLOW.
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <eventlib.h>

#include "bus_address.h"
#include "mount_table.h"
#include "storaged_config.h"
#include "tool_options.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"
#include "volume_status.h"

namespace {

constexpr const gchar *PRODUCER_NAME = "recindex-storaged";
constexpr const gchar *MOUNTINFO = "/proc/self/mountinfo";
constexpr guint BUS_TIMEOUT_MS = 5000;
constexpr gint TEXT_TYPE = 4;

struct Volume {
  VolumeConfig config;
  VolumeTracker tracker;
};

struct Daemon {
  std::vector<Volume> volumes;
  EventProducer *producer = nullptr;
  gint declaration = -1;
  int mountinfo = -1;
  GMainLoop *loop = nullptr;
};

const gchar *
yes_no (bool value)
{
  return value ? "Yes" : "No";
}

void
set_value (Event *event, const gchar *key, const gchar *value)
{
  event_set_value (event, key, value);
}

void
announce (Daemon &d, const Volume &v)
{
  const VolumeStatus &s = v.tracker.status ();
  const gchar *available = s.exiting ? "Exiting" : yes_no (s.available);
  Event *event = event_producer_prepare_event (d.producer, d.declaration);
  if (event == nullptr) {
    g_warning ("Could not prepare the storage status of volume '%s'", v.config.id.c_str ());
    return;
  }
  set_value (event, "DiskID", v.config.id.c_str ());
  set_value (event, "DiskMountPoint", v.config.mount_path.c_str ());
  set_value (event, "DiskAvailable", available);
  set_value (event, "DiskRemoved", yes_no (s.removed));
  set_value (event, "DiskFull", yes_no (s.full));
  set_value (event, "DiskLocked", "No");
  set_value (event, "DiskReadOnly", yes_no (s.read_only));
  set_value (event, "DiskStorageDisk", "Yes");
  event_producer_send_event_async (d.producer, event);
  event_free (event);
  g_print ("%s %s available=%s removed=%s full=%s read-only=%s\n", v.config.id.c_str (),
           v.config.mount_path.c_str (), available, yes_no (s.removed), yes_no (s.full),
           yes_no (s.read_only));
}

// Stateful, one state per volume: a process that starts later learns
// every volume's status when it subscribes.
void
declare (Daemon &d)
{
  d.producer = event_producer_new (PRODUCER_NAME);
  EventDeclaration *decl = event_declaration_new (1);
  event_declaration_add_key_value (decl, "Category", "Storage", TEXT_TYPE);
  event_declaration_add_key_value (decl, "EventName", "StorageStatus", TEXT_TYPE);
  event_declaration_add_key (decl, "DiskID", TEXT_TYPE);
  event_declaration_add_key_tag (decl, "DiskID", "state-instance");
  d.declaration = event_producer_declare (d.producer, decl);
  event_declaration_free (decl);
}

// Returns: false when the table could not be read (the last one stays).
bool
read_mount_table (int fd, std::vector<MountEntry> &table)
{
  if (lseek (fd, 0, SEEK_SET) < 0) {
    g_warning ("Could not rewind '%s': %s", MOUNTINFO, g_strerror (errno));
    return false;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read (fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      g_warning ("Could not read '%s': %s", MOUNTINFO, g_strerror (errno));
      return false;
    }
    if (n == 0)
      break;
    text.append (buffer, n);
  }
  table = mount_table_parse (text);
  return true;
}

VolumeObservation
observe (const VolumeConfig &v, const std::vector<MountEntry> &table)
{
  VolumeObservation seen;
  const MountEntry *entry = mount_table_find (table, v.mount_path);
  // Opened only for the look, never held: a held descriptor would keep
  // the card from being unmounted.
  int fd = open (v.mount_path.c_str (), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  seen.mounted = entry != nullptr || (v.always_mounted && fd >= 0);
  if (fd < 0)
    return seen;
  struct statvfs fs;
  if (seen.mounted && fstatvfs (fd, &fs) == 0) {
    seen.space_known = true;
    seen.free_bytes = (guint64) fs.f_bavail * fs.f_frsize;
    seen.read_only = entry != nullptr ? entry->read_only : (fs.f_flag & ST_RDONLY) != 0;
  } else if (entry != nullptr) {
    seen.read_only = entry->read_only;
  }
  close (fd);
  return seen;
}

void
update_all (Daemon &d)
{
  std::vector<MountEntry> table;
  if (!read_mount_table (d.mountinfo, table))
    return;
  for (Volume &v : d.volumes)
    if (v.tracker.observe (observe (v.config, table)))
      announce (d, v);
}

gboolean
on_mounts_changed (gint, GIOCondition, gpointer data)
{
  update_all (*static_cast<Daemon *> (data));
  return G_SOURCE_CONTINUE;
}

gboolean
on_space_tick (gpointer data)
{
  update_all (*static_cast<Daemon *> (data));
  return G_SOURCE_CONTINUE;
}

gboolean
on_terminate (gpointer data)
{
  auto *d = static_cast<Daemon *> (data);
  for (Volume &v : d->volumes)
    if (v.tracker.exit ())
      announce (*d, v);
  g_main_loop_quit (d->loop);
  return G_SOURCE_REMOVE;
}

int
usage_error (const std::string &why)
{
  return program_usage_error (why.c_str (), TOOL_EXIT_USAGE);
}

struct Options {
  gchar **volumes = nullptr;
  gchar **always_mounted = nullptr;
  gchar *config = nullptr;
  gchar *address = nullptr;
  gint64 full_below = -1;
  gint64 not_full_above = -1;
  gint space_interval_ms = -1;
  gboolean show_version = FALSE;

  ~Options ()
  {
    g_strfreev (volumes);
    g_strfreev (always_mounted);
    g_free (config);
    g_free (address);
  }
};

// Returns: TOOL_EXIT_OK, or the usage status once the reason is printed.
int
parse_options (int argc, char **argv, Options &o, StoragedConfig &config)
{
  GOptionEntry entries[] = {
    { "volume", 'V', 0, G_OPTION_ARG_FILENAME_ARRAY, &o.volumes,
      "Watch volume ID mounted at MOUNT_PATH (absolute, normalised; repeat for more)",
      "ID=MOUNT_PATH" },
    { "config", 'c', 0, G_OPTION_ARG_FILENAME, &o.config,
      "Read volumes ([Volume ID] MountPath=, AlwaysMounted=) and [Storage] thresholds from FILE",
      "FILE" },
    { "always-mounted", 'm', 0, G_OPTION_ARG_STRING_ARRAY, &o.always_mounted,
      "Volume ID is a plain directory, mounted while it is there (repeat for more)", "ID" },
    { "full-below", 0, 0, G_OPTION_ARG_INT64, &o.full_below,
      "Announce a volume full below BYTES free (default 16 MiB)", "BYTES" },
    { "not-full-above", 0, 0, G_OPTION_ARG_INT64, &o.not_full_above,
      "Announce it not full again above BYTES free (default twice --full-below)", "BYTES" },
    { "space-interval-ms", 0, 0, G_OPTION_ARG_INT, &o.space_interval_ms,
      "Look at free space every MS milliseconds (default 1000)", "MS" },
    { "address", 'a', 0, G_OPTION_ARG_STRING, &o.address,
      "D-Bus address of the bus (default: the system bus)", "ADDRESS" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GError *raw = nullptr;
  if (!tool_parse_options (
          &argc, &argv, "- the storage daemon stand-in: announces volumes from the mount table",
          entries, "the mount table could not be watched", &o.show_version, &raw)) {
    GErrorPtr error (raw);
    std::string why = error->message;
    return usage_error (why);
  }
  if (argc > 1)
    return usage_error (std::string ("unexpected argument '") + argv[1] + "'");
  if (o.show_version)
    return TOOL_EXIT_OK;

  std::string why;
  if (o.config != nullptr && !storaged_load_key_file (o.config, config, why))
    return usage_error (why);
  for (gchar **v = o.volumes; v != nullptr && *v != nullptr; v++) {
    VolumeConfig volume;
    if (!storaged_parse_volume (*v, volume, why))
      return usage_error (why);
    config.volumes.push_back (std::move (volume));
  }
  if (o.full_below >= 0)
    config.full_below = o.full_below;
  if (o.not_full_above >= 0)
    config.not_full_above = o.not_full_above;
  if (o.space_interval_ms >= 0)
    config.space_interval_ms = o.space_interval_ms;
  std::vector<std::string> always;
  for (gchar **id = o.always_mounted; id != nullptr && *id != nullptr; id++)
    always.emplace_back (*id);
  if (!storaged_config_check (config, always, why))
    return usage_error (why);
  return TOOL_EXIT_OK;
}

int
run (const StoragedConfig &config)
{
  Daemon d;
  d.mountinfo = open (MOUNTINFO, O_RDONLY | O_CLOEXEC);
  if (d.mountinfo < 0) {
    g_printerr ("%s: could not open '%s': %s\n", g_get_prgname (), MOUNTINFO, g_strerror (errno));
    return TOOL_EXIT_FAILED;
  }
  for (const VolumeConfig &v : config.volumes)
    d.volumes.push_back ({ v, VolumeTracker (config.full_below, config.not_full_above) });
  declare (d);
  d.loop = g_main_loop_new (nullptr, FALSE);
  // The mount table signals a change as an exceptional condition.
  guint mounts =
      g_unix_fd_add (d.mountinfo, (GIOCondition) (G_IO_PRI | G_IO_ERR), on_mounts_changed, &d);
  guint space = g_timeout_add (config.space_interval_ms, on_space_tick, &d);
  guint term = g_unix_signal_add (SIGTERM, on_terminate, &d);
  guint interrupt = g_unix_signal_add (SIGINT, on_terminate, &d);
  update_all (d);
  g_main_loop_run (d.loop);
  g_source_remove (mounts);
  g_source_remove (space);
  if (g_main_context_find_source_by_id (nullptr, term) != nullptr)
    g_source_remove (term);
  if (g_main_context_find_source_by_id (nullptr, interrupt) != nullptr)
    g_source_remove (interrupt);
  g_main_loop_unref (d.loop);
  // The last close returns once the bus has routed every announcement.
  event_producer_free (d.producer);
  close (d.mountinfo);
  return TOOL_EXIT_OK;
}

}  // namespace

int
main (int argc, char **argv)
{
  g_set_prgname ("recindex-storaged");
  program_use_locale ();
  Options options;
  StoragedConfig config;
  int status = parse_options (argc, argv, options, config);
  if (status != TOOL_EXIT_OK)
    return status;
  if (options.show_version)
    return program_print_version ();
  if (int status = tool_require_bus (options.address, BUS_TIMEOUT_MS); status != TOOL_EXIT_OK)
    return status;
  return run (config);
}
