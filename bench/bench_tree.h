// SPDX-License-Identifier: LGPL-2.1-or-later
// A volume tree in the library's layout for the benches that walk, index
// or delete one: recordings of BLOCKS_PER_RECORDING one-minute blocks
// from 2016-01-01, metafiles from the library's text builder, one-byte
// media files.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_files.h"
#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"

namespace bench_tree {

constexpr int BLOCKS_PER_RECORDING = 100;
constexpr glong BASE = 1451606400;  // 2016-01-01T00:00:00Z

using bench_files::write_file;

struct Tree {
  std::vector<std::string> metafiles;
  std::vector<std::string> media;
};

// Blocks [@first, @blocks) of the tree at @mount (a recording's
// recording.xml with its first block).
inline Tree
make_tree_part (const std::string &mount, int blocks, int first)
{
  Tree tree;
  for (int r = first / BLOCKS_PER_RECORDING; r * BLOCKS_PER_RECORDING < blocks; r++) {
    glong start = BASE + (glong) r * BLOCKS_PER_RECORDING * 60;
    GDateTime *dt = g_date_time_new_from_unix_utc (start);
    GCharPtr date (g_date_time_format (dt, "%Y%m%d")), hour (g_date_time_format (dt, "%H"));
    g_date_time_unref (dt);
    GCharPtr rec_text (g_strdup_printf ("R%d_0A1B2C3D4E5F", r));
    const std::string rec_id = rec_text.get ();
    std::string rec_dir = mount + "/" + date.get () + "/" + hour.get () + "/" + rec_id;
    g_assert (g_mkdir_with_parents (rec_dir.c_str (), 0775) == 0);
    RecordingMetafileFields rf = {};
    rf.recording_id = rec_id.c_str ();
    rf.start_time = { start, 0 };
    rf.stop_time = { start + BLOCKS_PER_RECORDING * 60, 0 };
    rf.trigger_name = "Motion";
    rf.trigger_trigger = "Door";
    rf.trigger_type = "Event";
    gsize length = 0;
    if (r * BLOCKS_PER_RECORDING >= first) {
      GCharPtr rtext (recording_metafile_text (rf, &length));
      write_file (rec_dir + "/recording.xml", rtext.get (), length);
    }
    std::string current_dir;
    for (int b = std::max (0, first - r * BLOCKS_PER_RECORDING);
         b < BLOCKS_PER_RECORDING && r * BLOCKS_PER_RECORDING + b < blocks; b++) {
      glong bs = start + b * 60;
      GDateTime *bt = g_date_time_new_from_unix_utc (bs);
      GCharPtr block_dir (g_date_time_format (bt, "%Y%m%d_%H"));
      g_date_time_unref (bt);
      std::string dir = rec_dir + "/" + block_dir.get ();
      if (dir != current_dir) {
        g_assert (g_mkdir_with_parents (dir.c_str (), 0775) == 0);
        current_dir = dir;
      }
      std::string id = std::string (block_dir.get ()) + "_" + std::to_string (b) + "_1A2B";
      BlockMetafileFields f = { id.c_str (), rec_id.c_str (), { bs, 0 }, { bs + 60, 0 } };
      GCharPtr text (block_metafile_text (f, &length));
      tree.metafiles.push_back (dir + "/" + id + ".xml");
      write_file (tree.metafiles.back (), text.get (), length);
      tree.media.push_back (dir + "/" + id + ".mkv");
      write_file (tree.media.back (), "x", 1);
    }
  }
  return tree;
}

// Writes the first @blocks blocks of the tree at @mount, or with @first
// only blocks @first onwards (the tree's earlier blocks are there
// already: a tree grown for a second use). Returns the files written, in
// the tree's order. Whole recordings are written in parallel (see
// bench_files::in_parallel).
inline Tree
make_tree (const std::string &mount, int blocks, int first = 0)
{
  const int r_first = first / BLOCKS_PER_RECORDING;
  const int r_end = (blocks + BLOCKS_PER_RECORDING - 1) / BLOCKS_PER_RECORDING;
  std::vector<Tree> parts (bench_files::parallel_parts (r_end - r_first));
  bench_files::in_parallel (r_end - r_first, [&] (int r0, int r1, int part) {
    parts[part] = make_tree_part (mount, std::min (blocks, (r_first + r1) * BLOCKS_PER_RECORDING),
                                  std::max (first, (r_first + r0) * BLOCKS_PER_RECORDING));
  });
  Tree tree;
  for (Tree &part : parts) {
    bench_files::append_moved (tree.metafiles, part.metafiles);
    bench_files::append_moved (tree.media, part.media);
  }
  return tree;
}

}  // namespace bench_tree
