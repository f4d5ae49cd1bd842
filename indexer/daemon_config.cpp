// SPDX-License-Identifier: LGPL-2.1-or-later
#include "daemon_config.h"

#include "config_file_keys.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

namespace indexer {

namespace {

// Builds a DaemonConfig in layers: the defaults in the struct, then the keys present in the
// configuration file, then the command line. daemon_config_load parses the options first because
// they name the file, but applies them after read_file, which is what lets them win.
// daemon_config_reload runs the same load into a new object, and daemon_config_fixed_changes
// compares two such results. Failures come back as false with the GError set.
constexpr const gchar *GROUP = "Indexer";

// GOption stores allocated strings here, and the destructor frees them on whichever path
// daemon_config_load returns. Options that were not given stay null, which g_free and g_strfreev
// accept.
struct Options {
  gchar *state_dir = nullptr;
  gchar *config_file = nullptr;
  gboolean verbose = FALSE;
  gchar **rebuild = nullptr;
  gboolean version = FALSE;
  ~Options ()
  {
    g_strfreev (rebuild);
    g_free (state_dir);
    g_free (config_file);
  }
};

// A key that is absent keeps the default; one that is there must parse.
bool
read_bool (GKeyFile *file, const gchar *key, bool *out, GError **error)
{
  if (!g_key_file_has_key (file, GROUP, key, nullptr))
    return true;
  // FALSE is a valid value as well as the failure result, so only an error tells them apart. A
  // local one is needed because the caller may pass a null @error.
  GError *local = nullptr;
  gboolean value = g_key_file_get_boolean (file, GROUP, key, &local);
  if (local != nullptr) {
    g_propagate_error (error, local);
    return false;
  }
  *out = value;
  return true;
}

bool
read_count (GKeyFile *file, const gchar *key, guint minimum, guint *out, GError **error)
{
  if (!g_key_file_has_key (file, GROUP, key, nullptr))
    return true;
  GError *local = nullptr;
  gint value = g_key_file_get_integer (file, GROUP, key, &local);
  if (local != nullptr) {
    g_propagate_error (error, local);
    return false;
  }
  // Compared as signed, so a negative number is refused even with a minimum of 0: -1 is below 0,
  // but as a guint it would be 4294967295 and pass.
  if (value < (gint) minimum) {
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                 "Key '%s' in group '%s' must be at least %u", key, GROUP, minimum);
    return false;
  }
  *out = (guint) value;
  return true;
}

// Values are stored as they are parsed, so after a false return @config may already hold some of
// the file's settings.
bool
read_file (const gchar *path, DaemonConfig *config, GError **error)
{
  gchar *raw_contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path, &raw_contents, &length, error)) {
    g_prefix_error (error, "Configuration file '%s': ", path);
    return false;
  }
  GCharPtr contents (raw_contents);
  // Done before the parse, so the operator sees these warnings even when the file then fails to
  // load.
  config_file_warn_unknown (path, contents.get ());
  GKeyFile *file = g_key_file_new ();
  bool ok = g_key_file_load_from_data (file, contents.get (), length, G_KEY_FILE_NONE, error);
  if (ok && g_key_file_has_key (file, GROUP, "StateDirectory", nullptr)) {
    GCharPtr dir (g_key_file_get_string (file, GROUP, "StateDirectory", error));
    ok = dir != nullptr;
    if (ok)
      config->state_directory = dir.get ();
  }
  // The chain stops at the first failure, so @error is set at most once, as GLib requires.
  ok =
      ok
      && read_bool (file, "DatabasesInStateDirectory", &config->databases_in_state_directory, error)
      && read_bool (file, "Verbose", &config->verbose, error)
      && read_count (file, "BatchDelayMs", 1, &config->batch_delay_ms, error)
      && read_count (file, "BatchSize", 1, &config->batch_size, error)
      && read_count (file, "QueueCapacity", 1, &config->queue_capacity, error)
      && read_count (file, "MaxPendingEvents", 0, &config->max_pending_events, error)
      && read_count (file, "LongestBlockSeconds", 1, &config->longest_block_seconds, error)
      && read_count (file, "MaxSearches", 1, &config->max_searches, error)
      && retention_config_read (file, &config->retention, error);
  g_key_file_free (file);
  if (!ok)
    g_prefix_error (error, "Configuration file '%s': ", path);
  return ok;
}

}  // namespace

bool
daemon_config_load (int *argc, char ***argv, DaemonConfig *config, GError **error)
{
  Options options;
  const GOptionEntry entries[] = {
    { "state-dir", 's', 0, G_OPTION_ARG_FILENAME, &options.state_dir,
      "Keep every volume's database in DIR instead of on the volume", "DIR" },
    { "config", 'c', 0, G_OPTION_ARG_FILENAME, &options.config_file,
      "Read settings from FILE (group [Indexer])", "FILE" },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &options.verbose,
      "Log what the service does, not only what goes wrong", nullptr },
    { "rebuild", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options.rebuild,
      "Make the index of volume VOLUME_ID again from its metafiles when it opens "
      "(may be given more than once)",
      "VOLUME_ID" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("- the recording indexer database service");
  g_option_context_add_main_entries (context, entries, nullptr);
  program_add_version_option (context, &options.version);
  g_option_context_set_description (context,
                                    "Exit status:\n"
                                    "  0  stopped by SIGTERM or SIGINT (everything committed)\n"
                                    "  1  could not start (no system bus, the name already owned)\n"
                                    "     or lost the bus\n"
                                    "  2  bad options or a bad configuration file\n"
                                    "\n"
                                    "See recindex-indexerd(8) and recindex-indexerd.conf(5).");
  bool ok = g_option_context_parse (context, argc, argv, error);
  g_option_context_free (context);
  if (!ok)
    return false;
  // Returns before the leftover arguments and the file are looked at, so --version works even with
  // a broken configuration file.
  if (options.version) {
    config->show_version = true;
    return true;
  }
  // The parser has removed the options it knows, leaving the program name and any stray words. A
  // single stray word makes argc 2 and is the one reported.
  if (*argc > 1) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Unexpected argument '%s'",
                 (*argv)[1]);
    return false;
  }

  if (options.config_file != nullptr && !read_file (options.config_file, config, error))
    return false;
  if (options.config_file != nullptr)
    config->config_file = options.config_file;
  // The option sets both the path and the flag, whereas StateDirectory in the file changes the
  // path alone and needs DatabasesInStateDirectory beside it.
  if (options.state_dir != nullptr) {
    config->state_directory = options.state_dir;
    config->databases_in_state_directory = true;
  }
  // The option can only switch logging on; without it, the file's Verbose stands.
  if (options.verbose)
    config->verbose = true;
  // The ids are copied into strings, since the array goes away with @options.
  for (gchar **id = options.rebuild; id != nullptr && *id != nullptr; id++)
    config->rebuild_volumes.emplace_back (*id);
  return true;
}

bool
daemon_config_reload (const gchar *const *args, DaemonConfig *config, GError **error)
{
  GStrvPtr copy (g_strdupv ((gchar **) args));
  // The option parser takes the array apart: it gets a shallow copy of
  // its own, and the strings stay owned by @copy.
  int argc = (int) g_strv_length (copy.get ());
  // The added null ends the array as argv must end, and is not counted in argc.
  std::vector<gchar *> argv (copy.get (), copy.get () + argc);
  argv.push_back (nullptr);
  gchar **parsed = argv.data ();
  // Loading into a separate object leaves @config untouched when the reload fails, and makes a key
  // since removed from the file fall back to its default.
  DaemonConfig fresh;
  if (!daemon_config_load (&argc, &parsed, &fresh, error))
    return false;
  *config = std::move (fresh);
  return true;
}

// Names come back in the order of the checks, and the list is empty when nothing differs.
// BatchSize going from 8000 to 4000 gives just "BatchSize". Verbose, the retention settings and
// the rebuild list are not compared, so a change in them is not reported.
std::vector<std::string>
daemon_config_fixed_changes (const DaemonConfig &before, const DaemonConfig &after)
{
  std::vector<std::string> keys;
  auto note = [&keys] (bool changed, const char *key) {
    if (changed)
      keys.emplace_back (key);
  };
  note (before.state_directory != after.state_directory, "StateDirectory");
  note (before.databases_in_state_directory != after.databases_in_state_directory,
        "DatabasesInStateDirectory");
  note (before.batch_delay_ms != after.batch_delay_ms, "BatchDelayMs");
  note (before.batch_size != after.batch_size, "BatchSize");
  note (before.queue_capacity != after.queue_capacity, "QueueCapacity");
  note (before.max_pending_events != after.max_pending_events, "MaxPendingEvents");
  note (before.longest_block_seconds != after.longest_block_seconds, "LongestBlockSeconds");
  note (before.max_searches != after.max_searches, "MaxSearches");
  return keys;
}

}  // namespace indexer
