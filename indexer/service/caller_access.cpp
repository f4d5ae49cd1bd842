// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/caller_access.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Enough for the bus daemon, which answers from what it already knows; a
// stuck bus must not hold the main loop for the default 25 s.
constexpr int CREDENTIALS_TIMEOUT_MS = 5000;

// The buffer size the C library suggests for its re-entrant look-ups.
std::vector<char>
lookup_buffer (int name)
{
  long size = sysconf (name);
  return std::vector<char> (size > 0 ? static_cast<size_t> (size) : 16384);
}

// @user's groups (its primary @gid included), as the user database
// lists them.
std::vector<gid_t>
groups_of (const char *user, gid_t gid)
{
  int count = 32;
  std::vector<gid_t> groups (static_cast<size_t> (count));
  // getgrouplist sets @count to the size it needs when the list is short.
  while (getgrouplist (user, gid, groups.data (), &count) < 0) {
    if (static_cast<size_t> (count) <= groups.size ())
      count = static_cast<int> (groups.size () * 2);
    groups.resize (static_cast<size_t> (count));
  }
  groups.resize (static_cast<size_t> (count));
  return groups;
}

std::string
uid_text (uid_t uid)
{
  return "uid " + std::to_string (static_cast<unsigned long> (uid));
}

}  // namespace

bool
uid_may_delete (uid_t uid, const std::string &group, std::string *why)
{
  if (uid == 0)
    return true;
  std::vector<char> user_buffer = lookup_buffer (_SC_GETPW_R_SIZE_MAX);
  struct passwd user = {};
  struct passwd *found_user = nullptr;
  int err = getpwuid_r (uid, &user, user_buffer.data (), user_buffer.size (), &found_user);
  if (found_user == nullptr) {
    *why = "the caller (" + uid_text (uid) + ") is not in the user database"
           + (err != 0 ? std::string (" - ") + g_strerror (err) : std::string ());
    return false;
  }
  std::vector<char> group_buffer = lookup_buffer (_SC_GETGR_R_SIZE_MAX);
  struct group allowed = {};
  struct group *found_group = nullptr;
  err = getgrnam_r (group.c_str (), &allowed, group_buffer.data (), group_buffer.size (),
                    &found_group);
  std::string caller = "the caller ('" + std::string (user.pw_name) + "', " + uid_text (uid) + ")";
  if (found_group == nullptr) {
    *why = caller + " is not root, and the group '" + group + "' that may delete does not exist"
           + (err != 0 ? std::string (" - ") + g_strerror (err) : std::string ());
    return false;
  }
  for (gid_t gid : groups_of (user.pw_name, user.pw_gid))
    if (gid == allowed.gr_gid)
      return true;
  *why = caller + " is neither root nor a member of group '" + group + "'";
  return false;
}

bool
caller_may_delete (GDBusMethodInvocation *call, const std::string &group, std::string *why)
{
  const gchar *sender = g_dbus_method_invocation_get_sender (call);
  if (sender == nullptr) {
    *why = "the caller has no name on a bus";
    return false;
  }
  GError *raw = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      g_dbus_method_invocation_get_connection (call), "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new ("(s)", sender), G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE,
      CREDENTIALS_TIMEOUT_MS, nullptr, &raw);
  if (reply == nullptr) {
    GErrorPtr error (raw);
    *why = std::string ("the bus did not tell the Unix user of caller '") + sender + "' - "
           + error->message;
    return false;
  }
  guint32 uid = 0;
  g_variant_get (reply, "(u)", &uid);
  g_variant_unref (reply);
  return uid_may_delete (static_cast<uid_t> (uid), group, why);
}

}  // namespace indexer
