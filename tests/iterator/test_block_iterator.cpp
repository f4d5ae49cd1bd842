// SPDX-License-Identifier: LGPL-2.1-or-later
// Block iterators over recordings and recording groups, with the indexer
// served by the double: blocks come from memory, from computed replies of
// the double, or both; the double's call log shows every request.
#include <glib.h>

#include <string>
#include <vector>

#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "indexer_double.h"
#include "iterator_support.h"
#include "rec_indexer.h"
#include "recording/recording_entry_private.h"

namespace {

constexpr const char *BY_RANGE = "GetRecordingBlocksInformationByRange";
constexpr const char *GROUP_AFTER = "GetRecordingGroupBlocksInformationAfterTime";
constexpr const char *STORAGE = "disk1";
constexpr const char *RECORDING = "rec1";
constexpr const char *GROUP = "group1";
constexpr gint64 USEC = 1000000;

IndexerDouble *indexer;

GTimeVal
invalid ()
{
  return GTimeVal{ -1, -1 };
}

struct Block {
  std::string id;
  GTimeVal start;
  GTimeVal stop;
  std::string recording;
};

std::string
block_name (guint i)
{
  return "b" + std::to_string (i);
}

// @count blocks of one minute each from @first_second; @gap_after leaves
// a minute out after that many blocks.
std::vector<Block>
minute_blocks (guint count, glong first_second = 0, guint gap_after = G_MAXUINT)
{
  std::vector<Block> blocks;
  glong t = first_second;
  for (guint i = 0; i < count; i++) {
    if (i == gap_after)
      t += 60;
    blocks.push_back ({ block_name (i), at (t), at (t + 60), RECORDING });
    t += 60;
  }
  return blocks;
}

gchar *
text_of (const GTimeVal &t)
{
  if (!rec_indexer_valid_time (t))
    return g_strdup ("");
  GTimeVal copy = t;
  return g_time_val_to_iso8601 (&copy);
}

GTimeVal
parse (const gchar *text)
{
  GTimeVal t;
  if (!g_time_val_from_iso8601 (text, &t))
    return invalid ();
  return t;
}

bool
earlier (const GTimeVal &a, const GTimeVal &b)
{
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// What the indexer knows: the blocks of one recording (or group).
struct Served {
  std::vector<Block> blocks;
};

// Records of 7 for the blocks that overlap [from, to).
GVariant *
serve_range (const char *, GVariant *args, gpointer data, GError **)
{
  auto *served = static_cast<Served *> (data);
  const gchar *from_text, *to_text;
  g_variant_get (args, "(&s&s&s&s)", nullptr, nullptr, &from_text, &to_text);
  GTimeVal from = parse (from_text), to = parse (to_text);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssss)"));
  for (const Block &b : served->blocks) {
    if (!earlier (b.start, to) || !earlier (from, b.stop))
      continue;
    g_autofree gchar *start = text_of (b.start);
    g_autofree gchar *stop = text_of (b.stop);
    g_autofree gchar *path = g_strdup_printf ("20200913_12/%s", b.id.c_str ());
    g_variant_builder_add (&builder, "(sssssss)", STORAGE, start, stop, path, b.id.c_str (), "",
                           "");
  }
  return g_variant_new ("(a(sssssss))", &builder);
}

// Records of 9 for the blocks that hold @from or start after it.
GVariant *
serve_group (const char *, GVariant *args, gpointer data, GError **)
{
  auto *served = static_cast<Served *> (data);
  const gchar *from_text;
  guint32 count;
  g_variant_get (args, "(&s&s&su)", nullptr, nullptr, &from_text, &count);
  GTimeVal from = parse (from_text);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sssssssss)"));
  for (const Block &b : served->blocks) {
    if (count == 0)
      break;
    if (!earlier (from, b.stop))
      continue;
    g_autofree gchar *start = text_of (b.start);
    g_autofree gchar *stop = text_of (b.stop);
    g_autofree gchar *path = g_strdup_printf ("20200913_12/%s", b.id.c_str ());
    g_autofree gchar *rec_path = g_strdup_printf ("20200913/12/%s", b.recording.c_str ());
    g_variant_builder_add (&builder, "(sssssssss)", STORAGE, b.id.c_str (), path,
                           b.recording.c_str (), rec_path, start, stop, "", "");
    count--;
  }
  return g_variant_new ("(a(sssssssss))", &builder);
}

// g_test_add allocates the fixture as plain memory: C++ members live
// behind pointers made in the set-up.
struct Fixture {
  RecordingEntry *entry;
  Served *served;
};

void
fixture_set_up (Fixture *f, gconstpointer)
{
  indexer_double_reset (indexer);
  GTimeVal start = at (0);
  f->entry = recording_entry_new (RECORDING, STORAGE, &start);
  g_assert_nonnull (f->entry);
  f->served = new Served ();
  indexer_double_set_handler (indexer, BY_RANGE, serve_range, f->served);
  indexer_double_set_handler (indexer, GROUP_AFTER, serve_group, f->served);
}

void
fixture_tear_down (Fixture *f, gconstpointer)
{
  g_assert_null (f->entry->iterators);
  g_object_unref (f->entry);
  indexer_double_reset (indexer);
  delete f->served;
}

void
fresh_entry (Fixture *f)
{
  g_object_unref (f->entry);
  GTimeVal start = at (0);
  f->entry = recording_entry_new (RECORDING, STORAGE, &start);
  g_assert_nonnull (f->entry);
}

void
make_group (Fixture *f)
{
  g_assert_true (recording_entry_add_to_recording_group (f->entry, GROUP));
}

void
set_stop (Fixture *f, const GTimeVal &stop)
{
  g_mutex_lock (f->entry->lock);
  f->entry->stop_time = stop;
  g_mutex_unlock (f->entry->lock);
}

void
hold_in_memory (Fixture *f, const std::vector<Block> &blocks)
{
  g_mutex_lock (f->entry->lock);
  for (const Block &b : blocks) {
    const gchar *member = f->entry->group_id != nullptr ? b.recording.c_str () : nullptr;
    recording_entry_new_block_full_locked (f->entry, member, nullptr, b.id.c_str (), STORAGE,
                                           nullptr, &b.start, &b.stop);
  }
  g_mutex_unlock (f->entry->lock);
}

guint
requests ()
{
  return indexer_double_call_count (indexer, nullptr);
}

void
assert_on (Fixture *f, RecordingEntryBlockIter *iter, const char *block_id, gint offset)
{
  gint got = G_MININT;
  g_autofree gchar *id = recording_entry_block_iter_get_block_id (f->entry, iter, &got);
  g_assert_cmpstr (id, ==, block_id);
  g_assert_cmpint (got, ==, offset);
}

void
assert_on_none (Fixture *f, RecordingEntryBlockIter *iter)
{
  gint untouched = 4711;
  g_assert_null (recording_entry_block_iter_get_block_id (f->entry, iter, &untouched));
  g_assert_cmpint (untouched, ==, 4711);
}

// Placing from memory: absolute and relative times, the offset within the
// block, a time before the start, and no request while memory answers.
void
test_place_from_memory (Fixture *f, gconstpointer)
{
  hold_in_memory (f, minute_blocks (3));
  struct {
    const char *name;
    bool relative;
    GTimeVal absolute;
    gint64 offset;
    const char *block;
    gint expected_offset;
  } cases[] = {
    { "absolute, inside the second block", false, at (90, 500000), 0, "b1", 30500000 },
    { "absolute, on a block start", false, at (120), 0, "b2", 0 },
    { "absolute, before the start", false, at (-500), 0, "b0", 0 },
    { "relative, inside the second block", true, {}, 90 * USEC + 500000, "b1", 30500000 },
    { "relative, negative", true, {}, -5 * USEC, "b0", 0 },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    RecordingEntryBlockIter *iter =
        c.relative ? rec_indexer_recording_block_iter_new_by_relative_time (f->entry, c.offset)
                   : rec_indexer_recording_block_iter_new_by_absolute_time (f->entry, &c.absolute);
    g_assert_nonnull (iter);
    gint offset = G_MININT;
    g_autofree gchar *id = rec_indexer_recording_block_iter_block_id (f->entry, iter, &offset);
    g_assert_cmpstr (id, ==, c.block);
    g_assert_cmpint (offset, ==, c.expected_offset);
    rec_indexer_recording_block_iter_free (f->entry, iter);
  }
  g_assert_cmpuint (requests (), ==, 0);
}

// An offset too wide for 32 bits is clamped instead of wrapping.
void
test_offset_clamped (Fixture *f, gconstpointer)
{
  // One block of ten hours, still being recorded.
  hold_in_memory (f, { { "long", at (0), invalid (), RECORDING } });
  GTimeVal late = at (3 * 3600);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &late);
  assert_on (f, iter, "long", G_MAXINT32);
  recording_entry_block_iter_free (f->entry, iter);

  fresh_entry (f);
  make_group (f);
  f->served->blocks = { { "later", at (4 * 3600), at (4 * 3600 + 60), RECORDING } };
  GTimeVal early = at (60);
  iter = recording_entry_block_iter_new_absolute (f->entry, &early);
  assert_on (f, iter, "later", G_MININT32);
  recording_entry_block_iter_free (f->entry, iter);
}

// Times at the end of the range of a GTimeVal: the offset stops at 32 bits,
// the two-hour window stops at the end of the range, and a time without
// text is not sent to the indexer (the reply holds why, logged at INFO).
void
test_times_at_the_end_of_the_range (Fixture *f, gconstpointer)
{
  struct {
    const char *name;
    bool group;
    bool running_block_in_memory;
    bool relative;
    GTimeVal absolute;
    gint64 offset;
    const char *block;  // NULL: none
    const char *log;    // NULL: nothing logged
  } cases[] = {
    { "far after the start of a running block",
      false,
      true,
      false,
      { G_MAXLONG / 2, 0 },
      0,
      "long",
      nullptr },
    { "the largest relative offset", false, true, true, {}, G_MAXINT64, "long", nullptr },
    { "nothing in memory, the last seconds of the range",
      false,
      false,
      false,
      { G_MAXLONG - 10, 0 },
      0,
      nullptr,
      "Could not get the recording blocks range for recording rec1 - *not sent*" },
    { "group, nothing in memory, a time without text",
      true,
      false,
      false,
      { G_MAXLONG / 2, 0 },
      0,
      nullptr,
      "Could not get the recording blocks range for recording group group1 - *not sent*" },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    if (c.group)
      make_group (f);
    if (c.running_block_in_memory)
      hold_in_memory (f, { { "long", at (0), invalid (), RECORDING } });
    f->served->blocks = { { "served", at (0), at (60), RECORDING } };
    if (c.log != nullptr)
      g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, c.log);
    RecordingEntryBlockIter *iter =
        c.relative ? recording_entry_block_iter_new_relative (f->entry, c.offset)
                   : recording_entry_block_iter_new_absolute (f->entry, &c.absolute);
    g_test_assert_expected_messages ();
    if (c.block != nullptr)
      assert_on (f, iter, c.block, G_MAXINT32);
    else
      assert_on_none (f, iter);
    recording_entry_block_iter_free (f->entry, iter);
    g_assert_cmpuint (requests (), ==, 0);
  }
}

// A time in a gap of a single recording finds no block; in a group it
// finds the first block after the gap, with a negative offset.
void
test_gap (Fixture *f, gconstpointer)
{
  std::vector<Block> blocks = minute_blocks (2, 0, 1);  // [0,60) [120,180)
  hold_in_memory (f, blocks);
  f->served->blocks = blocks;
  set_stop (f, at (180));
  GTimeVal in_gap = at (90);

  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &in_gap);
  assert_on_none (f, iter);
  g_assert_true (recording_entry_block_iter_is_last (f->entry, iter));
  g_assert_true (recording_entry_block_iter_next (f->entry, iter));
  assert_on_none (f, iter);
  recording_entry_block_iter_free (f->entry, iter);
  g_assert_cmpuint (indexer_double_call_count (indexer, BY_RANGE), ==, 1);

  fresh_entry (f);
  make_group (f);
  iter = recording_entry_block_iter_new_absolute (f->entry, &in_gap);
  assert_on (f, iter, "b1", -30 * USEC);
  g_assert_cmpuint (indexer_double_call_count (indexer, GROUP_AFTER), ==, 1);
  g_autoptr (GVariant) args = indexer_double_call_args (indexer, GROUP_AFTER, 0);
  g_autofree gchar *from = text_of (in_gap);
  g_autofree gchar *expected =
      g_strdup_printf ("('%s', '%s', '%s', uint32 20)", GROUP, STORAGE, from);
  g_autofree gchar *printed = g_variant_print (args, TRUE);
  g_assert_cmpstr (printed, ==, expected);
  recording_entry_block_iter_free (f->entry, iter);
}

// Placing at a time among blocks that overlap: the block for the time is
// the first in list order that holds it, the same whatever is in memory.
// A [0,100) of r1 holds 35 although B [20,30) and C [40,50) of r2 lie
// between, and a block still being recorded holds every later time.
void
test_place_among_overlapping_blocks (Fixture *f, gconstpointer)
{
  const std::vector<Block> overlapping = {
    { "A", at (0), at (100), "r1" },
    { "B", at (20), at (30), "r2" },
    { "C", at (40), at (50), "r2" },
  };
  std::vector<Block> running = overlapping;
  running[0].stop = invalid ();
  struct {
    const char *name;
    bool group;
    bool in_memory;
    const std::vector<Block> *blocks;
  } cases[] = {
    { "group, memory full", true, true, &overlapping },
    { "group, memory empty", true, false, &overlapping },
    { "group, running block, memory full", true, true, &running },
    { "single recording, memory full", false, true, &overlapping },
    { "single recording, memory empty", false, false, &overlapping },
    { "single recording, running block, memory full", false, true, &running },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    if (c.group)
      make_group (f);
    f->served->blocks = *c.blocks;
    if (c.in_memory)
      hold_in_memory (f, *c.blocks);
    GTimeVal t = at (35);
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    assert_on (f, iter, "A", 35 * USEC);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// The search from the newest block stays right while the list changes:
// a block linked in between, or a stop time moved past the next block's
// start, makes an earlier block the one for the time.
void
test_place_after_blocks_change (Fixture *f, gconstpointer)
{
  make_group (f);
  hold_in_memory (f, { { "B", at (20), at (30), "r2" }, { "C", at (40), at (50), "r2" } });
  GTimeVal t = at (35);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "C", -5 * USEC);
  recording_entry_block_iter_free (f->entry, iter);

  hold_in_memory (f, { { "A", at (0), at (100), "r1" } });
  iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "A", 35 * USEC);
  recording_entry_block_iter_free (f->entry, iter);

  g_assert_true (recording_entry_remove_block (f->entry, "A"));
  iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "C", -5 * USEC);
  recording_entry_block_iter_free (f->entry, iter);

  // D [0,10) keeps the blocks in sequence until it is stopped at 100.
  hold_in_memory (f, { { "D", at (0), at (10), "r1" } });
  iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "C", -5 * USEC);
  recording_entry_block_iter_free (f->entry, iter);
  GTimeVal later = at (100);
  g_assert_true (recording_entry_set_block_stop_time (f->entry, "D", &later, TRUE));
  iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "D", 35 * USEC);
  recording_entry_block_iter_free (f->entry, iter);
}

// A stopped single recording is not asked about times at or after its
// stop: neither when placing nor when stepping off its last block.
void
test_no_request_after_stop (Fixture *f, gconstpointer)
{
  hold_in_memory (f, minute_blocks (3));
  set_stop (f, at (180));
  GTimeVal after = at (500);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &after);
  assert_on_none (f, iter);
  recording_entry_block_iter_free (f->entry, iter);

  GTimeVal last = at (150);
  iter = recording_entry_block_iter_new_absolute (f->entry, &last);
  assert_on (f, iter, "b2", 30 * USEC);
  g_assert_true (recording_entry_block_iter_is_last (f->entry, iter));
  g_assert_true (recording_entry_block_iter_next (f->entry, iter));
  assert_on_none (f, iter);
  recording_entry_block_iter_free (f->entry, iter);
  g_assert_cmpuint (requests (), ==, 0);
}

// Walks from an empty memory across two-hour windows: one request per
// window, asked only at the end of the blocks in memory; the ids come in
// order and every step leaves the offset 0.
void
test_walk_across_windows (Fixture *f, gconstpointer)
{
  const guint count = 300;  // five hours
  f->served->blocks = minute_blocks (count);
  struct {
    const char *name;
    bool stopped;
    guint requests;
  } cases[] = {
    // 0-2h, 2h-4h, 4h-6h
    { "stopped at the last block", true, 3 },
    // and one more at the end that finds nothing: the last block stays
    // the last one
    { "still running", false, 4 },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    indexer_double_reset (indexer);
    indexer_double_set_handler (indexer, BY_RANGE, serve_range, f->served);
    fresh_entry (f);
    if (c.stopped)
      set_stop (f, at (60 * count));

    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_relative (f->entry, 0);
    assert_on (f, iter, "b0", 0);
    g_assert_cmpuint (requests (), ==, 1);
    g_autoptr (GVariant) first = indexer_double_call_args (indexer, BY_RANGE, 0);
    g_autofree gchar *from = text_of (at (0));
    g_autofree gchar *to = text_of (at (7200));
    g_autofree gchar *expected =
        g_strdup_printf ("('%s', '%s', '%s', '%s')", RECORDING, STORAGE, from, to);
    g_autofree gchar *printed = g_variant_print (first, FALSE);
    g_assert_cmpstr (printed, ==, expected);

    guint i = 0;
    gboolean last = FALSE;
    while (!last) {
      last = recording_entry_block_iter_next (f->entry, iter);
      i++;
      assert_on (f, iter, block_name (i).c_str (), 0);
      if (i == 119)  // the step onto the last block of the first window
        g_assert_cmpuint (requests (), ==, 2);
    }
    g_assert_cmpuint (i, ==, count - 1);
    g_assert_cmpuint (requests (), ==, c.requests);
    g_assert_true (recording_entry_block_iter_next (f->entry, iter));
    assert_on_none (f, iter);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// The current block is deleted. With a contiguous successor in memory the
// iterator stands on it at once and the next step keeps it there, after
// asking what follows it; without one, the next step resumes on the block
// the indexer has at the deleted block's stop time.
void
test_delete_current_block (Fixture *f, gconstpointer)
{
  hold_in_memory (f, minute_blocks (4));
  GTimeVal t = at (70);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "b1", 10 * USEC);
  g_assert_true (recording_entry_remove_block (f->entry, "b1"));
  g_autofree gchar *now = recording_entry_block_iter_get_block_id (f->entry, iter, nullptr);
  g_assert_cmpstr (now, ==, "b2");
  // The look-ahead past b3 finds nothing, and still the step stays on b2,
  // with b3 after it.
  g_assert_false (recording_entry_block_iter_next (f->entry, iter));
  assert_on (f, iter, "b2", 0);
  g_assert_cmpuint (requests (), ==, 1);
  // Looking past b3 finds nothing: b3 is the last block of the walk.
  g_assert_true (recording_entry_block_iter_next (f->entry, iter));
  assert_on (f, iter, "b3", 0);
  g_assert_cmpuint (requests (), ==, 2);

  // The step after a deletion stands on the successor; it asks whether
  // anything follows the successor, and nothing does.
  hold_in_memory (f, { { "b4", at (240), at (300), RECORDING } });
  g_assert_true (recording_entry_remove_block (f->entry, "b3"));
  g_assert_true (recording_entry_block_iter_next (f->entry, iter));
  assert_on (f, iter, "b4", 0);
  g_assert_cmpuint (requests (), ==, 3);

  // Without a successor in memory: on none, not last, then resumed.
  f->served->blocks = minute_blocks (8);
  g_assert_true (recording_entry_remove_block (f->entry, "b4"));
  assert_on_none (f, iter);
  g_assert_false (recording_entry_block_iter_is_last (f->entry, iter));
  g_assert_false (recording_entry_block_iter_next (f->entry, iter));
  assert_on (f, iter, "b5", 0);
  g_assert_cmpuint (requests (), ==, 4);
  g_autoptr (GVariant) args = indexer_double_call_args (indexer, BY_RANGE, 3);
  g_autofree gchar *from = text_of (at (300));
  const gchar *sent_from;
  g_variant_get (args, "(&s&s&s&s)", nullptr, nullptr, &sent_from, nullptr);
  g_assert_cmpstr (sent_from, ==, from);
  recording_entry_block_iter_free (f->entry, iter);
}

// The step after a deletion moved the iterator onto the successor stays
// there, and says "last" only when no block follows the successor, in
// memory or in the indexer: the usual walk, `while (!last) last = next`,
// then reaches every block. b0 is deleted under the iterator.
void
test_step_after_deletion (Fixture *f, gconstpointer)
{
  struct {
    const char *name;
    bool group;
    guint held;     // b0.. in memory
    guint served;   // b0.. in the indexer, from after the placing on
    bool stopped;   // the recording stops with the last served block
    gboolean last;  // result of the step after the deletion
    bool asks;      // whether that step asks the indexer
    const char *walk_ends_on;
  } cases[] = {
    { "the indexer has a block after the successor", false, 2, 3, false, FALSE, true, "b2" },
    { "nothing after the successor", false, 2, 2, false, TRUE, true, "b1" },
    { "stopped with the successor", false, 2, 2, true, TRUE, false, "b1" },
    { "memory goes on, the indexer has more", false, 3, 4, false, FALSE, true, "b3" },
    { "memory goes on, the look-ahead misses", false, 3, 3, false, FALSE, true, "b2" },
    { "group, the indexer has a block after the successor", true, 2, 3, false, FALSE, true, "b2" },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    if (c.group)
      make_group (f);
    f->served->blocks.clear ();
    hold_in_memory (f, minute_blocks (c.held));
    GTimeVal t = at (10);
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    assert_on (f, iter, "b0", 10 * USEC);
    f->served->blocks = minute_blocks (c.served);
    if (c.stopped)
      set_stop (f, at (60 * c.served));

    g_assert_true (recording_entry_remove_block (f->entry, "b0"));
    guint before = requests ();
    gboolean last = recording_entry_block_iter_next (f->entry, iter);
    assert_on (f, iter, "b1", 0);
    g_assert_cmpint (last, ==, c.last);
    g_assert_cmpuint (requests () > before, ==, c.asks);

    while (!last)
      last = recording_entry_block_iter_next (f->entry, iter);
    assert_on (f, iter, c.walk_ends_on, 0);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// The current block is deleted and the next block in memory does not
// follow it without a gap: the iterator stands on no block and holds a
// resume time. A group resumes on the block after the gap; a single
// recording ends there, as a walk that reaches the gap does.
void
test_delete_current_block_before_gap (Fixture *f, gconstpointer)
{
  struct {
    const char *name;
    bool group;
    gboolean last;
    const char *resumed_on;
  } cases[] = {
    { "single recording", false, TRUE, nullptr },
    { "recording group", true, TRUE, "b1" },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    if (c.group)
      make_group (f);
    std::vector<Block> blocks = minute_blocks (2, 0, 1);  // [0,60) [120,180)
    f->served->blocks = blocks;
    hold_in_memory (f, blocks);
    GTimeVal t = at (10);
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    assert_on (f, iter, "b0", 10 * USEC);

    g_assert_true (recording_entry_remove_block (f->entry, "b0"));
    f->served->blocks.erase (f->served->blocks.begin ());
    assert_on_none (f, iter);
    g_assert_false (recording_entry_block_iter_is_last (f->entry, iter));
    guint before = requests ();
    g_assert_cmpint (recording_entry_block_iter_next (f->entry, iter), ==, c.last);
    // Resumed from the deleted block's stop time.
    g_assert_cmpuint (requests (), ==, before + 1);
    if (c.resumed_on != nullptr)
      assert_on (f, iter, c.resumed_on, 0);
    else
      assert_on_none (f, iter);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// An iterator on another block is not moved by a deletion.
void
test_delete_other_block (Fixture *f, gconstpointer)
{
  hold_in_memory (f, minute_blocks (3));
  GTimeVal t = at (130);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  g_assert_true (recording_entry_remove_block (f->entry, "b1"));
  assert_on (f, iter, "b2", 10 * USEC);
  recording_entry_block_iter_free (f->entry, iter);
  // A freed iterator no longer follows deletions.
  g_assert_true (recording_entry_remove_block (f->entry, "b2"));
}

// Whether the iterator stands on the last block, and when that costs a
// request.
void
test_is_last (Fixture *f, gconstpointer)
{
  struct {
    const char *name;
    GTimeVal last_stop;  // stop time of b2, the last block in memory
    GTimeVal entry_stop;
    guint served;  // blocks the indexer knows
    gboolean expected;
    guint requests;
  } cases[] = {
    { "still being recorded", invalid (), invalid (), 5, TRUE, 0 },
    { "stopped recording, its last block", at (180), at (180), 5, TRUE, 0 },
    { "stopped recording, more blocks", at (180), at (300), 5, FALSE, 0 },
    { "running, the indexer has more", at (180), invalid (), 5, FALSE, 1 },
    { "running, the indexer has no more", at (180), invalid (), 3, TRUE, 1 },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    std::vector<Block> blocks = minute_blocks (3);
    blocks[2].stop = c.last_stop;
    hold_in_memory (f, blocks);
    f->served->blocks = minute_blocks (c.served);
    set_stop (f, c.entry_stop);

    GTimeVal t = at (61);
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    g_assert_false (recording_entry_block_iter_is_last (f->entry, iter));  // b2 follows
    recording_entry_block_iter_free (f->entry, iter);
    indexer_double_reset (indexer);
    indexer_double_set_handler (indexer, BY_RANGE, serve_range, f->served);

    t = at (121);
    iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    assert_on (f, iter, "b2", USEC);
    g_assert_cmpint (recording_entry_block_iter_is_last (f->entry, iter), ==, c.expected);
    g_assert_cmpuint (requests (), ==, c.requests);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// A failed request is logged and the walk goes on over the blocks in
// memory.
void
test_failed_request (Fixture *f, gconstpointer)
{
  struct {
    const char *name;
    bool group;
    const char *method;
    const char *pattern;
  } cases[] = {
    { "single recording", false, BY_RANGE,
      "Could not get the recording blocks range for recording rec1 - *indexer down*" },
    { "recording group", true, GROUP_AFTER,
      "Could not get the recording blocks range for recording group group1 - *indexer down*" },
  };
  for (const auto &c : cases) {
    g_test_message ("%s", c.name);
    fresh_entry (f);
    if (c.group)
      make_group (f);
    hold_in_memory (f, minute_blocks (3));
    indexer_double_reply_error (indexer, c.method, "indexer down");

    // A single recording places from memory; it asks when it looks past
    // b2 and then still steps onto b2. A group always asks.
    GTimeVal t = at (c.group ? 70 : 10);
    if (c.group)
      g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, c.pattern);
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
    g_test_assert_expected_messages ();
    assert_on (f, iter, c.group ? "b1" : "b0", 10 * USEC);
    if (!c.group) {
      g_assert_false (recording_entry_block_iter_next (f->entry, iter));
      g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, c.pattern);
      g_assert_true (recording_entry_block_iter_next (f->entry, iter));
      g_test_assert_expected_messages ();
      assert_on (f, iter, "b2", 0);
    }
    g_assert_cmpuint (indexer_double_call_count (indexer, c.method), ==, 1);
    recording_entry_block_iter_free (f->entry, iter);
  }
}

// A group walks past the blocks in memory with one request per step off
// the last one, and names the member recording of the block it stands on.
void
test_group_walk (Fixture *f, gconstpointer)
{
  make_group (f);
  std::vector<Block> blocks = minute_blocks (30, 0, 25);
  for (guint i = 0; i < blocks.size (); i++)
    blocks[i].recording = i < 10 ? "member-a" : "member-b";
  f->served->blocks = blocks;

  GTimeVal t = at (0);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "b0", 0);
  g_assert_cmpuint (indexer_double_call_count (indexer, GROUP_AFTER), ==, 1);
  // The result of a step only knows the blocks in memory; is_last asks.
  guint i = 1;
  for (;; i++) {
    gboolean last = recording_entry_block_iter_next (f->entry, iter);
    assert_on (f, iter, block_name (i).c_str (), 0);
    if (i == 9 || i == 10) {
      g_mutex_lock (f->entry->lock);
      g_assert_cmpstr (f->entry->recording_id, ==, i == 9 ? "member-a" : "member-b");
      g_mutex_unlock (f->entry->lock);
    }
    if (last && recording_entry_block_iter_is_last (f->entry, iter))
      break;
  }
  // Over the gap after b24 up to b29; asked at placing (b0-b19), at the
  // end of memory on b19 (b20-b29) and on b29 (nothing).
  g_assert_cmpuint (i, ==, 29);
  g_assert_cmpuint (indexer_double_call_count (indexer, GROUP_AFTER), ==, 3);
  recording_entry_block_iter_free (f->entry, iter);
}

// Without a start time there is nothing to count a relative time from:
// the iterator stands on no block and nothing is asked.
void
test_relative_without_start (Fixture *f, gconstpointer)
{
  g_mutex_lock (f->entry->lock);
  f->entry->start_time = invalid ();
  g_mutex_unlock (f->entry->lock);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_relative (f->entry, 60 * USEC);
  g_assert_nonnull (iter);
  assert_on_none (f, iter);
  g_assert_true (recording_entry_block_iter_is_last (f->entry, iter));
  g_assert_true (recording_entry_block_iter_next (f->entry, iter));
  g_assert_cmpuint (requests (), ==, 0);
  recording_entry_block_iter_free (f->entry, iter);
}

// The purge never removes the block an iterator stands on, nor any after
// it; a freed iterator no longer protects anything.
void
test_purge_guard (Fixture *f, gconstpointer)
{
  hold_in_memory (f, minute_blocks (600));
  GTimeVal t = at (150);
  RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute (f->entry, &t);
  assert_on (f, iter, "b2", 30 * USEC);
  g_assert_cmpuint (g_list_length (f->entry->iterators), ==, 1);

  recording_entry_purge_cache (f->entry);
  g_assert_cmpuint (f->entry->blocks.length, ==, 598);
  GTimeVal start, stop;
  g_assert_false (recording_entry_get_recording_block_times (f->entry, "b1", &start, &stop));
  g_assert_true (recording_entry_get_recording_block_times (f->entry, "b2", &start, &stop));
  assert_on (f, iter, "b2", 30 * USEC);

  recording_entry_block_iter_free (f->entry, iter);
  g_assert_null (f->entry->iterators);
  recording_entry_purge_cache (f->entry);
  g_assert_cmpuint (f->entry->blocks.length, ==, 576);
  recording_entry_block_iter_free (f->entry, nullptr);
}

void
test_preconditions (Fixture *f, gconstpointer)
{
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*assertion 'start_time' failed*");
  g_assert_null (recording_entry_block_iter_new_absolute (f->entry, nullptr));
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*assertion 'iter' failed*");
  g_assert_null (recording_entry_block_iter_get_block_id (f->entry, nullptr, nullptr));
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*assertion 'iter' failed*");
  g_assert_false (recording_entry_block_iter_next (f->entry, nullptr));
  g_test_assert_expected_messages ();
}

void
add (const char *path, void (*fn) (Fixture *, gconstpointer))
{
  g_test_add (path, Fixture, nullptr, fixture_set_up, fn, fixture_tear_down);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);

  add ("/iterator/place-from-memory", test_place_from_memory);
  add ("/iterator/offset-clamped", test_offset_clamped);
  add ("/iterator/times-at-the-end-of-the-range", test_times_at_the_end_of_the_range);
  add ("/iterator/gap", test_gap);
  add ("/iterator/place-among-overlapping-blocks", test_place_among_overlapping_blocks);
  add ("/iterator/place-after-blocks-change", test_place_after_blocks_change);
  add ("/iterator/no-request-after-stop", test_no_request_after_stop);
  add ("/iterator/walk-across-windows", test_walk_across_windows);
  add ("/iterator/delete-current-block", test_delete_current_block);
  add ("/iterator/step-after-deletion", test_step_after_deletion);
  add ("/iterator/delete-current-block-before-gap", test_delete_current_block_before_gap);
  add ("/iterator/delete-other-block", test_delete_other_block);
  add ("/iterator/is-last", test_is_last);
  add ("/iterator/failed-request", test_failed_request);
  add ("/iterator/group-walk", test_group_walk);
  add ("/iterator/relative-without-start", test_relative_without_start);
  add ("/iterator/purge-guard", test_purge_guard);
  add ("/iterator/preconditions", test_preconditions);

  return run_with_indexer_double (&indexer);
}
