/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Who may call the methods that delete: root, and the members of one
// group (the build's access_group, "recindex" by default). The bus policy
// already keeps everyone else away; this is the service's own check, for
// a bus whose policy file is missing or was edited.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

namespace indexer {

// Whether @uid is root or a member of @group in the user database (its
// primary group or a supplementary one, as getgrouplist() resolves
// them). On false, @why says which user and why (also when the user or
// the group is unknown).
bool uid_may_delete (uid_t uid, const std::string &group, std::string *why);

// The same for the sender of @call, whose Unix user the bus tells. A
// caller the bus cannot name (no sender, the bus does not answer) may
// not delete.
bool caller_may_delete (GDBusMethodInvocation *call, const std::string &group, std::string *why);

}  // namespace indexer
