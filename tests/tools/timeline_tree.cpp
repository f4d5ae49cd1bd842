// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes a volume in the library's layout with the library's own metafile
// texts, fast enough for trees of a hundred thousand blocks (no sync, no
// lock, one-byte media files): for what draws such a card.
//   timeline-tree MOUNT RECORDINGS BLOCKS_PER_RECORDING
// Each recording holds one-minute blocks with a ten-minute gap after
// every 500th; recordings overlap in time, one row each. The recordings
// are written side by side, a thread per processor (creating small files
// is most of the time on a disk).
#include <glib.h>
#include <glib/gstdio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"

namespace {

constexpr glong BASE = 1451606400;  // 2016-01-01T00:00:00Z
constexpr glong BLOCK_S = 60;
constexpr int GAP_EVERY = 500;
constexpr glong GAP_S = 600;

bool
write_file (const std::string &path, const gchar *data, gsize length)
{
  GError *error = nullptr;
  if (g_file_set_contents (path.c_str (), data, (gssize) length, &error))
    return true;
  g_printerr ("timeline-tree: %s\n", error->message);
  g_error_free (error);
  return false;
}

std::string
utc (glong seconds, const gchar *format)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (seconds);
  GCharPtr text (g_date_time_format (dt, format));
  g_date_time_unref (dt);
  return text.get ();
}

bool
write_recording (const std::string &mount, int index, int blocks)
{
  glong start = BASE + index * 97;
  GCharPtr id_text (g_strdup_printf ("R%d_%s", index, utc (start, "%Y%m%d_%H%M%S").c_str ()));
  const std::string id = id_text.get ();
  std::string source = "camera " + std::to_string (index % 4 + 1);
  std::string dir = mount + "/" + utc (start, "%Y%m%d/%H/") + id;
  if (g_mkdir_with_parents (dir.c_str (), 0755) != 0)
    return false;
  glong at = start;
  std::string block_dir;
  for (int b = 0; b < blocks; b++) {
    if (b > 0 && b % GAP_EVERY == 0)
      at += GAP_S;
    std::string hour_dir = utc (at, "%Y%m%d_%H");
    if (hour_dir != block_dir) {
      block_dir = hour_dir;
      if (g_mkdir_with_parents ((dir + "/" + block_dir).c_str (), 0755) != 0)
        return false;
    }
    std::string block_id = utc (at, "%Y%m%d_%H%M%S_") + std::to_string (1000 + index);
    BlockMetafileFields f = { block_id.c_str (), id.c_str (), { at, 0 }, { at + BLOCK_S, 0 } };
    gsize length = 0;
    GCharPtr text (block_metafile_text (f, &length));
    std::string stem = dir + "/" + block_dir + "/" + block_id;
    if (!write_file (stem + ".xml", text.get (), length) || !write_file (stem + ".mkv", "x", 1))
      return false;
    at += BLOCK_S;
  }
  RecordingMetafileFields r = { id.c_str (),
                                nullptr,
                                source.c_str (),
                                { start, 0 },
                                { at, 0 },
                                "h264",
                                1920,
                                1080,
                                25,
                                1,
                                nullptr,
                                0,
                                0,
                                "motion",
                                "md1",
                                "event" };
  gsize length = 0;
  GCharPtr text (recording_metafile_text (r, &length));
  return write_file (dir + "/recording.xml", text.get (), length);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc != 4) {
    g_printerr ("usage: timeline-tree MOUNT RECORDINGS BLOCKS_PER_RECORDING\n");
    return 2;
  }
  const int recordings = atoi (argv[2]), blocks = atoi (argv[3]);
  const std::string mount = argv[1];
  std::atomic<int> next{ 0 };
  std::atomic<bool> failed{ false };
  std::vector<std::thread> writers;
  for (guint t = 0; t < g_get_num_processors (); t++)
    writers.emplace_back ([&] {
      for (int i; !failed && (i = next++) < recordings;)
        if (!write_recording (mount, i, blocks))
          failed = true;
    });
  for (std::thread &w : writers)
    w.join ();
  return failed ? 1 : 0;
}
