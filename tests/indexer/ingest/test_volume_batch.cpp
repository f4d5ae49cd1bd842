// SPDX-License-Identifier: LGPL-2.1-or-later
// A volume's batch pairs NewRecordingBlock with its FinishedRecordingBlock
// and writes the block once. Each sequence below is applied twice to the
// same starting index: once within one batch (paired), once with every
// event in a batch of its own (never paired). The committed rows and the
// WARNINGs must be the same.
#include <glib.h>

#include <string>
#include <vector>

#include "ingest/volume_batch.h"
#include "store_fixture.h"

using indexer::RecordingEvent;
using indexer::RecordingEventKind;
using indexer::VolumeBatch;

using namespace indexer_test;

namespace {

// The store is opened for this volume, and apply() is given it for every event, including those
// whose own storage_id is empty.
constexpr const char *VOLUME = "SD_DISK";
// In microseconds, like all times here: 60 * SEC shows up as 60000000 in the rows.
constexpr gint64 HOUR = 3600 * SEC;

// Global because the log writer is a plain function. It keeps growing until run() clears it.
std::vector<std::string> warnings;

// Takes the place of GLib's default writer for the whole program. Every message is reported as
// handled, so nothing below a warning is kept or printed.
GLogWriterOutput
collect (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  // The level may carry other flags besides the level itself, so the bit is tested rather than the
  // whole value compared.
  if ((level & G_LOG_LEVEL_WARNING) == 0)
    return G_LOG_WRITER_HANDLED;
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      warnings.emplace_back (static_cast<const char *> (fields[i].value));
  return G_LOG_WRITER_HANDLED;
}

RecordingEvent
new_block (const std::string &recording, const std::string &block, gint64 start_us)
{
  RecordingEvent e;
  e.kind = RecordingEventKind::NEW_RECORDING_BLOCK;
  e.recording_id = recording;
  e.storage_id = VOLUME;
  e.block_id = block;
  e.block_directory = "20200913_12";
  e.start_us = start_us;
  return e;
}

// Sets no storage_id and no start time: the event knows its block only by recording and block id,
// which is what pairing has to go by.
RecordingEvent
finished_block (const std::string &recording, const std::string &block, gint64 stop_us,
                gint64 size = 1000)
{
  RecordingEvent e;
  e.kind = RecordingEventKind::FINISHED_RECORDING_BLOCK;
  e.recording_id = recording;
  e.block_id = block;
  e.stop_us = stop_us;
  e.file_size = size;
  return e;
}

RecordingEvent
finished_recording (const std::string &recording, gint64 stop_us)
{
  RecordingEvent e;
  e.kind = RecordingEventKind::FINISHED_RECORDING;
  e.recording_id = recording;
  e.stop_us = stop_us;
  return e;
}

// Every block of R1 as "id start stop size state", in start order.
std::string
rows (Store &store)
{
  // Only R1 is read. In the case of the unknown recording R9 the rows can merely show that R1 was
  // left alone, and the warnings carry the rest of the comparison.
  std::vector<Block> blocks;
  GError *error = nullptr;
  g_assert_true (store.blocks_by_range ("R1", 0, T0 + 100 * HOUR, &blocks, &error));
  g_assert_no_error (error);
  std::string out;
  for (const Block &b : blocks)
    out += b.id + " " + std::to_string (b.start_us - T0) + " "
           + (b.stop_us ? std::to_string (*b.stop_us - T0) : "-") + " "
           + std::to_string (b.file_size) + (b.complete ? " complete;" : " running;");
  return out;
}

struct Outcome {
  std::string rows;
  std::vector<std::string> warnings;
};

// Every call builds its own directory and store, so the paired and the unpaired run start from the
// same rows and cannot affect each other.
Outcome
run (const std::vector<RecordingEvent> &events, bool one_batch)
{
  TempDir dir;
  std::shared_ptr<Store> store = open_store (dir.db (), VOLUME);
  // Already indexed: block B0, complete, so a NewRecordingBlock sent again
  // for it replaces a row.
  ingest (*store, { recording ("R1", VOLUME, T0) }, { block ("R1", "B0", T0, T0 + 60 * SEC, 5) });
  // After the set-up, so that only warnings from the events under test are counted.
  warnings.clear ();
  if (one_batch) {
    VolumeBatch batch (store);
    for (RecordingEvent e : events)
      batch.apply (VOLUME, std::move (e));
    batch.commit ();
  } else {
    for (RecordingEvent e : events) {
      VolumeBatch batch (store);
      batch.apply (VOLUME, std::move (e));
      batch.commit ();
    }
  }
  // Braces evaluate from left to right: the rows are read first, then the warnings are copied. The
  // copy is needed because the next run clears the global list.
  return { rows (*store), warnings };
}

struct Case {
  const char *name;
  std::vector<RecordingEvent> events;
};

void
test_pairing_changes_nothing_visible ()
{
  const gint64 m = 60 * SEC;
  // B0 is already complete from 0 to 60 s with size 5, so the re-sent cases start from an existing
  // row and the B1 cases from none. In the overlong case the block lasts one hour and one
  // microsecond. In "recording event between", the recording's own finish stands between the two
  // halves of the pair.
  const Case cases[] = {
    { "new then finished",
      { new_block ("R1", "B1", T0 + m), finished_block ("R1", "B1", T0 + 2 * m) } },
    { "interleaved blocks",
      { new_block ("R1", "B1", T0 + m), new_block ("R1", "B2", T0 + 2 * m),
        finished_block ("R1", "B2", T0 + 3 * m), finished_block ("R1", "B1", T0 + 2 * m) } },
    { "stop before start", { new_block ("R1", "B1", T0 + m), finished_block ("R1", "B1", T0) } },
    { "longer than the longest block",
      { new_block ("R1", "B1", T0 + m), finished_block ("R1", "B1", T0 + m + HOUR + 1) } },
    { "re-sent block finished badly",
      { new_block ("R1", "B0", T0 + m), finished_block ("R1", "B0", T0) } },
    { "re-sent block finished well",
      { new_block ("R1", "B0", T0 + m), finished_block ("R1", "B0", T0 + 2 * m, 7) } },
    { "sent twice, then finished",
      { new_block ("R1", "B1", T0 + m), new_block ("R1", "B1", T0 + 2 * m),
        finished_block ("R1", "B1", T0 + 3 * m) } },
    { "recording event between",
      { new_block ("R1", "B1", T0 + m), finished_recording ("R1", T0 + 3 * m),
        finished_block ("R1", "B1", T0 + 2 * m) } },
    { "left running", { new_block ("R1", "B1", T0 + m) } },
    { "unknown recording",
      { new_block ("R9", "B1", T0 + m), finished_block ("R9", "B1", T0 + 2 * m) } },
    { "finished without new", { finished_block ("R1", "B7", T0 + 2 * m) } },
  };
  for (const Case &c : cases) {
    g_test_message ("case: %s", c.name);
    Outcome paired = run (c.events, true);
    Outcome apart = run (c.events, false);
    g_assert_cmpstr (paired.rows.c_str (), ==, apart.rows.c_str ());
    // The counts are compared first, so the loop below can use one index for both lists.
    g_assert_cmpuint (paired.warnings.size (), ==, apart.warnings.size ());
    for (gsize i = 0; i < paired.warnings.size (); i++)
      g_assert_cmpstr (paired.warnings[i].c_str (), ==, apart.warnings[i].c_str ());
  }
}

// The point of pairing: within one batch the block arrives complete.
void
test_paired_block_is_complete ()
{
  // The comparison above would also pass if both ways were wrong alike, so here the expected rows
  // are written out.
  Outcome paired = run (
      { new_block ("R1", "B1", T0 + 60 * SEC), finished_block ("R1", "B1", T0 + 120 * SEC, 42) },
      true);
  // B0 is the row from the set-up; B1 has its start, its stop and the size 42 from the two events
  // joined in one complete row.
  g_assert_cmpstr (paired.rows.c_str (), ==,
                   "B0 0 60000000 5 complete;B1 60000000 120000000 42 complete;");
  g_assert_true (paired.warnings.empty ());
}

}  // namespace

int
main (int argc, char **argv)
{
  // Has to come before the fatal mask is set, since g_test_init makes warnings fatal.
  g_test_init (&argc, &argv, nullptr);
  // The WARNINGs are what the cases compare, so they are collected, not fatal.
  g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  // GLib lets a program set its writer only once, so it is done here for both tests and not in
  // run().
  g_log_set_writer_func (collect, nullptr, nullptr);
  g_test_add_func ("/indexer-batch/pairing-changes-nothing-visible",
                   test_pairing_changes_nothing_visible);
  g_test_add_func ("/indexer-batch/paired-block-is-complete", test_paired_block_is_complete);
  return g_test_run ();
}
