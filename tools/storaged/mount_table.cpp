// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading /proc/self/mountinfo. A line is
//   id parent major:minor root mount-point mount-options [optional...] - type source super-options
// where the paths escape blank, tab, newline and backslash as \ooo.
#include "mount_table.h"

#include <string.h>

namespace {

std::string
unescape (const std::string &field)
{
  std::string out;
  for (gsize i = 0; i < field.size (); i++) {
    // The bound keeps all three digits inside the field. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
    // blank; a backslash without three digits after it is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size () && g_ascii_isdigit (field[i + 1])
        && g_ascii_isdigit (field[i + 2]) && g_ascii_isdigit (field[i + 3])) {
      out += static_cast<char> ((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8
                                + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Compares whole items, so "ro" is not found in "errors=remount-ro".
bool
has_option (const std::string &options, const char *option)
{
  gchar **items = g_strsplit (options.c_str (), ",", -1);
  bool found = false;
  for (gchar **item = items; *item != nullptr; item++)
    found = found || strcmp (*item, option) == 0;
  g_strfreev (items);
  return found;
}

bool
parse_line (const gchar *line, MountEntry &entry)
{
  gchar **fields = g_strsplit (line, " ", -1);
  guint n = g_strv_length (fields);
  // Six fixed fields come first, then zero or more optional ones up to the "-". In "40 25 8:17 /
  // /media/card ro shared:7 - ext4 /dev/sdb1 rw" it is field 7, so the type is field 8 and the
  // super options field 10. A line too short leaves this at 6 and fails the test below before any
  // field is used.
  guint separator = 6;
  while (separator < n && strcmp (fields[separator], "-") != 0)
    separator++;
  // The separator, the type and the source at least.
  bool ok = separator + 2 < n;
  if (ok) {
    // Unescaped only after the split, or a blank in the path would divide it.
    entry.mount_point = unescape (fields[4]);
    entry.fs_type = fields[separator + 1];
    std::string super_options = separator + 3 < n ? fields[separator + 3] : "";
    entry.read_only = has_option (fields[5], "ro") || has_option (super_options, "ro");
  }
  g_strfreev (fields);
  return ok;
}

}  // namespace

std::vector<MountEntry>
mount_table_parse (const std::string &text)
{
  std::vector<MountEntry> table;
  gchar **lines = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    MountEntry entry;
    // The newline at the end of the text yields one last empty string, skipped here.
    if (**line != '\0' && parse_line (*line, entry))
      table.push_back (std::move (entry));
  }
  g_strfreev (lines);
  return table;
}

const MountEntry *
mount_table_find (const std::vector<MountEntry> &table, const std::string &path)
{
  const MountEntry *found = nullptr;
  // There is no early exit, since a later mount at the same path covers the earlier one. The
  // result points into @table and is valid only while that is unchanged.
  for (const MountEntry &entry : table)
    if (entry.mount_point == path)
      found = &entry;
  return found;
}
