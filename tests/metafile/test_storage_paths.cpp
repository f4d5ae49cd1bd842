// SPDX-License-Identifier: LGPL-2.1-or-later
// Directory names on a volume: the local date and hour of a start time.
#include <glib.h>
#include <stdlib.h>

#include "metafile.h"

namespace {

struct PathCase {
  const char *tz;
  glong seconds;
  const char *recording_path;
  const char *block_path;
};

const PathCase CASES[] = {
  // 2016-01-01 00:30 local, still 2015 in UTC.
  { "CET-1", 1451604600, "20160101/00/REC", "20160101_00" },
  // 2015-12-31 23:59 local.
  { "CET-1", 1451602740, "20151231/23/REC", "20151231_23" },
  { "UTC0", 1451606340, "20151231/23/REC", "20151231_23" },
  { "UTC0", 1451608200, "20160101/00/REC", "20160101_00" },
  // West of UTC the local date is the day before.
  { "EST5", 1451608200, "20151231/19/REC", "20151231_19" },
  // Years below 1000 are padded with blanks, not zeros.
  { "UTC0", -30628670400, " 9990601/12/REC", " 9990601_12" },
#if GLIB_SIZEOF_LONG == 8
  // The last second local time can express: its year does not fit an int.
  { "UTC0", G_GINT64_CONSTANT (67768036191676799), "21474855471231/23/REC", "21474855471231_23" },
#endif
};

void
test_paths_of_local_time ()
{
  for (const auto &c : CASES) {
    g_setenv ("TZ", c.tz, TRUE);
    GTimeVal start = { c.seconds, 999999 };
    gchar *recording = create_recording_base_path ("REC", start);
    gchar *block = create_block_base_path (start);
    g_test_message ("TZ=%s %ld: %s %s", c.tz, c.seconds, recording, block);
    g_assert_cmpstr (recording, ==, c.recording_path);
    g_assert_cmpstr (block, ==, c.block_path);
    g_free (recording);
    g_free (block);
  }
  g_unsetenv ("TZ");
}

// The zone is read at each call, not once per process.
void
test_zone_change_takes_effect ()
{
  GTimeVal start = { 1451604600, 0 };
  g_setenv ("TZ", "UTC0", TRUE);
  gchar *before = create_block_base_path (start);
  g_setenv ("TZ", "CET-1", TRUE);
  gchar *after = create_block_base_path (start);
  g_assert_cmpstr (before, ==, "20151231_23");
  g_assert_cmpstr (after, ==, "20160101_00");
  g_free (before);
  g_free (after);
  g_unsetenv ("TZ");
}

void
test_unsafe_recording_ids_refused ()
{
  GTimeVal start = { 1451604600, 0 };
  const char *ids[] = { "", ".", "..", "a/b", "../x", "/abs" };
  for (const char *id : ids) {
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, "*recording id*not a single path*");
    g_assert_null (create_recording_base_path (id, start));
    g_test_assert_expected_messages ();
  }
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                         "*create_recording_base_path*recording_id != NULL*");
  g_assert_null (create_recording_base_path (nullptr, start));
  g_test_assert_expected_messages ();
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/storage-paths/local-date-and-hour", test_paths_of_local_time);
  g_test_add_func ("/storage-paths/zone-change-takes-effect", test_zone_change_takes_effect);
  g_test_add_func ("/storage-paths/unsafe-recording-ids-refused",
                   test_unsafe_recording_ids_refused);
  return g_test_run ();
}
