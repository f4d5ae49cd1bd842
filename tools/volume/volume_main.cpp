// recindex-volume: looks at a volume's recording tree from its metafiles
// alone, with no service running: lists it, checks it, draws it.
#include <glib.h>
#include <locale.h>

#include <cstring>

#include "util/glib_ptr.h"
#include "volume_commands.h"

namespace {

const gchar *const SUMMARY =
    "Commands:\n"
    "  ls MOUNT [--recording ID] [--json]\n"
    "      the recordings (start, stop, group, trigger) and their blocks with\n"
    "      times, status and sizes; --json for scripts\n"
    "  verify MOUNT\n"
    "      reports metafiles without media, media without metafiles, unreadable\n"
    "      metafiles, size mismatches (a complete block with an empty media\n"
    "      file), symbolic links (never followed) and unreadable directories;\n"
    "      exit status 0 clean, 1 problems found, 2 could not run\n"
    "  timeline MOUNT -o FILE.svg|FILE.html\n"
    "      one row per recording, grouped by recording group, one bar per\n"
    "      block on a UTC time axis; a standalone file for any browser\n"
    "\n"
    "MOUNT is the volume's mount directory. Only the recording layout is read:\n"
    "YYYYMMDD/HH/<recording id>/recording.xml and its YYYYMMDD_HH/ block\n"
    "directories; the indexer's .recindex/ directory is skipped.";

// These sit at file scope because ENTRIES stores their addresses for the option parser to fill.
// The parser allocates the two strings, and main frees them.
gchar *recording_id = nullptr;
gboolean json = FALSE;
gchar *output = nullptr;

// One option table serves all commands, so an option meant for another command is accepted and has
// no effect. The output path uses the FILENAME type, which keeps it in the file system's encoding
// instead of converting it to UTF-8. The null entry ends the table.
const GOptionEntry ENTRIES[] = {
    {"recording", 'r', 0, G_OPTION_ARG_STRING, &recording_id, "ls: only this recording", "ID"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &json, "ls: JSON instead of a table", nullptr},
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "timeline: the file to write (.svg or .html)",
     "FILE"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// Prints the reason and the full help to stderr, and returns the status so that callers can return
// it directly.
int
usage (GOptionContext *context, const gchar *why)
{
  g_printerr ("recindex-volume: %s\n", why);
  GCharPtr help (g_option_context_get_help (context, TRUE, nullptr));
  g_printerr ("%s", help.get ());
  return EXIT_COULD_NOT_RUN;
}

// Relies on parsing having removed the options from argv: `ls /mnt --json` starts with argc 4 and
// arrives here with 3, the program name, command and mount.
int
run (GOptionContext *context, int argc, char **argv)
{
  if (argc != 3)
    return usage (context, "give a command and a mount directory");
  const gchar *command = argv[1];
  const gchar *mount = argv[2];
  if (std::strcmp (command, "ls") == 0)
    return volume_ls (mount, recording_id, json);
  if (std::strcmp (command, "verify") == 0)
    return volume_verify (mount);
  if (std::strcmp (command, "timeline") == 0) {
    if (output == nullptr)
      return usage (context, "timeline needs -o FILE.svg or -o FILE.html");
    return volume_timeline (mount, output);
  }
  GCharPtr why (g_strdup_printf ("unknown command '%s'", command));
  return usage (context, why.get ());
}

}  // namespace

int
main (int argc, char **argv)
{
  // Must come before parsing, since GLib converts string arguments from the locale's character
  // set.
  setlocale (LC_ALL, "");
  GOptionContext *context = g_option_context_new ("COMMAND MOUNT - inspect a recording volume");
  g_option_context_set_summary (context, SUMMARY);
  g_option_context_add_main_entries (context, ENTRIES, nullptr);
  GError *raw = nullptr;
  int status = 0;
  if (!g_option_context_parse (context, &argc, &argv, &raw)) {
    // The message belongs to the error, which has to outlive the usage call.
    GErrorPtr error (raw);
    status = usage (context, error->message);
  } else {
    status = run (context, argc, argv);
  }
  // Freed only now because usage builds its help from the context. g_free accepts null, so options
  // that were not given need no test.
  g_option_context_free (context);
  g_free (recording_id);
  g_free (output);
  return status;
}
