// SPDX-License-Identifier: LGPL-2.1-or-later
// Sends one event on the device's event bus, for trying out listeners by
// hand or from scripts:
//   recindex-event-send [--address ADDRESS] [--user-data TEXT] key=value ...
// The pairs are sent in the order given. Exits once the bus has routed the
// event; an unreachable bus is reported and nothing is sent.
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <eventlib.h>

#include "bus_address.h"
#include "tool_options.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

namespace {

constexpr const gchar *PRODUCER_NAME = "recindex-event-send";
constexpr guint BUS_TIMEOUT_MS = 5000;

bool
parse_pairs (int argc, char **argv, ToolPairs &pairs)
{
  if (!tool_parse_pairs (argc, argv, pairs))
    return false;
  if (pairs.empty ()) {
    program_usage_error ("no key=value given", TOOL_EXIT_USAGE);
    return false;
  }
  return true;
}

bool
send_event (const ToolPairs &pairs, const gchar *user_data)
{
  EventProducer *producer = event_producer_new (PRODUCER_NAME);
  EventDeclaration *declaration = event_declaration_new (1);
  gint declaration_id = event_producer_declare (producer, declaration);
  event_declaration_free (declaration);

  bool sent = false;
  Event *event = event_producer_prepare_event (producer, declaration_id);
  if (event != nullptr) {
    sent = true;
    for (const auto &[key, value] : pairs)
      sent = event_set_value (event, key.c_str (), value.c_str ()) && sent;
    if (user_data != nullptr)
      sent = event_set_user_data (event, user_data) && sent;
    sent = sent && event_producer_send_event_async (producer, event);
    event_free (event);
  }
  // The last close of the bus returns once the bus has routed everything
  // this process sent.
  event_producer_free (producer);
  return sent;
}

}  // namespace

int
main (int argc, char **argv)
{
  gchar *user_data = nullptr;
  gchar *address = nullptr;
  GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_STRING, &address,
      "D-Bus address of the bus (default: the system bus)", "ADDRESS" },
    // Taken as bytes, like the key=value pairs: a string argument would be
    // converted from the locale's charset, which refuses UTF-8 under "C".
    { "user-data", 'u', 0, G_OPTION_ARG_FILENAME, &user_data, "User data of the event", "TEXT" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  program_use_locale ();
  gboolean show_version = FALSE;
  GError *raw = nullptr;
  bool parsed = tool_parse_options (&argc, &argv, "key=value ... - send one event", entries,
                                    "the event could not be sent", &show_version, &raw);
  GErrorPtr error (raw);
  if (!parsed || show_version) {
    int status =
        parsed ? program_print_version () : program_usage_error (error->message, TOOL_EXIT_USAGE);
    g_free (address);
    g_free (user_data);
    return status;
  }

  ToolPairs pairs;
  int status = TOOL_EXIT_OK;
  if (!parse_pairs (argc, argv, pairs)) {
    status = TOOL_EXIT_USAGE;
  } else {
    status = tool_require_bus (address, BUS_TIMEOUT_MS);
    if (status == TOOL_EXIT_OK && !send_event (pairs, user_data)) {
      g_printerr ("%s: the event could not be sent\n", g_get_prgname ());
      status = TOOL_EXIT_FAILED;
    }
  }
  g_free (address);
  g_free (user_data);
  return status;
}
