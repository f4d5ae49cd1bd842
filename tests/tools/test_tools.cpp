// SPDX-License-Identifier: LGPL-2.1-or-later
// The event-bus tools as a user runs them: exit statuses, messages for a
// bus that cannot be reached, --address, and how recindex-event-watch
// prints values that hold blanks, line breaks or quotes.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Starts the two tools as child processes and compares their exit status and output with fixed
// expectations. Most checks go through run, which blocks until the tool has ended and hands back
// an Outcome. Tests that need a live watcher call start_watcher, wait_until_watching and
// finish_watcher in that order, with a send through run before the last step. The tool paths and a
// working bus address come from the environment, and the bus address each child sees is chosen by
// the test.
constexpr guint WAIT_MS = 10000;
// Statuses expected from the tools. 2 and 3 also stand as literal text in
// test_help_lists_exit_statuses, so a change of meaning touches both places.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_BUS = 3;

const gchar *
tool_path (const gchar *variable)
{
  // The string belongs to the environment, so callers must not free it. An unset variable aborts
  // the test program here rather than failing later in a spawn.
  const gchar *path = g_getenv (variable);
  g_assert_nonnull (path);
  return path;
}

const gchar *
watch_tool ()
{
  return tool_path ("RECINDEX_EVENT_WATCH");
}

const gchar *
send_tool ()
{
  return tool_path ("RECINDEX_EVENT_SEND");
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs a tool to its end with @bus_address as DBUS_SYSTEM_BUS_ADDRESS
// (NULL: unset).
Outcome
run (const std::vector<std::string> &args, const gchar *bus_address)
{
  // A launcher lets the environment be changed for the child alone, leaving the test process's own
  // bus address as it is.
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // A null address removes the variable instead of letting the child inherit it, so the bus of the
  // test run cannot stand in for a missing --address.
  if (bus_address != nullptr)
    g_subprocess_launcher_setenv (launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus_address, TRUE);
  else
    g_subprocess_launcher_unsetenv (launcher, "DBUS_SYSTEM_BUS_ADDRESS");
  // The vector only borrows the characters of args, which must stay unchanged until the spawn. The
  // closing null marks the end of the list for GLib.
  std::vector<const gchar *> argv;
  for (const std::string &arg : args)
    argv.push_back (arg.c_str ());
  argv.push_back (nullptr);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_assert_no_error (error);
  gchar *out = nullptr;
  gchar *err = nullptr;
  // Reads both pipes together and then waits for the exit, so a child that fills one pipe cannot
  // block. There is no time limit here: the arguments have to make the tool end.
  g_assert_true (g_subprocess_communicate_utf8 (process, nullptr, nullptr, &out, &err, &error));
  g_assert_no_error (error);
  // The exit status can only be asked for after a normal exit, not after death by a signal. The
  // two strings are copied here, which is why they can be freed next.
  Outcome outcome = { g_subprocess_get_exit_status (process), out, err };
  g_free (out);
  g_free (err);
  g_object_unref (process);
  g_object_unref (launcher);
  return outcome;
}

const gchar *
private_bus ()
{
  const gchar *address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  g_assert_nonnull (address);
  return address;
}

// A bus address where nothing listens.
std::string
missing_bus (const gchar *dir)
{
  // The directory is freshly made by the caller and nothing creates this file in it, so a
  // connection attempt fails at once.
  return std::string ("unix:path=") + dir + "/no-bus-here";
}

struct Unreachable {
  const gchar *name;
  bool by_option;  // --address, else the environment
};

void
test_unreachable_bus (gconstpointer data)
{
  const auto *c = static_cast<const Unreachable *> (data);
  gchar *dir = g_dir_make_tmp ("recindex-tools-XXXXXX", nullptr);
  std::string address = missing_bus (dir);
  // The watcher gets a count and a timeout so that it would still end by itself if it did connect.
  const std::vector<std::vector<std::string>> commands = {
    { watch_tool (), "--count", "1", "--timeout", "1" },
    { send_tool (), "Category=Test" },
  };
  // Takes a copy, because the option is inserted into the argument list below.
  for (std::vector<std::string> args : commands) {
    g_test_message ("%s, address %s", args[0].c_str (), c->name);
    if (c->by_option)
      args.insert (args.begin () + 1, { "--address", address });
    // The option wins over a working bus in the environment.
    Outcome outcome = run (args, c->by_option ? private_bus () : address.c_str ());
    // In the option case the environment names the working bus, so finding the missing address in
    // the message shows which of the two was used.
    g_assert_cmpint (outcome.status, ==, EXIT_NO_BUS);
    g_assert_nonnull (strstr (outcome.err.c_str (), "cannot be reached"));
    g_assert_nonnull (strstr (outcome.err.c_str (), address.c_str ()));
    // This line is the signal wait_until_watching relies on, so it must not appear before a
    // connection exists.
    g_assert_null (strstr (outcome.err.c_str (), "Watching for events"));
    g_assert_cmpstr (outcome.out.c_str (), ==, "");
  }
  g_rmdir (dir);
  g_free (dir);
}

// A listener that accepts connections and never answers: the tools give
// up with a message instead of hanging.
void
test_silent_bus ()
{
  gchar *dir = g_dir_make_tmp ("recindex-tools-XXXXXX", nullptr);
  std::string path = std::string (dir) + "/silent";
  GSocketListener *listener = g_socket_listener_new ();
  GSocketAddress *socket_address = g_unix_socket_address_new (path.c_str ());
  GError *error = nullptr;
  // Binds and listens, but the test never accepts: the kernel completes the connection from the
  // listen queue, and the tool is left waiting for a reply.
  g_socket_listener_add_address (listener, socket_address, G_SOCKET_TYPE_STREAM,
                                 G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_assert_no_error (error);
  std::string address = "unix:path=" + path;

  Outcome outcome = run ({ watch_tool (), "--address", address }, nullptr);
  g_assert_cmpint (outcome.status, ==, EXIT_NO_BUS);
  g_assert_nonnull (strstr (outcome.err.c_str (), "did not answer"));
  g_assert_null (strstr (outcome.err.c_str (), "Watching for events"));

  g_socket_listener_close (listener);
  g_object_unref (socket_address);
  g_object_unref (listener);
  // Closing the listener leaves the socket file behind, and the directory can only be removed once
  // it is empty.
  g_unlink (path.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

void
test_help_lists_exit_statuses ()
{
  for (const gchar *tool : { watch_tool (), send_tool () }) {
    Outcome outcome = run ({ tool, "--help" }, private_bus ());
    g_assert_cmpint (outcome.status, ==, 0);
    for (const gchar *line : { "Exit status:", "  0  success", "  2  usage error",
                               "  3  the bus could not be reached", "--address" })
      g_assert_nonnull (strstr (outcome.out.c_str (), line));
  }
}

struct Usage {
  const gchar *name;
  std::vector<std::string> args;
};

void
test_usage_errors ()
{
  // These run against the working bus, so a status of 2 comes from the arguments and cannot be
  // mixed up with an unreachable bus.
  const Usage cases[] = {
    { "send without pairs", { send_tool () } },
    { "send, no equals sign", { send_tool (), "Category" } },
    { "send, unknown option", { send_tool (), "--no-such-option", "a=b" } },
    { "watch, empty key", { watch_tool (), "=value" } },
    { "watch, negative count", { watch_tool (), "--count", "-1" } },
  };
  for (const Usage &c : cases) {
    g_test_message ("%s", c.name);
    Outcome outcome = run (c.args, private_bus ());
    g_assert_cmpint (outcome.status, ==, EXIT_USAGE);
    g_assert_cmpstr (outcome.err.c_str (), !=, "");
  }
}

// A watcher running in the background, read line by line.
struct Watcher {
  GSubprocess *process;
  GDataInputStream *err;
};

Watcher
start_watcher (const std::vector<std::string> &args, const gchar *bus_address)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_setenv (launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus_address, TRUE);
  std::vector<const gchar *> argv;
  for (const std::string &arg : args)
    argv.push_back (arg.c_str ());
  argv.push_back (nullptr);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_assert_no_error (error);
  g_object_unref (launcher);
  // The pipe belongs to the process, and the data stream takes its own reference to it. Standard
  // output stays unread in its pipe until finish_watcher.
  return { process, g_data_input_stream_new (g_subprocess_get_stderr_pipe (process)) };
}

struct LineRead {
  gchar *line = nullptr;
  bool done = false;
};

void
on_line (GObject *stream, GAsyncResult *result, gpointer data)
{
  auto *read = static_cast<LineRead *> (data);
  // A null line means end of stream or a read error. wait_until_watching treats both as a failure,
  // since the watcher then never announced itself.
  read->line = g_data_input_stream_read_line_finish_utf8 (G_DATA_INPUT_STREAM (stream), result,
                                                          nullptr, nullptr);
  // Needed beside the line, because null is also a possible result of a finished read.
  read->done = true;
}

gboolean
on_wait_over (gpointer data)
{
  *static_cast<bool *> (data) = true;
  return G_SOURCE_REMOVE;
}

// Waits, at most WAIT_MS, until the watcher said it is listening.
void
wait_until_watching (Watcher &watcher)
{
  bool over = false;
  // One timer covers the whole wait, however many lines arrive before the expected one.
  guint timer = g_timeout_add (WAIT_MS, on_wait_over, &over);
  bool watching = false;
  while (!watching) {
    LineRead read;
    g_data_input_stream_read_line_async (watcher.err, G_PRIORITY_DEFAULT, nullptr, on_line, &read);
    // Each iteration sleeps until a source is ready; the timer wakes it when no line comes. The
    // callback writes into read on this stack frame, so the loop may not be left normally before
    // it has run.
    while (!read.done && !over)
      g_main_context_iteration (nullptr, TRUE);
    g_assert_false (over);
    g_assert_nonnull (read.line);
    watching = g_strcmp0 (read.line, "Watching for events") == 0;
    g_free (read.line);
  }
  // The timer is still pending here: had it fired, it would have removed itself and the assertion
  // on over would have failed.
  g_source_remove (timer);
}

std::string
finish_watcher (Watcher &watcher, int expected_status)
{
  gchar *out = nullptr;
  GError *error = nullptr;
  // Collects the output that has gathered since the start and waits for the exit. The rest of the
  // error stream is not handed back.
  g_assert_true (
      g_subprocess_communicate_utf8 (watcher.process, nullptr, nullptr, &out, nullptr, &error));
  g_assert_no_error (error);
  g_assert_cmpint (g_subprocess_get_exit_status (watcher.process), ==, expected_status);
  std::string text = out != nullptr ? out : "";
  g_free (out);
  g_object_unref (watcher.err);
  g_object_unref (watcher.process);
  return text;
}

struct Printed {
  const gchar *name;
  const gchar *value;
  const gchar *printed;
};

void
test_watch_quotes_values ()
{
  // Blanks, control characters, quotes, backslashes and the empty value lead to quoting, while
  // plain and UTF-8 text stays bare. The line break must come out as a backslash and an n, keeping
  // one event on one line.
  const Printed cases[] = {
    { "plain", "Storage", "Storage" },
    { "blank", "SD card", "\"SD card\"" },
    { "line break", "line 1\nline 2", "\"line 1\\nline 2\"" },
    { "tab", "a\tb", "\"a\\tb\"" },
    { "quote", "say\"hi\"", "\"say\\\"hi\\\"\"" },
    { "backslash", "a\\b", "\"a\\\\b\"" },
    { "empty", "", "\"\"" },
    { "UTF-8 text", "caf\xc3\xa9", "caf\xc3\xa9" },
  };
  for (const Printed &c : cases) {
    g_test_message ("%s", c.name);
    Watcher watcher = start_watcher (
        { watch_tool (), "--count", "1", "--timeout", "10", "Category=ToolsTest" }, private_bus ());
    // A D-Bus signal is not kept for later subscribers, so sending before this point could lose
    // the event.
    wait_until_watching (watcher);
    Outcome sent = run ({ send_tool (), "--user-data", c.value, "Category=ToolsTest",
                          std::string ("Value=") + c.value },
                        private_bus ());
    g_assert_cmpstr (sent.err.c_str (), ==, "");
    g_assert_cmpint (sent.status, ==, 0);
    std::string line = finish_watcher (watcher, 0);
    // The value is sent twice, as a pair and as user data. For "SD card" the line is
    // Category=ToolsTest Value="SD card" [user data: "SD card"].
    std::string expected =
        std::string ("Category=ToolsTest Value=") + c.printed + " [user data: " + c.printed + "]\n";
    g_assert_cmpstr (line.c_str (), ==, expected.c_str ());
  }
}

// --address reaches the bus it names even when the environment points
// elsewhere; a watcher that sees too few events fails with status 1.
void
test_address_option_reaches_bus ()
{
  gchar *dir = g_dir_make_tmp ("recindex-tools-XXXXXX", nullptr);
  std::string elsewhere = missing_bus (dir);
  std::string bus = private_bus ();
  // Asks for two events while only one is sent, so the timeout ends the watcher with status 1, yet
  // the one event must still be printed.
  Watcher watcher = start_watcher (
      { watch_tool (), "--address", bus, "--count", "2", "--timeout", "2", "Category=AddressTest" },
      elsewhere.c_str ());
  wait_until_watching (watcher);
  Outcome sent =
      run ({ send_tool (), "--address", bus, "Category=AddressTest", "n=1" }, elsewhere.c_str ());
  g_assert_cmpint (sent.status, ==, 0);
  std::string printed = finish_watcher (watcher, EXIT_FAILED);
  g_assert_cmpstr (printed.c_str (), ==, "Category=AddressTest n=1\n");
  g_rmdir (dir);
  g_free (dir);
}

// Static storage matters: the test framework keeps the pointers to these entries until g_test_run
// uses them.
const Unreachable unreachable_cases[] = {
  { "environment", false },
  { "option", true },
};

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  for (const Unreachable &c : unreachable_cases) {
    gchar *path = g_strdup_printf ("/tools/unreachable-bus-fails-with-status-3/%s", c.name);
    g_test_add_data_func (path, &c, test_unreachable_bus);
    g_free (path);
  }
  g_test_add_func ("/tools/silent-bus-fails-instead-of-hanging", test_silent_bus);
  g_test_add_func ("/tools/help-lists-exit-statuses", test_help_lists_exit_statuses);
  g_test_add_func ("/tools/usage-errors-exit-2", test_usage_errors);
  g_test_add_func ("/tools/watch-quotes-values", test_watch_quotes_values);
  g_test_add_func ("/tools/address-option-reaches-bus", test_address_option_reaches_bus);
  return g_test_run ();
}
