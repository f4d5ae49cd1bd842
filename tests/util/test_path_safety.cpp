// SPDX-License-Identifier: LGPL-2.1-or-later
// What may become a path component or a relative path on a volume.
#include "util/path_safety.h"

#include <glib.h>

namespace {

// Feeds tables of accepted and refused names to two path checks, with null and empty text among
// the refused. A single component may begin with a dot or be three dots, but "." and ".." and a
// slash anywhere, even at the end, are refused.
void
test_single_component ()
{
  struct {
    const gchar *name;
    bool safe;
  } cases[] = {
    { "20150304_050607_1A2B", true },
    { "20150304_05", true },
    { ".hidden", true },
    { "...", true },
    { nullptr, false },
    { "", false },
    { ".", false },
    { "..", false },
    { "a/b", false },
    { "/abs", false },
    { "trailing/", false },
  };
  for (const auto &c : cases)
    g_assert_cmpint (path_is_single_component (c.name), ==, c.safe);
}

// Slashes are allowed here, but only between usable components: "a/.b/c" passes, while an empty
// piece, as in "a//b" or "a/b/", is refused.
void
test_safe_relative ()
{
  struct {
    const gchar *path;
    bool safe;
  } cases[] = {
    { "20150304/05/20150304_050607_1A2B", true },
    { "a", true },
    { "a/.b/c", true },
    { nullptr, false },
    { "", false },
    { "/a/b", false },
    { "a//b", false },
    { "a/b/", false },
    { "a/./b", false },
    { "a/../b", false },
    { "..", false },
    { "../a", false },
  };
  for (const auto &c : cases)
    g_assert_cmpint (path_is_safe_relative (c.path), ==, c.safe);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/path-safety/single-component", test_single_component);
  g_test_add_func ("/path-safety/safe-relative", test_safe_relative);
  return g_test_run ();
}
