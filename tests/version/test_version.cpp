// SPDX-License-Identifier: LGPL-2.1-or-later
// The version macros of the installed headers: generated from the build's
// project version, and RECINDEX_CHECK_VERSION ordering versions as
// major, then minor, then micro.
#include <glib.h>

#include "recindex.h"

namespace {

void
test_macros_match_project_version ()
{
  gchar *version = g_strdup_printf ("%d.%d.%d", RECINDEX_MAJOR_VERSION, RECINDEX_MINOR_VERSION,
                                    RECINDEX_MICRO_VERSION);
  g_assert_cmpstr (version, ==, PROJECT_VERSION);
  g_free (version);
}

struct Check {
  int major;
  int minor;
  int micro;
  bool expected;
};

void
test_check_version_orders_parts ()
{
  const int M = RECINDEX_MAJOR_VERSION;
  const int m = RECINDEX_MINOR_VERSION;
  const int u = RECINDEX_MICRO_VERSION;
  const Check cases[] = {
    { M, m, u, true },              // the version itself
    { M, m, u + 1, false },         // a later micro
    { M, m + 1, 0, false },         // a later minor, whatever the micro
    { M + 1, 0, 0, false },         // a later major
    { M - 1, m + 9, u + 9, true },  // an earlier major wins over later minor and micro
    { M, m - 1, u + 9, true },      // an earlier minor wins over a later micro
    { M, m, u - 1, true },          // an earlier micro
  };
  for (const Check &c : cases) {
    g_test_message ("%d.%d.%d", c.major, c.minor, c.micro);
    g_assert_cmpint (RECINDEX_CHECK_VERSION (c.major, c.minor, c.micro), ==, c.expected);
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/version/macros-match-project-version", test_macros_match_project_version);
  g_test_add_func ("/version/check-version-orders-parts", test_check_version_orders_parts);
  return g_test_run ();
}
