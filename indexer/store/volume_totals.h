/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The running totals of an index (volume_totals: rows and the bytes of
// the complete blocks), kept by the schema's triggers and, for the blocks
// inserted, by the batch that inserts them; checked against the tables
// themselves when a volume's index opens.
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

class Database;

// The sizes complete_bytes adds up: every size a file can have. A size
// outside 0..2^53 is counted in odd_sizes instead, so the sum stays exact
// (the triggers' rule, in schema.cpp, too).
constexpr gint64 LARGEST_COUNTED_SIZE = G_GINT64_CONSTANT (9007199254740992);

// What the blocks one transaction inserted add to the totals, written
// into volume_totals before anything reads them.
struct InsertedBlocks {
  gint64 blocks = 0;
  gint64 complete_bytes = 0;
  gint64 odd_sizes = 0;

  void add (bool complete, gint64 file_size)
  {
    blocks++;
    if (!complete)
      return;
    if (file_size >= 0 && file_size <= LARGEST_COUNTED_SIZE)
      complete_bytes += file_size;
    else
      odd_sizes++;
  }
};

// Counts and sums the tables and compares with the totals; totals that
// differ are logged (WARNING, naming the volume and both figures) and
// set to what the tables hold. False with @error when SQLite fails.
bool volume_totals_verify (Database &db, const std::string &volume_id, GError **error);

}  // namespace indexer
