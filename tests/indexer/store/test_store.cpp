// SPDX-License-Identifier: LGPL-2.1-or-later
// The per-volume index: opening (creation, migration, integrity and
// identity), batched writes refusing what they cannot store, and every
// query on a small real database.
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "store/block_files.h"
#include "store/log_bound.h"
#include "store/maintenance.h"
#include "store/schema.h"
#include "store/statement.h"
#include "store_fixture.h"

using namespace indexer_test;
using indexer::GroupBlock;
using indexer::GroupSummary;
using indexer::OpenReport;
using indexer::StoreOptions;

namespace {

// Exercises the store on real SQLite files in temporary directories. A typical case opens a store,
// commits rows through a batch or a maintenance pass, then compares the store's answers, or a
// separate SQL read of the same file, with texts worked out by hand. Cases about opening first
// shape the file with raw SQL or overwritten bytes while no store has it open. Table-driven cases
// pass the address of a static array element to one shared test function, and main registers them
// all before anything runs. Times are microseconds, written as offsets from T0.
constexpr gint64 MIN = 60 * SEC;

// Compares texts held by the caller (g_assert_cmpstr on the c_str () of a
// temporary would read freed memory).
void
check_text (const std::string &found, const std::string &expected)
{
  g_assert_cmpstr (found.c_str (), ==, expected.c_str ());
}

// Runs one SQL text on a database file outside the store.
void
sql_on_file (const std::string &path, const char *sql)
{
  sqlite3 *db = nullptr;
  // sqlite3_open creates a missing file but not its directory, so callers that start from nothing
  // make the directory first. The connection is closed again before returning, so no lock or
  // handle is left when a store opens the file next.
  g_assert_cmpint (sqlite3_open (path.c_str (), &db), ==, SQLITE_OK);
  char *message = nullptr;
  // Runs several statements separated by semicolons and stops at the first that fails. g_error
  // then aborts the test, so a half-prepared file is never used.
  int rc = sqlite3_exec (db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK)
    g_error ("%s: %s", sql, message);
  sqlite3_close (db);
}

// Fails the test on any error, so it suits recordings known to exist; the case of an unknown
// recording calls blocks_by_range itself to look at the error.
std::vector<Block>
by_range (Store &store, const std::string &rec, gint64 from, gint64 to)
{
  std::vector<Block> out;
  GError *error = nullptr;
  g_assert_true (store.blocks_by_range (rec, from, to, &out, &error));
  g_assert_no_error (error);
  return out;
}

// ---------------------------------------------------------------- opening

void
test_open_creates_current_schema_in_wal ()
{
  TempDir dir;
  OpenReport report;
  GError *error = nullptr;
  auto store = Store::open (dir.db (), "SD_DISK", StoreOptions (), &report, &error);
  g_assert_no_error (error);
  g_assert_nonnull (store.get ());
  g_assert_true (report.created);
  check_text (report.moved_aside_to, "");
  // Closing first means the values below come from the file and not from the state of an open
  // connection. WAL mode is recorded in the database file, so a new connection sees it too.
  store.reset ();
  check_text (sql_text (dir.db (), "PRAGMA journal_mode"), "wal");
  check_text (sql_text (dir.db (), "SELECT version FROM schema_version"),
              std::to_string (indexer::SCHEMA_VERSION));
  check_text (sql_text (dir.db (), "SELECT volume_id FROM identity"), "SD_DISK");
}

void
test_open_again_keeps_committed_rows ()
{
  TempDir dir;
  {
    auto store = open_store (dir.db (), "SD_DISK");
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  }
  OpenReport report;
  GError *error = nullptr;
  auto store = Store::open (dir.db (), "SD_DISK", StoreOptions (), &report, &error);
  g_assert_no_error (error);
  g_assert_false (report.created);
  // Zero stands for no migration, which together with created being false says the file was taken
  // as it was.
  g_assert_cmpint (report.migrated_from, ==, 0);
  check_text (ids (by_range (*store, "rec", T0, T0 + MIN)), "b1");
}

// A database as the previous version of the service left it: rows of a
// group whose blocks the new group index must find.
void
test_open_migrates_previous_version ()
{
  TempDir dir;
  // No store has been opened yet, and SQLite would not create this directory for the file written
  // next.
  g_mkdir_with_parents ((dir.path () + "/.recindex").c_str (), 0775);
  sql_on_file (dir.db (), indexer::schema_step_sql (1));
  // Setting the version to 1 is what makes the open below report a migration from 1. The rows use
  // the columns of that first step, so this text must stay as it is when later steps change the
  // tables.
  sql_on_file (dir.db (),
               "UPDATE schema_version SET version = 1;"
               "INSERT INTO identity VALUES ('SD_DISK', 'stamp-1');"
               "INSERT INTO recordings (id, volume_id, group_id, base_path, start_us) "
               "  VALUES ('rec', 'SD_DISK', 'grp', '20200913/12/rec', 1600000000000000);"
               "INSERT INTO blocks (recording_id, id, volume_id, hour_dir, start_us, stop_us, "
               "  file_size, complete) VALUES ('rec', 'b1', 'SD_DISK', '20200913_12', "
               "  1600000000000000, 1600000060000000, 100, 1);");
  OpenReport report;
  GError *error = nullptr;
  auto store = Store::open (dir.db (), "SD_DISK", StoreOptions (), &report, &error);
  g_assert_no_error (error);
  g_assert_nonnull (store.get ());
  g_assert_cmpint (report.migrated_from, ==, 1);
  g_assert_false (report.created);
  std::vector<GroupBlock> blocks;
  g_assert_true (store->group_blocks_after ("grp", T0, 20, &blocks, &error));
  g_assert_cmpuint (blocks.size (), ==, 1);
  check_text (blocks[0].block.id, "b1");
  check_text (blocks[0].recording_base_path, "20200913/12/rec");
}

void
test_open_refuses_newer_schema ()
{
  TempDir dir;
  // The returned store is a temporary and is destroyed at the end of this statement, so the file
  // is closed before the version is changed from outside.
  open_store (dir.db (), "SD_DISK");
  sql_on_file (dir.db (), "UPDATE schema_version SET version = 99");
  OpenReport report;
  GError *error = nullptr;
  auto store = Store::open (dir.db (), "SD_DISK", StoreOptions (), &report, &error);
  g_assert_null (store.get ());
  g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED);
  // The message has to name the version that was found, so that whoever reads the log can tell why
  // the index did not open.
  g_assert_nonnull (strstr (error->message, "99"));
  g_error_free (error);
  // Not ours to judge: a newer service's database stays where it is.
  check_text (report.moved_aside_to, "");
  g_assert_true (g_file_test (dir.db ().c_str (), G_FILE_TEST_EXISTS));
}

// Damage: a file that is no database, or one whose table pages were
// overwritten.
void
damage_not_a_database (const std::string &db)
{
  g_assert_true (g_file_set_contents (db.c_str (),
                                      "this is not an index at all, just text\n"
                                      "repeated to be longer than a header....",
                                      -1, nullptr));
}

void
damage_pages (const std::string &db)
{
  {
    auto store = open_store (db, "SD_DISK");
    std::vector<Block> blocks;
    // Block i covers the minute from T0 + i to T0 + i + 1, so the blocks follow each other without
    // gaps. With 400 of them there is content well beyond the first page.
    for (int i = 0; i < 400; i++)
      blocks.push_back (
          block ("rec", "block" + std::to_string (i), T0 + i * MIN, T0 + (i + 1) * MIN, 1000));
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, blocks);
  }
  // Fold the WAL in so the pages are in the main file, then overwrite
  // pages 2 and 3 (the first table and index pages).
  sql_on_file (db, "PRAGMA wal_checkpoint(TRUNCATE)");
  FILE *f = fopen (db.c_str (), "r+b");
  g_assert_nonnull (f);
  std::vector<char> junk (8192, '\x5a');
  // With 4096-byte pages, bytes 4096 to 12287 are pages 2 and 3. Page 1 keeps its header, so the
  // file still looks like a database and the damage lies in its content. The log had to be emptied
  // before this, since a page still held there would be read in place of the junk.
  fseek (f, 4096, SEEK_SET);
  fwrite (junk.data (), 1, junk.size (), f);
  fclose (f);
}

// Damage only a check finds: the header counts one page more than any
// table or the free list holds. Every read still works; quick_check says
// "Page N is never used".
void
damage_only_check_finds (const std::string &db)
{
  {
    auto store = open_store (db, "SD_DISK");
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  }
  sql_on_file (db, "PRAGMA wal_checkpoint(TRUNCATE)");
  FILE *f = fopen (db.c_str (), "r+b");
  g_assert_nonnull (f);
  unsigned char header[32];
  g_assert_cmpuint (fread (header, 1, sizeof header, f), ==, sizeof header);
  // SQLite stores header numbers big-endian, with the page size at offset 16. Bytes 0x10 and 0x00
  // give 0x10 << 8 = 4096.
  guint page_size = (header[16] << 8) | header[17];
  // The page count sits at offset 28. The first byte is widened to an unsigned type because
  // shifting a plain int by 24 could reach the sign bit.
  guint32 pages =
      (guint32 (header[28]) << 24) | (header[29] << 16) | (header[30] << 8) | header[31];
  pages++;
  unsigned char count[4] = { static_cast<unsigned char> (pages >> 24),
                             static_cast<unsigned char> (pages >> 16),
                             static_cast<unsigned char> (pages >> 8),
                             static_cast<unsigned char> (pages) };
  fseek (f, 28, SEEK_SET);
  fwrite (count, 1, sizeof count, f);
  // One page of zeros is appended so that the file length still equals the page count times the
  // page size. Without it the header would name a page the file does not have, and plain reads
  // could fail, which is a different kind of damage from the one wanted here.
  std::vector<char> zeros (page_size, 0);
  fseek (f, 0, SEEK_END);
  fwrite (zeros.data (), 1, zeros.size (), f);
  fclose (f);
  // What makes it a case of its own: the damage does not show in use.
  check_text (sql_text (db, "SELECT count(*) FROM recordings"), "1");
  std::string quick_check = sql_text (db, "PRAGMA quick_check");
  g_assert_cmpstr (quick_check.c_str (), !=, "ok");
}

void
test_open_moves_damaged_database_aside (gconstpointer data)
{
  // The damage function travels as the test's data pointer. The const has to come off first,
  // because reinterpret_cast may not remove it.
  auto damage = reinterpret_cast<void (*) (const std::string &)> (const_cast<void *> (data));
  TempDir dir;
  g_mkdir_with_parents ((dir.path () + "/.recindex").c_str (), 0775);
  damage (dir.db ());
  gchar *before = nullptr;
  gsize before_len = 0;
  // Read after the damage and before the open, so the comparison further down is with exactly the
  // bytes the open found.
  g_assert_true (g_file_get_contents (dir.db ().c_str (), &before, &before_len, nullptr));

  // Has to be announced before the open: g_test_init makes warnings fatal, so an unannounced one
  // would end the test. The pattern wants the file, the volume and the move named, in that order.
  g_test_expect_message ("recindex-indexerd", G_LOG_LEVEL_WARNING,
                         "*index.db*SD_DISK*moved aside to*");
  OpenReport report;
  GError *error = nullptr;
  auto store = Store::open (dir.db (), "SD_DISK", StoreOptions (), &report, &error);
  g_test_assert_expected_messages ();
  g_assert_no_error (error);
  g_assert_nonnull (store.get ());
  g_assert_true (report.created);
  g_assert_true (
      g_str_has_prefix (report.moved_aside_to.c_str (), (dir.db () + ".corrupt-").c_str ()));
  // The old bytes are kept, the new index works.
  gchar *kept = nullptr;
  gsize kept_len = 0;
  g_assert_true (g_file_get_contents (report.moved_aside_to.c_str (), &kept, &kept_len, nullptr));
  g_assert_cmpmem (kept, kept_len, before, before_len);
  g_free (kept);
  g_free (before);
  // The new index must start empty. In the damaged-pages case the old one held block0 over this
  // same minute, so finding b1 alone also shows that no old row was carried over.
  ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  check_text (ids (by_range (*store, "rec", T0, T0 + MIN)), "b1");
}

// ---------------------------------------------------------------- identity

// The names in a directory, sorted, and the bytes of one file: what a
// refused or read-only open must leave as it was.
std::string
directory_listing (const std::string &path)
{
  std::vector<std::string> names;
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  g_assert_nonnull (dir);
  for (const char *name; (name = g_dir_read_name (dir)) != nullptr;)
    names.emplace_back (name);
  g_dir_close (dir);
  // Directory entries come in no fixed order; sorting makes two listings of an unchanged directory
  // equal as text.
  std::sort (names.begin (), names.end ());
  std::string out;
  for (const std::string &name : names)
    out += name + " ";
  return out;
}

std::string
file_bytes (const std::string &path)
{
  gchar *data = nullptr;
  gsize length = 0;
  g_assert_true (g_file_get_contents (path.c_str (), &data, &length, nullptr));
  // Built with an explicit length because database files contain zero bytes, at which a plain C
  // string would end.
  std::string out (data, length);
  g_free (data);
  return out;
}

constexpr const char *STAMP_A = "8d1f3c2a-4b5e-4f60-9a7b-0c1d2e3f4a5b";
constexpr const char *STAMP_B = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";

// One attempt to reopen a database that was created with STAMP_A. The name becomes the last part
// of the test path.
struct IdentityCase {
  const char *name;
  const char *asked_stamp;  // what the caller says the card carries
  bool opens;
};

const IdentityCase identity_cases[] = {
  { "same-card", STAMP_A, true },
  { "any-card", "", true },
  // Another card's database is refused and left exactly as it was: the
  // caller opens the card's own one beside it.
  { "another-card", STAMP_B, false },
};

void
test_identity_is_the_stamp (gconstpointer data)
{
  const auto *c = static_cast<const IdentityCase *> (data);
  TempDir dir;
  StoreOptions options;
  options.stamp = STAMP_A;
  {
    OpenReport report;
    GError *error = nullptr;
    auto store = Store::open (dir.db (), "SD_DISK", options, &report, &error);
    g_assert_no_error (error);
    g_assert_true (report.created);
    check_text (report.stamp, STAMP_A);
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, {});
  }
  // Both snapshots are taken after the scope above has closed the store, so log files that exist
  // only while a connection is open do not count as a difference later.
  const std::string listing = directory_listing (dir.path () + "/.recindex");
  const std::string bytes = file_bytes (dir.db ());

  options.stamp = c->asked_stamp;
  OpenReport report;
  GError *error = nullptr;
  // Under another storage id too: the stamp, not the slot, is the card.
  auto store = Store::open (dir.db (), "SD_DISK_2", options, &report, &error);
  // Checked for every case before they part: a mismatch of cards is not damage, so the file must
  // not be moved aside whether or not it opens.
  check_text (report.moved_aside_to, "");
  if (!c->opens) {
    g_assert_null (store.get ());
    g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED);
    g_assert_nonnull (strstr (error->message, "belongs to another card"));
    g_error_free (error);
    check_text (directory_listing (dir.path () + "/.recindex"), listing);
    // Compared as strings with a length, not with g_assert_cmpstr, which would stop at the first
    // zero byte.
    g_assert_true (file_bytes (dir.db ()) == bytes);
    return;
  }
  g_assert_no_error (error);
  g_assert_false (report.created);
  check_text (report.stamp, STAMP_A);
  indexer::Recording found;
  // The recording was written under SD_DISK and is found through a store opened as SD_DISK_2, so
  // the rows have to stay reachable when the card turns up under another id.
  g_assert_true (store->recording ("rec", &found, &error));
  g_assert_no_error (error);
}

// Read-only: an index that is there answers and nothing in its directory
// changes (no journal, no WAL files, no migration, no move); one that is
// missing or damaged is refused as it is.
void
test_read_only_open_writes_nothing ()
{
  TempDir dir;
  {
    auto store = open_store (dir.db (), "SD_DISK");
    ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  }
  const std::string recindex = dir.path () + "/.recindex";
  const std::string listing = directory_listing (recindex);
  const std::string bytes = file_bytes (dir.db ());
  StoreOptions options;
  options.read_only = true;
  {
    auto store = open_store (dir.db (), "SD_DISK", options);
    g_assert_true (store->read_only ());
    check_text (ids (by_range (*store, "rec", T0, T0 + MIN)), "b1");
    // The warning is expected from the construction of the batch itself, which is why the check
    // for it stands right after that line and before any write is tried.
    g_test_expect_message ("recindex-indexerd", G_LOG_LEVEL_WARNING, "*readonly database*");
    Store::Batch batch (*store);
    g_test_assert_expected_messages ();
    GError *error = nullptr;
    // The refusal may come from the add or from the commit; what matters is that the two do not
    // both succeed. If the add fails, the short circuit skips the commit, so the error is not set
    // twice.
    g_assert_false (batch.add_recording (recording ("rec2", "SD_DISK", T0), &error)
                    && batch.commit (&error));
    g_assert_nonnull (error);
    g_error_free (error);
  }
  check_text (directory_listing (recindex), listing);
  g_assert_true (file_bytes (dir.db ()) == bytes);

  damage_not_a_database (dir.db ());
  // The earlier listing still serves here: the damage changed the content of the file but no
  // names, and a missing.db created by the open would show up as an extra name.
  for (const std::string &db : { dir.db (), recindex + "/missing.db" }) {
    OpenReport report;
    GError *error = nullptr;
    g_assert_null (Store::open (db, "SD_DISK", options, &report, &error).get ());
    g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED);
    g_test_message ("%s", error->message);
    g_error_free (error);
    check_text (report.moved_aside_to, "");
    check_text (directory_listing (recindex), listing);
  }
}

// ---------------------------------------------------------------- totals

struct TotalsStep {
  const char *what;
  // Steps run in table order on one store, and each starts from what the one before left.
  // Inserting, removing or moving a step therefore changes the expected text of those after it.
  void (*change) (Store &store);
  // The text holds a fourth value as well: the number of complete blocks whose size is too large
  // to be believed and is left out of the byte sum.
  const char *expected;  // recordings,blocks,complete bytes
};

// Runs one piece of work in a maintenance pass and commits it. The work is a plain function
// pointer, so a lambda given here cannot capture; it has to take everything from the pass.
void
in_maintenance (Store &store, bool (*work) (Store::Maintenance &m, GError **error))
{
  Store::Maintenance m (store);
  GError *error = nullptr;
  g_assert_true (work (m, &error));
  g_assert_no_error (error);
  g_assert_true (m.commit (&error));
}

const TotalsStep TOTALS_STEPS[] = {
  { "ingest",
    [] (Store &s) {
      // Four blocks are counted, but only b1 and b2 are complete, so the bytes are 100 + 200 =
      // 300. Finishing b3 with 50 gives 350, and sending b1 again with 1000 in place of 100 gives
      // 350 - 100 + 1000 = 1250.
      ingest (
          s, { recording ("r1", "SD_DISK", T0), recording ("r2", "SD_DISK", T0) },
          { block ("r1", "b1", T0, T0 + MIN, 100), block ("r1", "b2", T0 + MIN, T0 + 2 * MIN, 200),
            block ("r1", "b3", T0 + 2 * MIN, std::nullopt), block ("r2", "c1", T0, std::nullopt) });
    },
    "2,4,300,0" },
  { "finish a running block",
    [] (Store &s) {
      Store::Batch b (s);
      g_assert_true (b.finish_block ("r1", "b3", T0 + 3 * MIN, 50, nullptr));
      g_assert_true (b.commit (nullptr));
    },
    "2,4,350,0" },
  { "a block sent again with another size",
    [] (Store &s) { ingest (s, {}, { block ("r1", "b1", T0, T0 + MIN, 1000) }); }, "2,4,1250,0" },
  { "a batch rolled back",
    [] (Store &s) {
      // There is no commit, so leaving the lambda destroys the batch and undoes the add. The
      // totals must go back with the rows.
      Store::Batch b (s);
      g_assert_true (b.add_block (block ("r2", "c2", T0 + MIN, T0 + 2 * MIN, 7), nullptr));
    },
    "2,4,1250,0" },
  { "a finish longer than the longest block drops it",
    [] (Store &s) {
      Store::Batch b (s);
      GError *error = nullptr;
      // The finish reports failure and yet changes something: the row of c1 is dropped, and the
      // commit below makes that last. Blocks go from 4 to 3, while the bytes stay, since c1 was
      // running and had never been added to them.
      g_assert_false (b.finish_block ("r2", "c1", T0 + 7200 * SEC, 9, &error));
      g_clear_error (&error);
      g_assert_true (b.commit (nullptr));
    },
    "2,3,1250,0" },
  { "repair and removal in the upkeep",
    [] (Store &s) {
      // c3 is added running, then repaired to 40 bytes, and b2 with its 200 bytes goes: 1250 + 40
      // - 200 = 1090. One block came and one left, so the count stays at 3.
      ingest (s, {}, { block ("r2", "c3", T0 + MIN, std::nullopt) });
      in_maintenance (s, [] (Store::Maintenance &m, GError **e) {
        return m.repair_block ("r2", "c3", T0 + 2 * MIN, 40, e) && m.remove_block ("r1", "b2", e);
      });
    },
    "2,3,1090,0" },
  { "deletion intent",
    [] (Store &s) {
      // The intent alone takes the block out of the totals, before any file is dealt with: 1090 -
      // 40 = 1050, with b1 (1000) and b3 (50) left.
      in_maintenance (s, [] (Store::Maintenance &m, GError **e) {
        indexer::AgedBlock a;
        a.block = block ("r2", "c3", T0 + MIN, T0 + 2 * MIN, 40);
        a.base_path = "20200913/12/r2";
        return m.intend_deletion (a, e);
      });
    },
    "2,2,1050,0" },
  { "a size no file can have, counted apart",
    [] (Store &s) {
      ingest (s, {},
              { block ("r1", "big", T0 + 5 * MIN, T0 + 6 * MIN, G_GINT64_CONSTANT (1) << 60) });
      // The totals cannot say what lies within the volume's bound: the
      // rows are summed instead.
      Store::Maintenance m (s);
      gint64 bytes = 0, impossible = 0;
      // The first argument is the largest size taken as possible. With 10000, b1 and b3 add up to
      // 1050 and only "big" is set apart. With 999, b1's 1000 bytes are over the bound too,
      // leaving 50 bytes and two impossible sizes.
      g_assert_true (m.complete_bytes (10000, &bytes, &impossible, nullptr));
      g_assert_cmpint (bytes, ==, 1050);
      g_assert_cmpint (impossible, ==, 1);
      g_assert_true (m.complete_bytes (999, &bytes, &impossible, nullptr));
      g_assert_cmpint (bytes, ==, 50);
      g_assert_cmpint (impossible, ==, 2);
    },
    "2,3,1050,1" },
  { "sizes at the edge of what is counted, and a block finished twice",
    [] (Store &s) {
      // This size is the last one still summed; one byte more counts as impossible, so "past"
      // joins "big" and makes two. Finishing "edge" again replaces its size, first with 1 and then
      // with 2, so the huge amount must be taken out again: 1050 + 2 = 1052.
      const gint64 largest = G_GINT64_CONSTANT (9007199254740992);
      ingest (s, {},
              { block ("r1", "edge", T0 + 6 * MIN, T0 + 7 * MIN, largest),
                block ("r1", "past", T0 + 7 * MIN, T0 + 8 * MIN, largest + 1) });
      Store::Batch b (s);
      g_assert_true (b.finish_block ("r1", "edge", T0 + 7 * MIN, 1, nullptr));
      g_assert_true (b.finish_block ("r1", "edge", T0 + 7 * MIN, 2, nullptr));
      g_assert_true (b.commit (nullptr));
    },
    "2,5,1052,2" },
  { "a block sent running, then complete, in one batch",
    [] (Store &s) {
      // Both versions of the block are in one batch, so the totals must treat the second as a
      // change of the first: one more block and 8 more bytes, 1052 + 8 = 1060.
      ingest (s, {},
              { block ("r1", "twice", T0 + 8 * MIN, std::nullopt),
                block ("r1", "twice", T0 + 8 * MIN, T0 + 9 * MIN, 8) });
    },
    "2,6,1060,2" },
  { "blocks a pass adds, counted before it commits",
    [] (Store &s) {
      in_maintenance (s, [] (Store::Maintenance &m, GError **e) {
        gint64 recordings = 0, blocks = 0, bytes = 0, impossible = 0;
        // The add goes through the pass's own batch, so the reads that follow must see a row that
        // is not committed yet: 6 + 1 = 7 blocks and 1060 + 10 = 1070 bytes. Returning false hands
        // the error to in_maintenance, which fails the test.
        if (!m.batch ().add_block (block ("r1", "pass", T0 + 9 * MIN, T0 + 10 * MIN, 10), e)
            || !m.count_rows (&recordings, &blocks, e)
            || !m.complete_bytes (100000, &bytes, &impossible, e))
          return false;
        g_assert_cmpint (blocks, ==, 7);
        g_assert_cmpint (bytes, ==, 1070);
        // and what it adds after a read, at its commit
        return m.batch ().add_block (block ("r1", "pass2", T0 + 10 * MIN, std::nullopt), e);
      });
    },
    "2,8,1070,2" },
  { "a recording removed with its blocks",
    [] (Store &s) {
      Store::Batch b (s);
      // By now the blocks left all belong to r1, so removing it empties every figure but the one
      // recording r2. The count of impossible sizes has to fall as well, from 2 to 0.
      g_assert_true (b.remove_recording ("r1", nullptr));
      g_assert_true (b.commit (nullptr));
    },
    "1,0,0,0" },
  { "every row cleared for a rebuild",
    [] (Store &s) {
      // A block is added first so that the clearing has something to take away; r2 itself goes
      // too, which brings the recordings to zero.
      ingest (s, {}, { block ("r2", "c4", T0, T0 + MIN, 5) });
      in_maintenance (s, [] (Store::Maintenance &m, GError **e) {
        return m.clear_rows_keeping_streams (e) && m.restore_streams (e);
      });
    },
    "0,0,0,0" },
};

// The totals the retention check and the row guards read are kept by
// every kind of write, and always match the tables.
void
test_totals_follow_every_write ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  for (const TotalsStep &step : TOTALS_STEPS) {
    g_test_message ("%s", step.what);
    step.change (*store);
    // The kept figures and the ones counted from the tables are each compared with the expected
    // text. Comparing them only with each other would miss a write that went wrong in both. Both
    // are read by file path, so they show what has been committed.
    check_text (sql_text (dir.db (), KEPT_TOTALS), step.expected);
    check_text (sql_text (dir.db (), COUNTED_TOTALS), step.expected);
  }
}

// A database of the previous version gets its totals from its rows, and
// totals that disagree with the tables are set right (and said) at open.
void
test_totals_counted_at_migration_and_open ()
{
  TempDir dir;
  g_mkdir_with_parents ((dir.path () + "/.recindex").c_str (), 0775);
  // Applies the first three schema steps in order, which leaves a database of version 3 without
  // going through the store.
  for (int v = 1; v <= 3; v++)
    sql_on_file (dir.db (), indexer::schema_step_sql (v));
  sql_on_file (dir.db (),
               "UPDATE schema_version SET version = 3;"
               "INSERT INTO identity VALUES ('SD_DISK', 'stamp-1');"
               "INSERT INTO recordings (id, volume_id, start_us) VALUES ('rec', 'SD_DISK', 1);"
               "INSERT INTO blocks (recording_id, id, volume_id, hour_dir, start_us, stop_us, "
               "  file_size, complete) VALUES ('rec', 'b1', 'SD_DISK', 'h', 1, 2, 100, 1), "
               "  ('rec', 'b2', 'SD_DISK', 'h', 2, NULL, 30, 0);");
  {
    auto store = open_store (dir.db (), "SD_DISK");
    // b1 is complete and gives its 100 bytes. b2 is running, so it counts as a block but its 30
    // bytes are left out.
    check_text (sql_text (dir.db (), KEPT_TOTALS), "1,2,100,0");
  }
  sql_on_file (dir.db (), "UPDATE volume_totals SET blocks = 7, complete_bytes = -5");
  // The pattern wants the wrong figures first and then those the tables hold, so the warning must
  // report both sides of the correction.
  g_test_expect_message ("recindex-indexerd", G_LOG_LEVEL_WARNING,
                         "*volume 'SD_DISK'*7 blocks, -5 bytes*hold 1, 2, 100, 0*corrected*");
  auto store = open_store (dir.db (), "SD_DISK");
  g_test_assert_expected_messages ();
  check_text (sql_text (dir.db (), KEPT_TOTALS), "1,2,100,0");
}

// Retention reads the oldest complete blocks chunk after chunk: paging
// from the last one read gives each block once, in order, also when
// several start at the same instant (the order goes on by recording, id).
void
test_oldest_blocks_paged ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  // The blocks are added in mixed order, so insertion order cannot give the right answer by luck.
  // b0 comes first by its start, four blocks tie at T0 and are ordered by recording and id, and b9
  // is left out because it is running.
  ingest (*store, { recording ("ra", "SD_DISK", T0), recording ("rb", "SD_DISK", T0) },
          { block ("rb", "b2", T0, T0 + MIN), block ("ra", "b2", T0, T0 + MIN),
            block ("ra", "b1", T0, T0 + MIN), block ("rb", "b1", T0, T0 + MIN),
            block ("ra", "b0", T0 - MIN, T0), block ("rb", "b9", T0 + MIN, std::nullopt),
            block ("ra", "b3", T0 + MIN, T0 + 2 * MIN) });
  Store::Maintenance m (*store);
  std::vector<indexer::AgedBlock> all, page;
  g_assert_true (m.oldest_complete_blocks (100, &all, nullptr));
  std::string whole, paged;
  for (const indexer::AgedBlock &a : all)
    whole += a.block.recording_id + "/" + a.block.id + " ";
  check_text (whole, "ra/b0 ra/b1 ra/b2 rb/b1 rb/b2 ra/b3 ");
  // Six blocks are read in pages of three sizes. Pages of 4 end with a short page of 2, while
  // pages of 1 and 2 divide evenly and need one last empty page to stop.
  for (guint size : { 1u, 2u, 4u }) {
    paged.clear ();
    std::vector<indexer::AgedBlock> got;
    do {
      // Points into the list gathered so far, so it is taken anew on each round: the insert below
      // may move the elements. The list does not change while the call uses the pointer.
      const indexer::Block *after = got.empty () ? nullptr : &got.back ().block;
      g_assert_true (m.oldest_complete_blocks_after (after, size, &page, nullptr));
      got.insert (got.end (), page.begin (), page.end ());
    } while (page.size () == size);
    for (const indexer::AgedBlock &a : got)
      paged += a.block.recording_id + "/" + a.block.id + " ";
    check_text (paged, whole);
  }
}

// ---------------------------------------------------------------- writes

struct BadWrite {
  const char *name;
  // Makes one call on an open batch that must be refused, and passes on its result and error.
  // Being a plain function pointer, it cannot capture, so each case builds its own data.
  bool (*write) (Store::Batch &batch, GError **error);
  int code;
};

Block
good_block ()
{
  // Acceptable as it stands, given the recording "rec" that the test stores first. Each case
  // spoils one field, so the refusal can have only that one cause.
  return block ("rec", "b9", T0 + 10 * MIN, std::nullopt);
}

const BadWrite bad_writes[] = {
  { "block-id-with-slash",
    [] (Store::Batch &b, GError **e) {
      Block x = good_block ();
      x.id = "a/b";
      return b.add_block (x, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "hour-dir-dot-dot",
    [] (Store::Batch &b, GError **e) {
      Block x = good_block ();
      x.hour_dir = "..";
      return b.add_block (x, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "block-of-unknown-recording",
    [] (Store::Batch &b, GError **e) {
      Block x = good_block ();
      x.recording_id = "nobody";
      return b.add_block (x, e);
    },
    indexer::STORE_ERROR_NOT_FOUND },
  { "block-stop-before-start",
    [] (Store::Batch &b, GError **e) {
      Block x = good_block ();
      // One microsecond before the start is the nearest value that is refused. A stop equal to the
      // start is allowed; the size test below stores such a block.
      x.stop_us = x.start_us - 1;
      return b.add_block (x, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "block-longer-than-longest",
    [] (Store::Batch &b, GError **e) {
      Block x = good_block ();
      // One microsecond over the limit. The limit itself is still accepted, which the random scan
      // test relies on when it draws blocks of exactly the longest length.
      x.stop_us = x.start_us + StoreOptions ().longest_block_us + 1;
      return b.add_block (x, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "absolute-recording-path",
    [] (Store::Batch &b, GError **e) {
      Recording r = recording ("rec2", "SD_DISK", T0);
      r.base_path = "/etc";
      return b.add_recording (r, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "recording-path-escaping",
    [] (Store::Batch &b, GError **e) {
      // The path goes down one directory and up two, so it would end outside the volume although
      // it starts with an ordinary name.
      return b.set_recording_started ("rec", T0, "20200913/../../x", e);
    },
    indexer::STORE_ERROR_INVALID },
  { "non-utf8-trigger",
    [] (Store::Batch &b, GError **e) {
      Recording r = recording ("rec2", "SD_DISK", T0);
      r.trigger_name = "bad \xff\xfe";
      return b.add_recording (r, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "oversized-source",
    [] (Store::Batch &b, GError **e) {
      Recording r = recording ("rec2", "SD_DISK", T0);
      r.source = std::string (100000, 's');
      return b.add_recording (r, e);
    },
    indexer::STORE_ERROR_INVALID },
  { "empty-recording-id",
    [] (Store::Batch &b, GError **e) { return b.add_recording (recording ("", "SD_DISK", T0), e); },
    indexer::STORE_ERROR_INVALID },
  { "recording-stop-before-start",
    [] (Store::Batch &b, GError **e) { return b.set_recording_stop ("rec", T0 - 1, e); },
    indexer::STORE_ERROR_INVALID },
  { "stop-of-unknown-recording",
    [] (Store::Batch &b, GError **e) { return b.set_recording_stop ("nobody", T0, e); },
    indexer::STORE_ERROR_NOT_FOUND },
  { "finish-unknown-block",
    [] (Store::Batch &b, GError **e) { return b.finish_block ("rec", "nope", T0, 1, e); },
    indexer::STORE_ERROR_NOT_FOUND },
  { "stream-of-unknown-recording",
    [] (Store::Batch &b, GError **e) {
      return b.add_stream (indexer::Stream{ "nobody", "video", "h264", "" }, e);
    },
    indexer::STORE_ERROR_NOT_FOUND },
  { "remove-unknown-recording",
    [] (Store::Batch &b, GError **e) { return b.remove_recording ("nobody", e); },
    indexer::STORE_ERROR_NOT_FOUND },
};

std::string
table_dump (const std::string &db)
{
  // In SQL, joining text with NULL gives NULL, so a missing stop is written as "-" and an empty
  // list of blocks as an empty text. The list of recordings has no such guard, so the dump is
  // meaningful only while at least one recording exists.
  return sql_text (db, "SELECT (SELECT group_concat (id || ':' || base_path || ':' || "
                       "trigger_name || ':' || start_us || ':' || IFNULL (stop_us, '-')) "
                       "FROM recordings) || '|' || (SELECT IFNULL (group_concat (id || ':' || "
                       "hour_dir || ':' || IFNULL (stop_us, '-')), '') FROM blocks) || '|' || "
                       "(SELECT count (*) FROM streams)");
}

void
test_bad_write_changes_nothing (gconstpointer data)
{
  const auto *c = static_cast<const BadWrite *> (data);
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  std::string before = table_dump (dir.db ());
  {
    Store::Batch batch (*store);
    GError *error = nullptr;
    // The batch is committed after the refusal and not rolled back, so a row that the refused call
    // had half written would be kept and would show in the second dump.
    g_assert_false (c->write (batch, &error));
    g_assert_error (error, INDEXER_STORE_ERROR, c->code);
    g_clear_error (&error);
    // The rest of the batch still goes through.
    g_assert_true (batch.commit (&error));
    g_assert_no_error (error);
  }
  check_text (table_dump (dir.db ()), before);
}

void
test_finish_longer_than_longest_drops_block ()
{
  TempDir dir;
  StoreOptions options;
  options.longest_block_us = 10 * MIN;
  auto store = open_store (dir.db (), "SD_DISK", options);
  ingest (*store, { recording ("rec", "SD_DISK", T0) },
          { block ("rec", "long", T0, std::nullopt) });
  Store::Batch batch (*store);
  GError *error = nullptr;
  // The block started at T0 and would last 11 minutes against a limit of 10. The false result goes
  // with a deletion inside the batch, so the commit is still needed for the row to disappear.
  g_assert_false (batch.finish_block ("rec", "long", T0 + 11 * MIN, 5, &error));
  g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_INVALID);
  g_assert_nonnull (strstr (error->message, "long"));
  g_error_free (error);
  g_assert_true (batch.commit (nullptr));
  check_text (sql_text (dir.db (), "SELECT count (*) FROM blocks"), "0");
}

void
test_batch_without_commit_rolls_back ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  {
    Store::Batch batch (*store);
    g_assert_true (batch.add_recording (recording ("rec", "SD_DISK", T0), nullptr));
  }
  indexer::Recording found;
  GError *error = nullptr;
  g_assert_false (store->recording ("rec", &found, &error));
  g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND);
  g_error_free (error);
}

// The answers come from the read connection: a batch left open (as the
// ingest holds one while it writes) neither holds them up nor shows them
// what it has not committed, and one Reader keeps one snapshot while
// others commit.
void
test_reads_beside_open_batch ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  ingest (*store, { recording ("rec", "SD_DISK", T0) }, { block ("rec", "b1", T0, T0 + MIN) });
  std::vector<Block> found;
  {
    Store::Batch batch (*store);
    g_assert_true (batch.add_block (block ("rec", "b2", T0 + MIN, T0 + 2 * MIN), nullptr));
    g_assert_true (store->blocks_by_range ("rec", T0, T0 + 10 * MIN, &found, nullptr));
    check_text (ids (found), "b1");
    g_assert_true (batch.commit (nullptr));
  }
  const char *count_sql = "SELECT count (*) FROM blocks WHERE recording_ref = "
                          "(SELECT ref FROM recordings WHERE id = ?1)";
  {
    // The reader's first read fixes what it sees: b1 and b2. b3 is then committed by the other
    // connection, and the same count run again in this reader must still give 2.
    Store::Reader snapshot (*store);
    indexer::Statement &count = snapshot.statement (count_sql);
    count.bind (1, "rec");
    g_assert_true (count.step ());
    g_assert_cmpint (count.int64 (0), ==, 2);
    ingest (*store, {}, { block ("rec", "b3", T0 + 2 * MIN, T0 + 3 * MIN) });
    indexer::Statement &again = snapshot.statement (count_sql);
    g_assert_true (&again == &count);  // prepared once, kept with the store
    // The statement object is shared between the two uses, so it must come back ready to be bound
    // and stepped from the beginning.
    again.bind (1, "rec");
    g_assert_true (again.step ());
    g_assert_cmpint (again.int64 (0), ==, 2);
    // A write through the read connection is refused, not run.
    indexer::Statement &write = snapshot.statement ("DELETE FROM blocks");
    g_assert_false (write.step ());
    g_assert_true (write.failed ());
  }
  // The reader is gone by now, so this read starts from a fresh state and sees all three. The
  // vector is reused, so the call must replace its contents and not append.
  g_assert_true (store->blocks_by_range ("rec", T0, T0 + 10 * MIN, &found, nullptr));
  check_text (ids (found), "b1,b2,b3");
}

void
test_recording_events_update_rows ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  GError *error = nullptr;
  {
    Store::Batch batch (*store);
    // The recording has to come first: starting, streams and blocks of an unknown recording are
    // refused, even inside the same batch.
    g_assert_true (batch.add_recording (recording ("rec", "SD_DISK", T0), &error));
    g_assert_true (batch.set_recording_started ("rec", T0 + SEC, "", &error));
    g_assert_true (batch.add_stream ({ "rec", "video", "h264", "\"width\"=\"1920\"" }, &error));
    g_assert_true (batch.add_stream ({ "rec", "video", "h265", "\"width\"=\"640\"" }, &error));
    g_assert_true (batch.add_stream ({ "rec", "audio", "aac", "" }, &error));
    g_assert_true (batch.add_block (block ("rec", "b1", T0 + SEC, std::nullopt), &error));
    g_assert_true (batch.finish_block ("rec", "b1", T0 + MIN, 4096, &error));
    g_assert_true (batch.set_recording_stop ("rec", T0 + MIN, &error));
    g_assert_true (batch.commit (&error));
    g_assert_no_error (error);
  }
  indexer::Recording r;
  g_assert_true (store->recording ("rec", &r, &error));
  g_assert_cmpint (r.start_us, ==, T0 + SEC);
  check_text (r.base_path, "20200913/12/rec");  // "" keeps the path
  g_assert_true (r.stop_us.has_value ());
  g_assert_cmpint (*r.stop_us, ==, T0 + MIN);
  std::vector<indexer::Stream> streams;
  g_assert_true (store->streams ("rec", &streams, &error));
  // Three streams were sent but two are kept, because a recording has one row for each kind. They
  // come back sorted by kind, audio before video, so index 1 is the video one.
  g_assert_cmpuint (streams.size (), ==, 2);
  check_text (streams[1].kind, "video");
  check_text (streams[1].encoding, "h265");  // sent again: replaced
  auto blocks = by_range (*store, "rec", T0, T0 + MIN);
  g_assert_cmpuint (blocks.size (), ==, 1);
  g_assert_true (blocks[0].complete);
  g_assert_cmpint (blocks[0].file_size, ==, 4096);
  check_text (blocks[0].path (), "20200913_12/b1");
}

void
test_remove_recording_removes_rows ()
{
  TempDir dir;
  auto store = open_store (dir.db (), "SD_DISK");
  ingest (*store, { recording ("rec", "SD_DISK", T0), recording ("other", "SD_DISK", T0) },
          { block ("rec", "b1", T0, T0 + MIN), block ("other", "b2", T0, T0 + MIN) });
  {
    Store::Batch batch (*store);
    // Added and removed within one batch, so the removal has to take along rows that are not yet
    // committed as well as the stored block b1.
    g_assert_true (batch.add_stream ({ "rec", "video", "h264", "" }, nullptr));
    g_assert_true (batch.remove_recording ("rec", nullptr));
    g_assert_true (batch.commit (nullptr));
  }
  check_text (sql_text (dir.db (), "SELECT group_concat (id) FROM blocks"), "b2");
  check_text (sql_text (dir.db (), "SELECT count (*) FROM streams"), "0");
  check_text (sql_text (dir.db (), "SELECT group_concat (id) FROM recordings"), "other");
}

// ---------------------------------------------------------------- by range

// rec: b1 [0,1) b2 [1,2) gap b3 [3,4) b4 running from 5 (minutes from T0).
std::unique_ptr<Store>
range_fixture (const TempDir &dir)
{
  auto store = open_store (dir.db (), "SD_DISK");
  // x1 of the other recording covers the first ten minutes, so it would turn up in most cases
  // below if the query did not keep to the recording asked for.
  ingest (*store, { recording ("rec", "SD_DISK", T0), recording ("other", "SD_DISK", T0) },
          { block ("rec", "b1", T0, T0 + MIN), block ("rec", "b2", T0 + MIN, T0 + 2 * MIN),
            block ("rec", "b3", T0 + 3 * MIN, T0 + 4 * MIN),
            block ("rec", "b4", T0 + 5 * MIN, std::nullopt),
            block ("other", "x1", T0, T0 + 10 * MIN) });
  return store;
}

struct RangeCase {
  const char *name;
  // Tenths allow times inside a minute while the table stays in whole numbers: 15 means one and a
  // half minutes, or T0 + 90 s.
  gint64 from_min10;  // tenths of minutes from T0
  gint64 to_min10;
  const char *expected;
};

// Ranges and blocks include their start and exclude their stop. A block is found when it starts
// before the end of the range and stops after its beginning, so [2, 3) touches b2 and b3 and finds
// neither. An empty range is taken as the instant at its start: at 1.0 that is b2, since b1 has
// just stopped.
const RangeCase range_cases[] = {
  { "whole", 0, 100, "b1,b2,b3,b4" },
  { "inside-one", 2, 5, "b1" },
  { "stop-is-exclusive", 10, 15, "b2" },
  { "start-is-inclusive", 0, 1, "b1" },
  { "inside-gap", 22, 28, "" },
  { "touching-gap-ends", 20, 30, "" },
  { "running-overlaps-later", 600, 900, "b4" },
  { "running-not-before-start", 41, 50, "" },
  { "empty-range-is-instant", 15, 15, "b2" },
  { "instant-at-stop-is-next", 10, 10, "b2" },
};

void
test_blocks_by_range (gconstpointer data)
{
  const auto *c = static_cast<const RangeCase *> (data);
  TempDir dir;
  auto store = range_fixture (dir);
  auto blocks =
      by_range (*store, "rec", T0 + c->from_min10 * MIN / 10, T0 + c->to_min10 * MIN / 10);
  check_text (ids (blocks), c->expected);
}

void
test_by_range_unknown_recording_not_found ()
{
  TempDir dir;
  auto store = range_fixture (dir);
  std::vector<Block> out;
  GError *error = nullptr;
  g_assert_false (store->blocks_by_range ("nobody", T0, T0 + MIN, &out, &error));
  g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND);
  g_assert_nonnull (strstr (error->message, "'nobody'"));
  g_error_free (error);
}

// The bounded scan must find exactly what a full scan finds: blocks of
// every length up to the longest, and running blocks far older than the
// window.
void
test_bounded_scan_matches_full_scan ()
{
  TempDir dir;
  StoreOptions options;
  options.longest_block_us = 30 * MIN;
  auto store = open_store (dir.db (), "SD_DISK", options);
  // The fixed seed makes each run draw the same blocks and ranges, so a failure can be repeated.
  GRand *rand = g_rand_new_with_seed (12);
  std::vector<Block> blocks;
  gint64 t = T0;
  for (int i = 0; i < 300; i++) {
    // The upper end of g_rand_int_range is exclusive, so the + 1 lets a block last exactly the 30
    // minutes allowed. A length of 0 can be drawn too.
    gint64 length = g_rand_int_range (rand, 0, 30 * 60 + 1) * SEC;
    std::optional<gint64> stop = t + length;
    // True for i = 5, 102, 199 and 296. These blocks have no stop, so a scan that looks back only
    // as far as the longest block would miss them unless running blocks are treated separately.
    if (i % 97 == 5)
      stop = std::nullopt;  // a few running blocks, long before most windows
    blocks.push_back (block ("rec", "b" + std::to_string (i), t, stop));
    // Overlapping blocks too: the next one may start before this one ends.
    t += g_rand_int_range (rand, 0, 20 * 60) * SEC;
  }
  ingest (*store, { recording ("rec", "SD_DISK", T0) }, blocks);
  for (int q = 0; q < 200; q++) {
    // Starts range from one hour before the first block up to about the start of the last, so some
    // windows lie partly or wholly before any data.
    gint64 from = T0 + g_rand_int_range (rand, -3600, static_cast<gint32> ((t - T0) / SEC)) * SEC;
    gint64 to = from + g_rand_int_range (rand, 0, 4 * 3600) * SEC;
    // Follows the rule for empty ranges: a window without length is searched as one microsecond.
    gint64 end = to > from ? to : from + 1;
    std::vector<std::string> expected;
    for (const Block &b : blocks)
      if (b.start_us < end && (!b.stop_us.has_value () || *b.stop_us > from))
        expected.push_back (b.id);
    std::vector<std::string> found;
    for (const Block &b : by_range (*store, "rec", from, to))
      found.push_back (b.id);
    // Sorted on both sides, so this test compares which blocks are found and says nothing about
    // their order.
    std::sort (expected.begin (), expected.end ());
    std::sort (found.begin (), found.end ());
    g_assert_true (found == expected);
  }
  g_rand_free (rand);
}

// ---------------------------------------------------------------- groups

// Group "grp": m1 [0,10) min with blocks 0-5, 5-10; m2 from 7 running,
// blocks 7-9, then 12 running. Minutes from T0.
std::unique_ptr<Store>
group_fixture (const TempDir &dir, bool m2_running)
{
  auto store = open_store (dir.db (), "SD_DISK");
  Recording m1 = recording ("m1", "SD_DISK", T0, "grp");
  m1.stop_us = T0 + 10 * MIN;
  Recording m2 = recording ("m2", "SD_DISK", T0 + 7 * MIN, "grp");
  // m2 and its block d either both stop at minute 20 or both keep running, so the recording and
  // its last block agree in the two variants. Block c lies wholly inside b, and minutes 10 to 12
  // have no block at all.
  if (!m2_running)
    m2.stop_us = T0 + 20 * MIN;
  ingest (*store, { m1, m2, recording ("solo", "SD_DISK", T0) },
          { block ("m1", "a", T0, T0 + 5 * MIN, 500),
            block ("m1", "b", T0 + 5 * MIN, T0 + 10 * MIN),
            block ("m2", "c", T0 + 7 * MIN, T0 + 9 * MIN),
            block ("m2", "d", T0 + 12 * MIN,
                   m2_running ? std::nullopt : std::optional<gint64> (T0 + 20 * MIN)),
            block ("solo", "s", T0, T0 + MIN) });
  return store;
}

std::string
group_ids (const std::vector<GroupBlock> &blocks)
{
  std::string out;
  for (const GroupBlock &g : blocks)
    out += (out.empty () ? "" : ",") + g.block.recording_id + "/" + g.block.id;
  return out;
}

struct AfterCase {
  const char *name;
  gint64 from_min;
  guint count;
  const char *expected;
};

// A block is passed over once it has stopped at or before the time asked: at minute 5, a is gone
// and b is first. At minute 11, between b and d, the next block to start is given. d has no stop,
// so it is still found at minute 500. The count cuts the list after it has been put in order of
// start.
const AfterCase after_cases[] = {
  { "from-start", 0, 20, "m1/a,m1/b,m2/c,m2/d" },         { "count-bounds", 0, 2, "m1/a,m1/b" },
  { "stopped-before-excluded", 5, 20, "m1/b,m2/c,m2/d" }, { "in-gap-starts-next", 11, 20, "m2/d" },
  { "running-after-everything", 500, 20, "m2/d" },        { "zero-count", 0, 0, "" },
};

void
test_group_blocks_after (gconstpointer data)
{
  const auto *c = static_cast<const AfterCase *> (data);
  TempDir dir;
  auto store = group_fixture (dir, true);
  std::vector<GroupBlock> out;
  GError *error = nullptr;
  g_assert_true (store->group_blocks_after ("grp", T0 + c->from_min * MIN, c->count, &out, &error));
  g_assert_no_error (error);
  check_text (group_ids (out), c->expected);
  for (const GroupBlock &g : out)
    check_text (g.recording_base_path, ("20200913/12/" + g.block.recording_id));
}

void
test_group_summary ()
{
  for (bool running : { true, false }) {
    TempDir dir;
    auto store = group_fixture (dir, running);
    GroupSummary g;
    GError *error = nullptr;
    g_assert_true (store->group_summary ("grp", &g, &error));
    g_assert_no_error (error);
    check_text (g.first_member.id, "m1");
    g_assert_cmpint (g.start_us, ==, T0);
    // One running member leaves the whole group without a stop. When both have stopped, the stop
    // is the later one, 20 minutes, and not the 10 minutes of the first member.
    g_assert_cmpint (g.stop_us.has_value (), ==, !running);
    if (!running)
      g_assert_cmpint (*g.stop_us, ==, T0 + 20 * MIN);
    g_assert_false (store->group_summary ("solo", &g, &error));  // not a group
    g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND);
    g_clear_error (&error);
  }
}

// Time line of the fixture (stopped m2): a 0-5, b 5-10, c 7-9, d 12-20
// (minutes) gives relative 0..5 | 5..10 | 10..12 | 12..20.
void
test_relative_time_line ()
{
  TempDir dir;
  auto store = group_fixture (dir, false);
  GError *error = nullptr;
  // Later than every block. None is running in this variant, so the value has no effect on the
  // results.
  gint64 now = T0 + 60 * MIN;
  // UTC -> relative counts the durations of the blocks before the time;
  // overlapping members (c inside b) each count.
  struct {
    // At minute 8, a gives 5 minutes, b gives 3 and c gives 1, in all 9. At minute 11 the three
    // are complete: 5 + 5 + 2 = 12. Minute 13 adds one minute of d, and at minute 30 all 8 minutes
    // of d are in, giving 20.
    gint64 utc_sec, relative_sec;
  } forward[] = {
    { 0, 0 },
    { 90, 90 },
    { 8 * 60, 8 * 60 + 60 },
    { 11 * 60, 12 * 60 },
    { 13 * 60, 13 * 60 },
    { 30 * 60, 20 * 60 },
  };
  for (auto c : forward) {
    // Starts at -1 so that a call which leaves the output untouched cannot pass the case that
    // expects 0.
    gint64 rel = -1;
    g_assert_true (store->group_relative_from_utc ("grp", T0 + c.utc_sec * SEC, now, &rel, &error));
    g_assert_no_error (error);
    g_assert_cmpint (rel, ==, c.relative_sec * SEC);
  }
  // Relative -> UTC walks the blocks in start order; past the end: the end.
  struct {
    // At 10:30 relative, a and b have used up 10 minutes and c is 30 seconds in, which is 7:30 on
    // the clock. At 12:00 c is used up too, so the answer is the start of d and not the end of c.
    // Overlap keeps the two directions from being exact inverses: 7:30 on the clock gives 8:00
    // relative.
    gint64 relative_sec, utc_sec;
  } backward[] = {
    { 0, 0 },
    { 90, 90 },
    { 5 * 60, 5 * 60 },
    { 10 * 60 + 30, 7 * 60 + 30 },
    { 12 * 60, 12 * 60 },
    { 19 * 60, 19 * 60 },
    { 25 * 60, 20 * 60 },
  };
  for (auto c : backward) {
    gint64 utc = -1;
    g_assert_true (store->group_utc_from_relative ("grp", c.relative_sec * SEC, now, &utc, &error));
    g_assert_no_error (error);
    g_assert_cmpint (utc, ==, T0 + c.utc_sec * SEC);
  }
}

void
test_running_block_counts_up_to_now ()
{
  TempDir dir;
  auto store = group_fixture (dir, true);
  GError *error = nullptr;
  gint64 rel = -1;
  // d runs from 12 min; at now = 15 min it has lasted 3 min.
  g_assert_true (
      store->group_relative_from_utc ("grp", T0 + 60 * MIN, T0 + 15 * MIN, &rel, &error));
  // The time asked lies 45 minutes after now, but d counts only as far as now: 5 + 5 + 2 + 3 = 15
  // minutes.
  g_assert_cmpint (rel, ==, 15 * MIN);
  gint64 utc = -1;
  g_assert_true (store->group_utc_from_relative ("grp", 100 * MIN, T0 + 15 * MIN, &utc, &error));
  // 100 minutes is past the end of the time line, and with a running block that end is now.
  g_assert_cmpint (utc, ==, T0 + 15 * MIN);
  g_assert_false (store->group_utc_from_relative ("nogroup", 0, T0, &utc, &error));
  g_assert_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_NOT_FOUND);
  g_error_free (error);
}

// ---------------------------------------------------------------- sizes

void
test_estimated_size_prorated ()
{
  TempDir dir;
  StoreOptions options;
  // Stands in for measuring files. The checks inside make the test fail if it is asked about any
  // block other than the running one, and its 9000 must be used in place of the size of 1 stored
  // in the row.
  options.running_block_size = [] (const Recording &r, const Block &b) -> std::optional<gint64> {
    check_text (r.id, "rec");
    check_text (b.id, "run");
    return 9000;
  };
  auto store = open_store (dir.db (), "SD_DISK", options);
  ingest (*store, { recording ("rec", "SD_DISK", T0) },
          { block ("rec", "a", T0, T0 + MIN, 6000),
            block ("rec", "b", T0 + MIN, T0 + 2 * MIN, 1200),
            block ("rec", "zero", T0 + 3 * MIN, T0 + 3 * MIN, 77),
            block ("rec", "run", T0 + 4 * MIN, std::nullopt, 1) });
  gint64 now = T0 + 7 * MIN;  // "run" has lasted 3 minutes: 3000 bytes a minute
  struct {
    // A block counts by the share of its duration inside the range. From 30 to 90 s that is half
    // of a (3000) and half of b (600). The block at 180 s has no duration to divide by, so it
    // counts with all its 77 bytes.
    gint64 from_sec, to_sec, size;
  } cases[] = {
    { 0, 60, 6000 },         // all of a
    { 30, 60, 3000 },        // half of a
    { 30, 90, 3000 + 600 },  // half of a, half of b
    { 0, 1, 100 },           // a sixtieth of a
    { 170, 190, 77 },        // a block without duration counts whole
    { 240, 300, 3000 },      // a minute of the running block
    { 0, 10000, 6000 + 1200 + 77 + 9000 },
    { 120, 170, 0 },  // the gap
  };
  for (auto c : cases) {
    gint64 size = -1;
    GError *error = nullptr;
    g_assert_true (store->estimated_size ("rec", T0 + c.from_sec * SEC, T0 + c.to_sec * SEC, now,
                                          &size, &error));
    g_assert_no_error (error);
    g_assert_cmpint (size, ==, c.size);
  }
}

void
test_block_files_size ()
{
  TempDir dir;
  // The directory is made of the volume, the recording's base path and the block's hour directory,
  // and the file names in it begin with the block id.
  std::string block_dir = dir.path () + "/20200913/12/rec/20200913_12";
  g_mkdir_with_parents (block_dir.c_str (), 0775);
  Block b = block ("rec", "b1", T0, std::nullopt);
  // With no file there the answer is no value at all, not a size of 0. Each file that appears
  // afterwards is added: 5 bytes, then 5 + 3 = 8.
  g_assert_false (indexer::block_files_size (dir.path (), "20200913/12/rec", b).has_value ());
  g_assert_true (g_file_set_contents ((block_dir + "/b1.mkv").c_str (), "12345", 5, nullptr));
  g_assert_cmpint (*indexer::block_files_size (dir.path (), "20200913/12/rec", b), ==, 5);
  g_assert_true (g_file_set_contents ((block_dir + "/b1.xml").c_str (), "123", 3, nullptr));
  g_assert_cmpint (*indexer::block_files_size (dir.path (), "20200913/12/rec", b), ==, 8);
  // Nothing outside the volume is measured.
  g_assert_false (indexer::block_files_size (dir.path (), "../x", b).has_value ());
  b.id = "..";
  g_assert_false (indexer::block_files_size (dir.path (), "20200913/12/rec", b).has_value ());
}

// Gives 0 for a file that does not exist, so a log that was deleted and one that was cut to
// nothing look the same to the caller.
guint64
size_of_file (const std::string &path)
{
  struct stat st;
  return g_stat (path.c_str (), &st) == 0 ? static_cast<guint64> (st.st_size) : 0;
}

// On a small card the write-ahead log stays within its share of the card
// while batches come one after another (a checkpoint every 4000 pages let
// it sit at 16 MB), and a quiet moment cuts it to nothing. The database
// and its log count as room the index takes.
void
test_log_bounded_by_card_share ()
{
  TempDir dir;
  StoreOptions options;
  options.card_bytes = G_GUINT64_CONSTANT (96) << 20;
  const guint64 bound = indexer::log_limit_bytes (options.card_bytes);
  // Dividing before multiplying rounds down, so the limit is compared with a slightly smaller
  // figure than the exact percentage.
  g_assert_cmpuint (bound, <=, options.card_bytes / 100 * indexer::LOG_SHARE_PERCENT);
  auto store = open_store (dir.db (), "SD_DISK", options);
  ingest (*store, { recording ("rec", "SD_DISK", T0) }, {});
  const std::string log = dir.db () + "-wal";
  // The batch that reaches the checkpoint point may carry the log past it
  // by its own pages.
  constexpr guint64 ONE_BATCH = 256 * 1024;
  guint64 largest = 0;
  // Each round is a batch of its own with a single block, and the log is measured after it, so the
  // largest value seen includes the moments just before a checkpoint.
  for (int i = 0; i < 3000; i++) {
    ingest (*store, {},
            { block ("rec", "b" + std::to_string (i), T0 + i * SEC, T0 + (i + 1) * SEC, 1000) });
    largest = std::max (largest, size_of_file (log));
  }
  g_test_message ("largest log %" G_GUINT64_FORMAT " bytes, bound %" G_GUINT64_FORMAT, largest,
                  bound);
  // Shows that the log really grew during the loop. If it had stayed tiny, the check against the
  // bound would prove nothing.
  g_assert_cmpuint (largest, >, ONE_BATCH);
  g_assert_cmpuint (largest, <=, bound + ONE_BATCH);
  // A figure that left the log out would equal the main file alone and fall short here.
  g_assert_cmpuint (indexer::database_bytes (dir.db ()), >=,
                    size_of_file (dir.db ()) + largest / 2);

  GError *error = nullptr;
  g_assert_true (store->truncate_log (&error));
  g_assert_no_error (error);
  g_assert_cmpuint (size_of_file (log), ==, 0);
  // What was in the log is in the database.
  ingest (*store, {}, { block ("rec", "after", T0 + 4000 * SEC, T0 + 4001 * SEC, 1000) });
  g_assert_true (store->truncate_log (&error));
  // Closed explicitly, because in a plain assignment the new store would be opened before the old
  // one was destroyed, and two would be open on one file.
  store.reset ();
  store = open_store (dir.db (), "SD_DISK", options);
  std::vector<Block> blocks;
  g_assert_true (store->blocks_by_range ("rec", T0, T0 + 5000 * SEC, &blocks, &error));
  // The 3000 blocks of the loop and "after", which starts at second 4000 and so lies inside the
  // 5000 seconds asked for.
  g_assert_cmpuint (blocks.size (), ==, 3001);
}

}  // namespace

int
main (int argc, char **argv)
{
  // Has to run before any test is added. It also makes warnings fatal, which is why the tests that
  // provoke one announce it first.
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/store/open/creates-current-schema-in-wal",
                   test_open_creates_current_schema_in_wal);
  g_test_add_func ("/store/open/again-keeps-committed-rows", test_open_again_keeps_committed_rows);
  g_test_add_func ("/store/open/migrates-previous-version", test_open_migrates_previous_version);
  g_test_add_func ("/store/open/refuses-newer-schema", test_open_refuses_newer_schema);
  g_test_add_data_func ("/store/open/not-a-database-moved-aside",
                        reinterpret_cast<gconstpointer> (damage_not_a_database),
                        test_open_moves_damaged_database_aside);
  g_test_add_data_func ("/store/open/damaged-pages-moved-aside",
                        reinterpret_cast<gconstpointer> (damage_pages),
                        test_open_moves_damaged_database_aside);
  g_test_add_data_func ("/store/open/damage-only-a-check-finds-moves-aside",
                        reinterpret_cast<gconstpointer> (damage_only_check_finds),
                        test_open_moves_damaged_database_aside);
  // The loop variable must stay a reference: its address is kept as the test's data until
  // g_test_run, so it has to point into the static table and not at a copy. The path may be a
  // temporary, since GLib copies it.
  for (const IdentityCase &c : identity_cases)
    g_test_add_data_func ((std::string ("/store/identity/") + c.name).c_str (), &c,
                          test_identity_is_the_stamp);
  g_test_add_func ("/store/open/read-only-writes-nothing", test_read_only_open_writes_nothing);
  for (const BadWrite &c : bad_writes)
    g_test_add_data_func ((std::string ("/store/write/refused/") + c.name).c_str (), &c,
                          test_bad_write_changes_nothing);
  g_test_add_func ("/store/write/finish-longer-than-longest-drops-block",
                   test_finish_longer_than_longest_drops_block);
  g_test_add_func ("/store/write/batch-without-commit-rolls-back",
                   test_batch_without_commit_rolls_back);
  g_test_add_func ("/store/read/beside-open-batch-one-snapshot", test_reads_beside_open_batch);
  g_test_add_func ("/store/totals/follow-every-write", test_totals_follow_every_write);
  g_test_add_func ("/store/upkeep/oldest-blocks-paged", test_oldest_blocks_paged);
  g_test_add_func ("/store/totals/counted-at-migration-and-open",
                   test_totals_counted_at_migration_and_open);
  g_test_add_func ("/store/write/recording-events-update-rows", test_recording_events_update_rows);
  g_test_add_func ("/store/write/remove-recording-removes-rows",
                   test_remove_recording_removes_rows);
  for (const RangeCase &c : range_cases)
    g_test_add_data_func ((std::string ("/store/by-range/") + c.name).c_str (), &c,
                          test_blocks_by_range);
  g_test_add_func ("/store/by-range/unknown-recording-not-found",
                   test_by_range_unknown_recording_not_found);
  g_test_add_func ("/store/by-range/bounded-scan-matches-full-scan",
                   test_bounded_scan_matches_full_scan);
  for (const AfterCase &c : after_cases)
    g_test_add_data_func ((std::string ("/store/group-after/") + c.name).c_str (), &c,
                          test_group_blocks_after);
  g_test_add_func ("/store/group/summary-first-start-last-stop", test_group_summary);
  g_test_add_func ("/store/group/relative-time-line", test_relative_time_line);
  g_test_add_func ("/store/group/running-block-counts-up-to-now",
                   test_running_block_counts_up_to_now);
  g_test_add_func ("/store/size/prorated-by-share-inside", test_estimated_size_prorated);
  g_test_add_func ("/store/size/block-files-on-volume", test_block_files_size);
  g_test_add_func ("/store/log/bounded-by-card-share", test_log_bounded_by_card_share);
  return g_test_run ();
}
