// SPDX-License-Identifier: LGPL-2.1-or-later
// Who may call the indexer service, asked the way an intruder would: a
// second Unix user (nobody) calls from a process of its own.
//
// - The shipped bus policy, on a bus that refuses what a system bus
//   refuses (tests/system-like-bus.conf): root and the access group may
//   call, everyone else is turned away by the bus itself.
// - The service's own check of the caller of RemoveRecording, on the
//   test's permissive bus (as if the policy file were missing): root and
//   the access group's members may remove, anyone else gets AccessDenied
//   and the recording stays.
// - The files of an index are the service's alone.
//
// The second user needs root; without it the cases say so and skip.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "service/replies.h"
#include "service_fixture.h"
#include "store_fixture.h"
#include "util/or_text.h"

using namespace indexer_test;

namespace {

constexpr const char *BUS_ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *CALL_AS = "--call-as";

// ---------------------------------------------------------------- the second user

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string group;  // the name of its primary group
};

// nobody, when the test may become it: skips (saying why) otherwise.
bool
second_user (OtherUser *user)
{
  if (geteuid () != 0) {
    g_test_skip ("needs root, to call as a second Unix user (nobody)");
    return false;
  }
  struct passwd *pw = getpwnam ("nobody");
  struct group *gr = pw != nullptr ? getgrgid (pw->pw_gid) : nullptr;
  if (pw == nullptr || gr == nullptr) {
    g_test_skip ("the user database has no user 'nobody' with a named primary group");
    return false;
  }
  user->uid = pw->pw_uid;
  user->gid = pw->pw_gid;
  user->group = gr->gr_name;
  return true;
}

// The child's side (this program run with --call-as UID GID ADDRESS
// METHOD ARGS): becomes the user, calls METHOD on the service at
// ADDRESS, prints "ok" or the D-Bus error's name, a newline, its message.
int
call_as_main (char **argv)
{
  uid_t uid = static_cast<uid_t> (strtoul (argv[2], nullptr, 10));
  gid_t gid = static_cast<gid_t> (strtoul (argv[3], nullptr, 10));
  if (setgroups (0, nullptr) != 0 || setgid (gid) != 0 || setuid (uid) != 0) {
    g_printerr ("could not become uid %s: %s\n", argv[2], g_strerror (errno));
    return 3;
  }
  // A changed user clears the dumpable flag, which the leak checker of a
  // sanitizer build needs to inspect the process at exit.
  prctl (PR_SET_DUMPABLE, 1);
  GError *error = nullptr;
  GDBusConnection *bus = g_dbus_connection_new_for_address_sync (
      argv[4],
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_printerr ("could not connect to '%s': %s\n", argv[4], error->message);
    g_error_free (error);
    return 4;
  }
  GVariant *args = g_variant_parse (nullptr, argv[6], nullptr, nullptr, &error);
  if (args == nullptr) {
    g_printerr ("bad arguments '%s': %s\n", argv[6], error->message);
    g_error_free (error);
    g_object_unref (bus);
    return 5;
  }
  GVariant *reply = g_dbus_connection_call_sync (
      bus, indexer::SERVICE_BUS_NAME, indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
      argv[5], args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  g_variant_unref (args);
  if (reply != nullptr) {
    g_print ("ok\n");
    g_variant_unref (reply);
  } else {
    GCharPtr name (g_dbus_error_get_remote_error (error));
    g_print ("%s\n%s\n", name != nullptr ? name.get () : "(not a D-Bus error)", error->message);
    g_error_free (error);
  }
  g_object_unref (bus);
  return 0;
}

struct Answer {
  std::string name;     // "ok" or the error's name
  std::string message;  // the error's message
};

// Calls @method with @args (GVariant text) as @user from a child process.
Answer
call_as (const OtherUser &user, const std::string &address, const char *method, const char *args)
{
  std::string uid = std::to_string (user.uid);
  std::string gid = std::to_string (user.gid);
  const char *argv[] = { "/proc/self/exe", CALL_AS, uid.c_str (), gid.c_str (),
                         address.c_str (), method,  args,         nullptr };
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  g_assert_true (g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_DEFAULT,
                               nullptr, nullptr, &out, &err, &status, &error));
  g_assert_no_error (error);
  if (!g_spawn_check_exit_status (status, nullptr))
    g_error ("the call as uid %s failed: %s", uid.c_str (), err);
  GCharPtr owned_out (out);
  GCharPtr owned_err (err);
  std::string text = out;
  Answer answer;
  gsize newline = text.find ('\n');
  answer.name = text.substr (0, newline);
  if (newline != std::string::npos)
    answer.message = text.substr (newline + 1);
  return answer;
}

// The same call as root, in this process, on a connection of its own.
Answer
call_as_root (const std::string &address, const char *method, const char *args)
{
  GError *error = nullptr;
  GDBusConnection *bus = g_dbus_connection_new_for_address_sync (
      address.c_str (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_assert_no_error (error);
  GVariant *reply = g_dbus_connection_call_sync (
      bus, indexer::SERVICE_BUS_NAME, indexer::SERVICE_OBJECT_PATH, indexer::SERVICE_INTERFACE,
      method, g_variant_new_parsed (args), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  Answer answer;
  if (reply != nullptr) {
    answer.name = "ok";
    g_variant_unref (reply);
  } else {
    GCharPtr name (g_dbus_error_get_remote_error (error));
    answer.name = name != nullptr ? name.get () : "(not a D-Bus error)";
    answer.message = error->message;
    g_error_free (error);
  }
  g_dbus_connection_close_sync (bus, nullptr, nullptr);
  g_object_unref (bus);
  return answer;
}

// ---------------------------------------------------------------- buses

std::string
system_bus_address ()
{
  GCharPtr address (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  g_assert_nonnull (address.get ());
  return address.get ();
}

std::string
read_file (const std::string &path)
{
  gchar *text = nullptr;
  GError *error = nullptr;
  g_assert_true (g_file_get_contents (path.c_str (), &text, nullptr, &error));
  g_assert_no_error (error);
  std::string out = text;
  g_free (text);
  return out;
}

void
write_file (const std::string &path, const std::string &text)
{
  GError *error = nullptr;
  g_assert_true (g_file_set_contents (path.c_str (), text.c_str (), -1, &error));
  g_assert_no_error (error);
}

// In the child, before exec: the bus daemon ends when the test does.
void
end_with_parent (gpointer)
{
  prctl (PR_SET_PDEATHSIG, SIGTERM);
}

// A dbus-daemon of the test's own that refuses what a system bus
// refuses, with @policy (a bus policy file's text) included, exported as
// the system bus while it lives.
class StrictBus {
public:
  explicit StrictBus (const std::string &policy)
  {
    // Searchable by the second user, who connects to the socket in it.
    g_assert_cmpint (g_chmod (dir_.path ().c_str (), 0755), ==, 0);
    write_file (dir_.path () + "/bus.conf", read_file (TEST_SRCDIR "/system-like-bus.conf"));
    write_file (dir_.path () + "/indexer-policy.conf", policy);
    std::string config = "--config-file=" + dir_.path () + "/bus.conf";
    std::string listen = "--address=unix:path=" + dir_.path () + "/socket";
    const char *argv[] = { "dbus-daemon",   config.c_str (),     "--nofork", "--nopidfile",
                           listen.c_str (), "--print-address=1", nullptr };
    gint out = -1;
    GError *error = nullptr;
    // Not holding the test's own output open, and gone with the test
    // even when it fails before the destructor runs.
    g_assert_true (g_spawn_async_with_pipes (
        nullptr, const_cast<gchar **> (argv), nullptr,
        static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD
                                  | G_SPAWN_STDERR_TO_DEV_NULL),
        end_with_parent, nullptr, &pid_, nullptr, &out, nullptr, &error));
    g_assert_no_error (error);
    // The daemon prints its address once it listens.
    GIOChannel *channel = g_io_channel_unix_new (out);
    g_io_channel_set_close_on_unref (channel, TRUE);
    gchar *line = nullptr;
    GIOStatus status = g_io_channel_read_line (channel, &line, nullptr, nullptr, &error);
    g_io_channel_unref (channel);
    g_assert_no_error (error);
    g_assert_cmpint (status, ==, G_IO_STATUS_NORMAL);
    address_ = g_strstrip (line);
    g_free (line);
    const char *previous = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    previous_ = or_text (previous, "");
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str (), TRUE);
  }
  ~StrictBus ()
  {
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str (), TRUE);
    kill (pid_, SIGTERM);
    waitpid (pid_, nullptr, 0);
    g_spawn_close_pid (pid_);
  }
  StrictBus (const StrictBus &) = delete;
  StrictBus &operator= (const StrictBus &) = delete;

  const std::string &address () const { return address_; }

private:
  TempDir dir_;
  GPid pid_ = 0;
  std::string address_;
  std::string previous_;
};

// The shipped policy file with another access group than the build's.
std::string
policy_for_group (const std::string &group)
{
  std::string text = read_file (TEST_SRCDIR "/../data/com.velk.Indexer.conf");
  const std::string mark = "@ACCESS_GROUP@";
  for (gsize at = text.find (mark); at != std::string::npos; at = text.find (mark, at))
    text.replace (at, mark.size (), group);
  return text;
}

bool
user_in_group (const OtherUser &user, const char *group)
{
  struct group *gr = getgrnam (group);
  if (gr == nullptr)
    return false;
  if (gr->gr_gid == user.gid)
    return true;
  for (char **member = gr->gr_mem; *member != nullptr; member++)
    if (strcmp (*member, "nobody") == 0)
      return true;
  return false;
}

// ---------------------------------------------------------------- the service

// One volume holding recording "rec", served until destroyed.
struct ServedVolume {
  explicit ServedVolume (const char *access_group)
  {
    auto store = std::shared_ptr<Store> (open_store (dir.db (), "SD_DISK"));
    ingest (*store, { recording ("rec", "SD_DISK", T0) },
            { block ("rec", "b1", T0, T0 + 60 * SEC, 1000) });
    volumes.add (store);
    service = std::make_unique<ServiceThread> (volumes, access_group);
  }
  TempDir dir;
  TestVolumes volumes;
  std::unique_ptr<ServiceThread> service;
};

const char *const INFORMATION = "GetRecordingInformation";
const char *const INFORMATION_ARGS = "('rec', 'SD_DISK')";
const char *const REMOVE = "RemoveRecording";
const char *const REMOVE_ARGS = "('rec',)";

// ---------------------------------------------------------------- the bus policy

// The file as it is installed (the build's group, which nobody is not
// in): root may call and own the name, nobody may neither read the index
// nor remove from it. The recording is still there afterwards.
void
test_shipped_policy_denies_others ()
{
  OtherUser nobody;
  if (!second_user (&nobody))
    return;
  if (user_in_group (nobody, RECINDEX_ACCESS_GROUP))
    return g_test_skip ("nobody is a member of the build's access group on this machine");
  StrictBus bus (read_file (INDEXER_POLICY));
  ServedVolume served (nullptr);
  for (const char *method : { INFORMATION, REMOVE }) {
    Answer answer =
        call_as (nobody, bus.address (), method, method == REMOVE ? REMOVE_ARGS : INFORMATION_ARGS);
    if (answer.name != BUS_ACCESS_DENIED)
      g_error ("%s as nobody answered '%s' (%s), not the bus's refusal", method,
               answer.name.c_str (), answer.message.c_str ());
  }
  // Kept in a variable: the assertion reads the text after the statement
  // that made it.
  std::string root_answer = call_as_root (bus.address (), INFORMATION, INFORMATION_ARGS).name;
  g_assert_cmpstr (root_answer.c_str (), ==, "ok");
}

// The access group's members get through the bus (here nobody's own
// group stands in for it), and a member may remove.
void
test_policy_lets_group_in ()
{
  OtherUser nobody;
  if (!second_user (&nobody))
    return;
  StrictBus bus (policy_for_group (nobody.group));
  ServedVolume served (nobody.group.c_str ());
  Answer read = call_as (nobody, bus.address (), INFORMATION, INFORMATION_ARGS);
  g_assert_cmpstr (read.name.c_str (), ==, "ok");
  Answer removed = call_as (nobody, bus.address (), REMOVE, REMOVE_ARGS);
  g_assert_cmpstr (removed.name.c_str (), ==, "ok");
  Answer gone = call_as_root (bus.address (), INFORMATION, INFORMATION_ARGS);
  g_assert_cmpstr (gone.name.c_str (), ==, indexer::ERROR_NOT_FOUND);
}

// ---------------------------------------------------------------- the service's own check

enum class Caller { ROOT, NOBODY };

struct CheckCase {
  const char *name;
  Caller caller;
  const char *group;     // the service's access group; "" is nobody's own
  const char *expected;  // "ok" or the error's name
  const char *names;     // what a refusal's message must say
};

const CheckCase check_cases[] = {
  { "root-always", Caller::ROOT, "root", "ok", nullptr },
  { "member-of-the-group", Caller::NOBODY, "", "ok", nullptr },
  { "not-a-member", Caller::NOBODY, "root", indexer::ERROR_ACCESS_DENIED,
    "is neither root nor a member of group 'root'" },
  { "group-that-does-not-exist", Caller::NOBODY, "recindex-test-no-such-group",
    indexer::ERROR_ACCESS_DENIED, "'recindex-test-no-such-group' that may delete does not exist" },
};

// On the test's own bus, which lets every call through: what stops a
// caller is the service.
void
test_service_checks_caller (gconstpointer data)
{
  const auto *c = static_cast<const CheckCase *> (data);
  OtherUser nobody;
  if (!second_user (&nobody))
    return;
  std::string group = c->group[0] != '\0' ? c->group : nobody.group;
  ServedVolume served (group.c_str ());
  std::string address = system_bus_address ();
  Answer answer = c->caller == Caller::ROOT ? call_as_root (address, REMOVE, REMOVE_ARGS)
                                            : call_as (nobody, address, REMOVE, REMOVE_ARGS);
  g_assert_cmpstr (answer.name.c_str (), ==, c->expected);
  if (c->names != nullptr && answer.message.find (c->names) == std::string::npos)
    g_error ("'%s' does not say '%s'", answer.message.c_str (), c->names);
  // A refusal leaves the recording; a removal takes it.
  Answer after = call_as_root (address, INFORMATION, INFORMATION_ARGS);
  g_assert_cmpstr (after.name.c_str (), ==,
                   strcmp (c->expected, "ok") == 0 ? indexer::ERROR_NOT_FOUND : "ok");
}

// ---------------------------------------------------------------- files

guint
mode_of (const std::string &path)
{
  GStatBuf st;
  g_assert_cmpint (g_lstat (path.c_str (), &st), ==, 0);
  return st.st_mode & 07777;
}

// Under the most permissive umask: the index directory, the database and
// its journals are the owner's alone.
void
test_index_files_owner_only ()
{
  mode_t previous = umask (0);
  {
    TempDir dir;
    auto store = open_store (dir.db (), "SD_DISK");
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, {});
    g_assert_cmphex (mode_of (dir.path () + "/.recindex"), ==, 0700);
    for (const char *suffix : { "", "-wal", "-shm" })
      g_assert_cmphex (mode_of (dir.db () + suffix), ==, 0600);
  }
  umask (previous);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc == 7 && strcmp (argv[1], CALL_AS) == 0)
    return call_as_main (argv);
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/access/bus-policy/shipped-file-denies-others",
                   test_shipped_policy_denies_others);
  g_test_add_func ("/access/bus-policy/group-may-call", test_policy_lets_group_in);
  for (const CheckCase &c : check_cases)
    g_test_add_data_func ((std::string ("/access/service-check/") + c.name).c_str (), &c,
                          test_service_checks_caller);
  g_test_add_func ("/access/files/owner-only", test_index_files_owner_only);
  return g_test_run ();
}
