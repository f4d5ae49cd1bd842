// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-volume: looks at a volume's recording tree from its metafiles
// alone, with no service running: lists it, checks it, draws it.
#include <glib.h>

#include <cstring>

#include "util/glib_ptr.h"
#include "util/program_conventions.h"
#include "volume_commands.h"

namespace {

// Reads the command line and runs one command, whose result becomes the exit status. GLib's option
// parser fills one Options object; the two words left over choose the command and the mount
// directory. The timeline command has its options checked and converted here before the volume is
// touched, while the other two get theirs as parsed. Usage errors all pass through one helper that
// supplies status 2.
const gchar *const SUMMARY =
    "Commands:\n"
    "  ls MOUNT [--recording ID] [--json]\n"
    "      the recordings (start, stop, group, trigger, tracks) and their blocks\n"
    "      with times, status and sizes; --json for scripts\n"
    "  verify MOUNT [--json]\n"
    "      reports metafiles without media, media without metafiles, unreadable\n"
    "      metafiles, size mismatches (a complete block with an empty media\n"
    "      file), symbolic links (never followed), unreadable directories and\n"
    "      file systems mounted inside the volume\n"
    "  timeline MOUNT -o FILE.svg|FILE.html|- [--from T] [--to T]\n"
    "           [--recording ID] [--group ID]\n"
    "      one row per recording, grouped by recording group, its blocks on a\n"
    "      UTC time axis; a standalone file for any browser (\"-\": SVG on\n"
    "      standard output)\n"
    "\n"
    "MOUNT is the volume's mount directory. Only the recording layout is read:\n"
    "YYYYMMDD/HH/<recording id>/recording.xml and its YYYYMMDD_HH/ block\n"
    "directories; the indexer's .recindex/ directory is skipped.";

// These numbers repeat the EXIT_ constants in volume_commands.h and must change with them.
const gchar *const DESCRIPTION = "Exit status:\n"
                                 "  0  success; verify: no problem found\n"
                                 "  1  verify: problems found; ls --recording: no such recording\n"
                                 "  2  the command could not run (usage error, unreadable volume,\n"
                                 "     unwritable output)\n"
                                 "\n"
                                 "See recindex-volume(1).";

// Receives the parsed options and owns the strings GLib allocates for them. Null means that an
// option was not given, which g_free accepts. A copy would free the same strings twice, so pass it
// by reference.
struct Options {
  gchar *recording_id = nullptr;
  gchar *group_id = nullptr;
  gchar *from = nullptr;
  gchar *to = nullptr;
  // The flags are gboolean because the parser writes through a gboolean pointer, which is wider
  // than a bool.
  gboolean json = FALSE;
  gboolean version = FALSE;
  gchar *output = nullptr;
  ~Options ()
  {
    g_free (recording_id);
    g_free (group_id);
    g_free (from);
    g_free (to);
    g_free (output);
  }
};

int
usage_error (const gchar *why)
{
  return program_usage_error (why, EXIT_COULD_NOT_RUN);
}

// An ISO 8601 time as the library writes them, or a usage error.
bool
parse_time (const gchar *option, const gchar *text, std::optional<gint64> *out, int *status)
{
  // An option that was not given is no error: the output stays unset and the span follows the
  // blocks.
  if (text == nullptr)
    return true;
  // With no default zone passed, a time without its zone is refused. 2016-01-01T01:00:00.5Z
  // becomes 1451610000 seconds times 1000000, plus 500000 microseconds.
  GDateTime *dt = g_date_time_new_from_iso8601 (text, nullptr);
  if (dt == nullptr) {
    GCharPtr why (g_strdup_printf ("%s: '%s' is not an ISO 8601 time with its zone "
                                   "(e.g. 2026-12-31T08:00:00Z)",
                                   option, text));
    *status = usage_error (why.get ());
    return false;
  }
  *out = g_date_time_to_unix (dt) * G_USEC_PER_SEC + g_date_time_get_microsecond (dt);
  g_date_time_unref (dt);
  return true;
}

// The suffix test is case-sensitive, so "out.SVG" is refused. volume_timeline picks HTML by the
// same ".html" suffix and draws SVG for the rest, so a new format needs a change in both places.
bool
output_writable_kind (const gchar *output)
{
  return std::strcmp (output, "-") == 0 || g_str_has_suffix (output, ".svg")
         || g_str_has_suffix (output, ".html");
}

// Checks everything that can be checked from the arguments alone, so a mistyped option is reported
// before a long scan starts.
int
timeline (const gchar *mount, const Options &o)
{
  if (o.output == nullptr)
    return usage_error ("timeline needs -o FILE.svg, -o FILE.html or -o -");
  if (!output_writable_kind (o.output)) {
    GCharPtr why (g_strdup_printf ("timeline writes SVG or HTML: '%s' ends in neither .svg nor "
                                   ".html",
                                   o.output));
    return usage_error (why.get ());
  }
  TimelineOptions t;
  int status = EXIT_COULD_NOT_RUN;
  // Evaluation stops at the first bad time, so one usage error is reported, and parse_time has
  // then set the status.
  if (!parse_time ("--from", o.from, &t.from_us, &status)
      || !parse_time ("--to", o.to, &t.to_us, &status))
    return status;
  // Equal times are refused too: a block must start before the end of the span, so such a span
  // would be empty.
  if (t.from_us && t.to_us && *t.to_us <= *t.from_us)
    return usage_error ("--to must come after --from");
  // The test is needed because a std::string cannot be built from a null pointer; the text is
  // copied into the options.
  if (o.recording_id != nullptr)
    t.recording_id = o.recording_id;
  if (o.group_id != nullptr)
    t.group_id = o.group_id;
  return volume_timeline (mount, o.output, t);
}

int
run (const Options &o, int argc, char **argv)
{
  // The program name counts as well, so "recindex-volume ls /mnt" gives three once the parser has
  // taken out the options.
  if (argc != 3)
    return usage_error ("give a command and a mount directory");
  const gchar *command = argv[1];
  const gchar *mount = argv[2];
  if (std::strcmp (command, "ls") == 0)
    return volume_ls (mount, o.recording_id, o.json);
  if (std::strcmp (command, "verify") == 0)
    return volume_verify (mount, o.json);
  if (std::strcmp (command, "timeline") == 0)
    return timeline (mount, o);
  GCharPtr why (g_strdup_printf ("unknown command '%s'", command));
  return usage_error (why.get ());
}

}  // namespace

int
main (int argc, char **argv)
{
  program_use_locale ();
  Options o;
  // The entries hold the addresses of the fields above, so the Options object must exist before
  // the table and through the parsing. String arguments are converted to UTF-8, but the output
  // name stays in the file system's own encoding.
  const GOptionEntry entries[] = {
    { "recording", 'r', 0, G_OPTION_ARG_STRING, &o.recording_id,
      "ls, timeline: only this recording", "ID" },
    { "group", 'g', 0, G_OPTION_ARG_STRING, &o.group_id, "timeline: only this recording group",
      "ID" },
    { "from", 0, 0, G_OPTION_ARG_STRING, &o.from, "timeline: from this time (ISO 8601)", "TIME" },
    { "to", 0, 0, G_OPTION_ARG_STRING, &o.to, "timeline: up to this time (ISO 8601)", "TIME" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &o.json, "ls, verify: JSON instead of text", nullptr },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &o.output,
      "timeline: the file to write (.svg or .html, - for stdout)", "FILE" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("COMMAND MOUNT - inspect a recording volume");
  g_option_context_set_summary (context, SUMMARY);
  g_option_context_set_description (context, DESCRIPTION);
  g_option_context_add_main_entries (context, entries, nullptr);
  program_add_version_option (context, &o.version);
  GError *raw = nullptr;
  int status = 0;
  // Parsing removes the options it recognises from argc and argv, which is what lets run count
  // just the command and the mount.
  if (!g_option_context_parse (context, &argc, &argv, &raw)) {
    GErrorPtr error (raw);
    status = usage_error (error->message);
  } else if (o.version) {
    // Handled before run, so --version works without a command or a mount directory.
    status = program_print_version ();
  } else {
    status = run (o, argc, argv);
  }
  g_option_context_free (context);
  return status;
}
