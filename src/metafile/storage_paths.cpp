// SPDX-License-Identifier: LGPL-2.1-or-later
// Where recordings and blocks lie on a volume, relative to its mount path:
// a date directory, an hour directory and the recording's own directory;
// inside it one directory per start hour of its blocks. Local time is the
// zone in force at each call.
#include "metafile.h"

#include "rec_indexer_time.h"
#include "util/glib_strfunc.h"
#include "util/path_safety.h"

namespace {

// In 64 bits: tm_year + 1900 overflows an int for the last years
// localtime_r() can express.
gint64
calendar_year (const struct tm &local)
{
  return static_cast<gint64> (local.tm_year) + 1900;
}

}  // namespace

gchar *
create_recording_base_path (const gchar *recording_id, GTimeVal start_time)
{
  g_return_val_if_fail (recording_id != NULL, NULL);
  // The id becomes a directory name: anything else would leave the volume
  // or land in another recording's directory.
  if (!path_is_single_component (recording_id)) {
    g_warning ("Refusing recording id '%s': not a single path component", recording_id);
    return nullptr;
  }
  struct tm local = get_time_based_on_zone (&start_time);
  return g_strdup_printf ("%4" G_GINT64_FORMAT "%02d%02d/%02d/%s", calendar_year (local),
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, recording_id);
}

gchar *
create_block_base_path (GTimeVal start_time)
{
  struct tm local = get_time_based_on_zone (&start_time);
  return g_strdup_printf ("%4" G_GINT64_FORMAT "%02d%02d_%02d", calendar_year (local),
                          local.tm_mon + 1, local.tm_mday, local.tm_hour);
}
