// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-search: a command-line client of the indexer service's
// recording search (com.velk.Indexer.Search1):
//   recindex-search summary
//   recindex-search recordings [--source S] [--filter XPATH]
//   recindex-search info TOKEN
//   recindex-search events --from T [--to T] [--backward] [--recording R] [--start-state]
// each with --json. Listings are fetched and printed a page at a time.
#include <gio/gio.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bus_address.h"
#include "search_output.h"
#include "tool_options.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/program_conventions.h"

namespace {

constexpr const char *BUS_NAME = "com.velk.Indexer";
constexpr const char *OBJECT_PATH = "/com/velk/Indexer/Db";
constexpr const char *INTERFACE = "com.velk.Indexer.Search1";
constexpr guint BUS_TIMEOUT_MS = 5000;
constexpr int CALL_TIMEOUT_MS = 30000;
constexpr guint32 KEEP_ALIVE_MS = 30000;
constexpr guint32 WAIT_MS = 1000;

struct Options {
  gchar *address = nullptr;
  gboolean json = FALSE;
  gint page_size = 100;
  gchar **sources = nullptr;
  gchar *filter = nullptr;
  gchar *from = nullptr;
  gchar *to = nullptr;
  gboolean backward = FALSE;
  gchar **recordings = nullptr;
  gboolean start_state = FALSE;
  gchar *topics = nullptr;
  ~Options ()
  {
    g_free (address);
    g_strfreev (sources);
    g_free (filter);
    g_free (from);
    g_free (to);
    g_strfreev (recordings);
    g_free (topics);
  }
};

struct Client {
  GDBusConnection *bus = nullptr;
  SearchOutput out;
  explicit Client (bool json) : out (json) {}
  ~Client ()
  {
    if (bus != nullptr)
      g_object_unref (bus);
  }

  // The reply, or nullptr after printing what failed.
  GVariant *call (const char *method, GVariant *args, const char *reply_type)
  {
    GError *raw = nullptr;
    GVariant *reply = g_dbus_connection_call_sync (
        bus, BUS_NAME, OBJECT_PATH, INTERFACE, method, args, G_VARIANT_TYPE (reply_type),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw);
    if (reply == nullptr) {
      GErrorPtr error (raw);
      gchar *remote = g_dbus_error_get_remote_error (error.get ());
      g_dbus_error_strip_remote_error (error.get ());
      g_printerr ("%s: %s failed: %s%s%s\n", g_get_prgname (), method, or_text (remote, ""),
                  remote != nullptr ? ": " : "", error->message);
      g_free (remote);
    }
    return reply;
  }
};

GVariant *
strv_value (gchar **v)
{
  return g_variant_new_strv (v != nullptr ? v : nullptr, v != nullptr ? -1 : 0);
}

GVariant *
scope_value (const Options &o)
{
  return g_variant_new ("(@as@ass)", strv_value (o.sources), strv_value (o.recordings),
                        or_text (o.filter, ""));
}

// Pages through the search of @token until it is complete, printing each
// page as it comes; then ends it.
int
page_through (Client &c, const char *token, bool events, gint page_size)
{
  const char *method = events ? "GetEventSearchResults" : "GetRecordingSearchResults";
  const char *type = events ? "(sa(ssssa(ss)b))" : "(sa(s(sssss)sssa(sssss)s))";
  c.out.begin_listing (events ? "events" : "recordings");
  std::string state = "Searching";
  int status = TOOL_EXIT_OK;
  while (state != "Completed") {
    GVariant *reply = c.call (method, g_variant_new ("(siiu)", token, 1, page_size, WAIT_MS), type);
    if (reply == nullptr) {
      status = TOOL_EXIT_FAILED;
      break;
    }
    const char *s = nullptr;
    GVariantIter *results = nullptr;
    g_variant_get (reply, "(&sa*)", &s, &results);
    state = s;
    GVariant *item = nullptr;
    while ((item = g_variant_iter_next_value (results)) != nullptr) {
      if (events)
        c.out.event_item (item);
      else
        c.out.recording_item (item);
      g_variant_unref (item);
    }
    g_variant_iter_free (results);
    g_variant_unref (reply);
    fflush (stdout);
  }
  if (status == TOOL_EXIT_OK)
    c.out.end_listing (state.c_str ());
  GVariant *ended = c.call ("EndSearch", g_variant_new ("(s)", token), "(s)");
  if (ended != nullptr)
    g_variant_unref (ended);
  return status;
}

int
run_summary (Client &c)
{
  GVariant *reply = c.call ("GetRecordingSummary", nullptr, "(ssu)");
  if (reply == nullptr)
    return TOOL_EXIT_FAILED;
  c.out.summary (reply);
  g_variant_unref (reply);
  return TOOL_EXIT_OK;
}

int
run_info (Client &c, const char *token)
{
  GVariant *reply =
      c.call ("GetRecordingInformation", g_variant_new ("(s)", token), "((s(sssss)sssa(sssss)s))");
  if (reply == nullptr)
    return TOOL_EXIT_FAILED;
  GVariant *info = g_variant_get_child_value (reply, 0);
  c.out.information (info);
  g_variant_unref (info);
  g_variant_unref (reply);
  return TOOL_EXIT_OK;
}

// Opens a search with @method and pages through it.
int
run_search (Client &c, const char *method, GVariant *args, bool events, gint page_size)
{
  GVariant *reply = c.call (method, args, "(s)");
  if (reply == nullptr)
    return TOOL_EXIT_FAILED;
  const char *token = nullptr;
  g_variant_get (reply, "(&s)", &token);
  int status = page_through (c, token, events, page_size);
  g_variant_unref (reply);
  return status;
}

int
run_recordings (Client &c, const Options &o)
{
  return run_search (c, "FindRecordings",
                     g_variant_new ("(@(asass)iu)", scope_value (o), -1, KEEP_ALIVE_MS), false,
                     o.page_size);
}

int
run_events (Client &c, const Options &o)
{
  // Backward: from the later point towards the earlier, newest first.
  const char *start = o.backward ? o.to : o.from;
  const char *end = o.backward ? o.from : or_text (o.to, "");
  return run_search (c, "FindEvents",
                     g_variant_new ("(ss@(asass)sbiu)", start, end, scope_value (o),
                                    or_text (o.topics, ""), o.start_state, -1, KEEP_ALIVE_MS),
                     true, o.page_size);
}

int
usage_error (const char *why)
{
  return program_usage_error (why, TOOL_EXIT_USAGE);
}

// The command's own checks of the options it takes.
const char *
check_command (const std::string &command, int argc, const Options &o)
{
  bool listing_options = o.sources != nullptr || o.filter != nullptr;
  bool event_options =
      o.from != nullptr || o.to != nullptr || o.backward || o.start_state || o.topics != nullptr;
  if (command == "summary")
    return argc != 2 || listing_options || event_options || o.recordings != nullptr
               ? "summary takes no arguments or options"
               : nullptr;
  if (command == "info")
    return argc != 3 || listing_options || event_options || o.recordings != nullptr
               ? "info takes one recording token and no options"
               : nullptr;
  if (command == "recordings")
    return argc != 2 || event_options ? "recordings takes --source, --filter and --recording only"
                                      : nullptr;
  if (command == "events") {
    if (argc != 2 || o.from == nullptr)
      return "events needs --from TIME (and takes no other arguments)";
    if (o.backward && o.to == nullptr)
      return "events --backward needs --to TIME: it searches from there back to --from";
    return nullptr;
  }
  return "the command must be summary, recordings, info or events";
}

}  // namespace

int
main (int argc, char **argv)
{
  g_set_prgname ("recindex-search");
  program_use_locale ();
  Options o;
  gboolean show_version = FALSE;
  const GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_STRING, &o.address, "Use the bus at ADDRESS", "ADDRESS" },
    { "json", 'j', 0, G_OPTION_ARG_NONE, &o.json, "Print JSON", nullptr },
    { "page-size", 'n', 0, G_OPTION_ARG_INT, &o.page_size,
      "Results fetched per request (1 to 1000, default 100)", "N" },
    { "source", 's', 0, G_OPTION_ARG_STRING_ARRAY, &o.sources,
      "recordings, events: only recordings of source S (repeatable)", "S" },
    { "filter", 'f', 0, G_OPTION_ARG_STRING, &o.filter,
      "recordings, events: a recording information filter (XPath subset)", "XPATH" },
    { "recording", 'r', 0, G_OPTION_ARG_STRING_ARRAY, &o.recordings,
      "recordings, events: only recording R (repeatable)", "R" },
    { "from", 0, 0, G_OPTION_ARG_STRING, &o.from, "events: from this ISO 8601 time", "T" },
    { "to", 0, 0, G_OPTION_ARG_STRING, &o.to, "events: to this time (default: the end)", "T" },
    { "backward", 'b', 0, G_OPTION_ARG_NONE, &o.backward,
      "events: from --to back to --from, newest first", nullptr },
    { "start-state", 0, 0, G_OPTION_ARG_NONE, &o.start_state,
      "events: begin with the states that hold at the start point", nullptr },
    { "topics", 't', 0, G_OPTION_ARG_STRING, &o.topics, "events: only these topics, joined by '|'",
      "TOPICS" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GError *raw = nullptr;
  if (!tool_parse_options (
          &argc, &argv, "summary | recordings | info TOKEN | events - search recordings", entries,
          "the service refused or failed a request", &show_version, &raw)) {
    GErrorPtr error (raw);
    int status = usage_error (error->message);
    return status;
  }
  if (show_version)
    return program_print_version ();
  if (argc < 2)
    return usage_error ("no command given");
  std::string command = argv[1];
  if (const char *why = check_command (command, argc, o))
    return usage_error (why);
  if (o.page_size < 1 || o.page_size > 1000)
    return usage_error ("--page-size must be from 1 to 1000");

  if (int status = tool_require_bus (o.address, BUS_TIMEOUT_MS); status != TOOL_EXIT_OK)
    return status;
  Client c (o.json);
  c.bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (c.bus == nullptr) {
    GErrorPtr error (raw);
    g_printerr ("%s: %s\n", g_get_prgname (), error->message);
    return TOOL_EXIT_NO_BUS;
  }
  if (command == "summary")
    return run_summary (c);
  if (command == "info")
    return run_info (c, argv[2]);
  if (command == "recordings")
    return run_recordings (c, o);
  return run_events (c, o);
}
