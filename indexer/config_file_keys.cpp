// SPDX-License-Identifier: LGPL-2.1-or-later
// GKeyFile keeps no line numbers, so the file's lines are read again here,
// the way GKeyFile reads them: "[group]" lines, "key=value" lines (a
// "key[locale]" is the key), "#" comments and blank lines.
#include "config_file_keys.h"

#include <cstring>
#include <string>

#include "util/glib_ptr.h"

namespace indexer {

namespace {

const gchar *const INDEXER_KEYS[] = {
  "StateDirectory",   "DatabasesInStateDirectory",
  "Verbose",          "BatchDelayMs",
  "BatchSize",        "QueueCapacity",
  "MaxPendingEvents", "LongestBlockSeconds",
  "MaxSearches",      nullptr,
};
// [retention VOLUME_ID] takes these too, but not check-interval-seconds.
const gchar *const RETENTION_VOLUME_KEYS[] = {
  "min-free-percent",
  "max-age-days",
  "space-budget-bytes",
  nullptr,
};
const gchar *const RETENTION_KEYS[] = {
  "min-free-percent", "max-age-days", "space-budget-bytes", "check-interval-seconds", nullptr,
};

// The keys of @group, or nullptr for a group the service does not read.
const gchar *const *
keys_of_group (const std::string &group)
{
  if (group == "Indexer")
    return INDEXER_KEYS;
  if (group == "retention")
    return RETENTION_KEYS;
  if (group.rfind ("retention ", 0) == 0 && group.size () > strlen ("retention "))
    return RETENTION_VOLUME_KEYS;
  return nullptr;
}

std::string
key_of_line (const gchar *line)
{
  const gchar *end = line + strcspn (line, "=[");
  while (end > line && g_ascii_isspace (end[-1]))
    end--;
  return std::string (line, end - line);
}

}  // namespace

void
config_file_warn_unknown (const gchar *path, const gchar *contents)
{
  GStrvPtr lines (g_strsplit (contents, "\n", -1));
  std::string group;
  bool group_known = true;
  for (guint i = 0; lines.get ()[i] != nullptr; i++) {
    const gchar *line = lines.get ()[i];
    while (g_ascii_isspace (*line))
      line++;
    if (*line == '\0' || *line == '#')
      continue;
    guint number = i + 1;
    if (*line == '[') {
      const gchar *close = strchr (line, ']');
      group.assign (line + 1, close != nullptr ? (gsize) (close - line - 1) : strlen (line + 1));
      group_known = keys_of_group (group) != nullptr;
      if (!group_known)
        g_warning ("%s:%u: Unknown group '%s', ignoring its keys", path, number, group.c_str ());
      continue;
    }
    const gchar *const *keys = keys_of_group (group);
    if (!group_known || keys == nullptr)
      continue;
    std::string key = key_of_line (line);
    if (!g_strv_contains (keys, key.c_str ()))
      g_warning ("%s:%u: Unknown key name '%s' in group '%s', ignoring", path, number, key.c_str (),
                 group.c_str ());
  }
}

}  // namespace indexer
