// SPDX-License-Identifier: LGPL-2.1-or-later
// Prints the events seen on the device's event bus, one line each: the
// key=value pairs in their order, then the user data if the event has any;
// a value holding blanks, line breaks or quotes is printed in double quotes
// with C escapes, so an event stays one line.
//   recindex-event-watch [--address ADDRESS] [--count N] [--timeout SECONDS]
//                        [key=value ...]
// Only events whose values equal every given pair are printed. With
// --count it exits after N events, and fails if the time-out comes first.
// "Watching for events" on stderr says that later events will be seen; an
// unreachable bus is reported and ends the program before that.
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <eventlib_control.h>

#include "bus_address.h"
#include "event_text.h"
#include "tool_options.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

namespace {

// Without a time-out the watcher wakes this often only to wait again.
constexpr guint IDLE_WAIT_MS = 1000;
constexpr guint BUS_TIMEOUT_MS = 5000;

struct Options {
  gchar *address = nullptr;
  gint count = 0;
  gdouble timeout_s = 0;
  gboolean show_version = FALSE;
  ToolPairs filters;
  ~Options () { g_free (address); }
};

bool
parse_options (int &argc, char **&argv, Options &options)
{
  GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_STRING, &options.address,
      "D-Bus address of the bus (default: the system bus)", "ADDRESS" },
    { "count", 'n', 0, G_OPTION_ARG_INT, &options.count, "Exit after N events", "N" },
    { "timeout", 't', 0, G_OPTION_ARG_DOUBLE, &options.timeout_s, "Exit after SECONDS", "SECONDS" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GError *raw = nullptr;
  if (!tool_parse_options (&argc, &argv, "[key=value ...] - print events", entries,
                           "--count given and fewer events seen before --timeout",
                           &options.show_version, &raw)) {
    GErrorPtr error (raw);
    program_usage_error (error->message, TOOL_EXIT_USAGE);
    return false;
  }
  if (options.count < 0 || options.timeout_s < 0) {
    program_usage_error ("--count and --timeout must not be negative", TOOL_EXIT_USAGE);
    return false;
  }
  return tool_parse_pairs (argc, argv, options.filters);
}

bool
wanted (EventRecorder *recorder, guint index, const ToolPairs &filters)
{
  for (const auto &[key, value] : filters)
    if (g_strcmp0 (event_recorder_get_value (recorder, index, key.c_str ()), value.c_str ()) != 0)
      return false;
  return true;
}

void
print_event (EventRecorder *recorder, guint index)
{
  gchar **keys = event_recorder_get_keys (recorder, index);
  std::string line;
  for (gchar **key = keys; *key != nullptr; key++) {
    if (!line.empty ())
      line += " ";
    line += std::string (*key) + "="
            + tool_quote_value (event_recorder_get_value (recorder, index, *key));
  }
  g_strfreev (keys);
  const gchar *user_data = event_recorder_get_user_data (recorder, index);
  if (user_data != nullptr)
    line += std::string (" [user data: ") + tool_quote_value (user_data) + "]";
  printf ("%s\n", line.c_str ());
  fflush (stdout);
}

// Returns: the number of events printed.
gint
watch (EventRecorder *recorder, const Options &options)
{
  gint64 deadline = options.timeout_s > 0
                        ? g_get_monotonic_time () + (gint64) (options.timeout_s * G_USEC_PER_SEC)
                        : 0;
  guint seen = 0;
  gint printed = 0;
  while (options.count == 0 || printed < options.count) {
    guint wait_ms = IDLE_WAIT_MS;
    if (deadline != 0) {
      gint64 left_us = deadline - g_get_monotonic_time ();
      if (left_us <= 0)
        break;
      wait_ms = (guint) MIN (left_us / G_TIME_SPAN_MILLISECOND + 1, (gint64) G_MAXUINT);
    }
    event_recorder_wait (recorder, seen + 1, wait_ms);
    guint arrived = event_recorder_count (recorder);
    for (; seen < arrived && (options.count == 0 || printed < options.count); seen++) {
      if (wanted (recorder, seen, options.filters)) {
        print_event (recorder, seen);
        printed++;
      }
    }
  }
  return printed;
}

}  // namespace

int
main (int argc, char **argv)
{
  program_use_locale ();
  Options options;
  if (!parse_options (argc, argv, options))
    return TOOL_EXIT_USAGE;
  if (options.show_version)
    return program_print_version ();
  if (int status = tool_require_bus (options.address, BUS_TIMEOUT_MS); status != TOOL_EXIT_OK)
    return status;

  // Records everything: the filters are applied here, as the recorder
  // takes its pairs only as a fixed argument list.
  EventRecorder *recorder = event_recorder_new (nullptr, nullptr);
  g_printerr ("Watching for events\n");
  gint printed = watch (recorder, options);
  event_recorder_free (recorder);
  if (options.count > 0 && printed < options.count) {
    g_printerr ("%s: timed out after %d of %d events\n", g_get_prgname (), printed, options.count);
    return TOOL_EXIT_FAILED;
  }
  return TOOL_EXIT_OK;
}
