// SPDX-License-Identifier: LGPL-2.1-or-later
// What the soak checks beyond `recindex-volume verify`: the index against
// the card, and the producer's log against the index.
//   reliability-soak-check --mount DIR --db FILE --producer-log FILE
//       [--deaths FILE] [--grace-s N] [--strict]
// Prints one line of key=value figures:
//   rows, files            block rows and blocks on the card
//   rows_without_files     rows (not being deleted) whose metafile and media are gone
//   files_without_rows     blocks on the card the index lacks
//   recordings_without_dir recording rows without their directory
//                          (these three must be 0 only with --strict, for an
//                          index just reconciled: a producer killed between
//                          its metafile and its event, or a block begun on a
//                          pulled card, leaves one until the next reconcile)
//   repaired_finished      rows marked repaired whose block the producer finished
//   duplicate_ids          block ids the producer got twice within one recording
//   open_gone              recordings without a stop whose producer died more
//                          than --grace-s ago (and the service has been up as long)
// --deaths names a file of lines "dead <pid> <unix s>" and "service <unix s>"
// (each start of the service). Exit 0 when every count that must be 0 is;
// 1 otherwise; 2 when the index or the card could not be read.
#include <glib.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "program_main.h"
#include "volume_inventory.h"

using indexer::InventorySink;
using indexer::ScannedBlock;
using indexer::ScannedRecording;
using indexer::volume_inventory;
using indexer::WalkProblem;

namespace {

struct Options {
  gchar *mount = nullptr;
  gchar *db = nullptr;
  gchar *producer_log = nullptr;
  gchar *deaths = nullptr;
  gint grace_s = 60;
  gboolean strict = FALSE;
};

using Key = std::pair<std::string, std::string>;  // (recording, block)

struct Card : InventorySink {
  std::set<Key> blocks;
  std::set<std::string> recordings;
  void recording (ScannedRecording &r) override
  {
    recordings.insert (r.name);
    for (const ScannedBlock &b : r.blocks)
      if (b.has_metafile || b.has_media)
        blocks.insert ({ r.name, b.stem });
  }
  void problem (const WalkProblem &) override {}
  bool wants_media_status () const override { return false; }
};

struct Index {
  std::map<Key, bool> blocks;  // -> repaired
  std::set<Key> pending;
  std::map<std::string, bool> recordings;  // -> has a stop
};

bool
read_index (const char *path, Index &out)
{
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2 (path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    g_printerr ("reliability-soak-check: cannot open '%s': %s\n", path, sqlite3_errmsg (db));
    sqlite3_close (db);
    return false;
  }
  sqlite3_busy_timeout (db, 5000);
  bool ok = sqlite3_exec (db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  struct Query {
    const char *sql;
    int kind;
  } queries[] = {
    { "SELECT r.id, b.id, b.repaired FROM blocks b JOIN recordings r ON r.ref = b.recording_ref",
      0 },
    { "SELECT recording_id, block_id, 0 FROM pending_deletions", 1 },
    { "SELECT id, '', stop_us IS NOT NULL FROM recordings", 2 },
  };
  for (const Query &q : queries) {
    sqlite3_stmt *s = nullptr;
    ok = ok && sqlite3_prepare_v2 (db, q.sql, -1, &s, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step (s)) == SQLITE_ROW) {
      std::string a = reinterpret_cast<const char *> (sqlite3_column_text (s, 0));
      std::string b = reinterpret_cast<const char *> (sqlite3_column_text (s, 1));
      bool flag = sqlite3_column_int (s, 2) != 0;
      if (q.kind == 0)
        out.blocks[{ a, b }] = flag;
      else if (q.kind == 1)
        out.pending.insert ({ a, b });
      else
        out.recordings[a] = flag;
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok)
      g_printerr ("reliability-soak-check: '%s' failed: %s\n", q.sql, sqlite3_errmsg (db));
    sqlite3_finalize (s);
  }
  sqlite3_close (db);
  return ok;
}

std::vector<std::vector<std::string>>
lines_of (const char *path)
{
  std::vector<std::vector<std::string>> out;
  gchar *text = nullptr;
  if (path == nullptr || !g_file_get_contents (path, &text, nullptr, nullptr))
    return out;
  gchar **lines = g_strsplit (text, "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    gchar **words = g_strsplit (*l, " ", -1);
    std::vector<std::string> line;
    for (gchar **w = words; *w != nullptr; w++)
      if (**w != '\0')
        line.emplace_back (*w);
    if (!line.empty ())
      out.push_back (line);
    g_strfreev (words);
  }
  g_strfreev (lines);
  g_free (text);
  return out;
}

struct Producer {
  std::set<Key> finished;
  guint duplicate_ids = 0;
  std::map<std::string, std::string> pid_of;  // recording -> producer pid
};

Producer
read_producer (const char *path)
{
  Producer p;
  std::set<Key> made;
  for (const auto &line : lines_of (path)) {
    if (line.size () == 3 && line[0] == "block" && !made.insert ({ line[1], line[2] }).second) {
      g_printerr ("reliability-soak-check: recording '%s' got block id '%s' twice\n",
                  line[1].c_str (), line[2].c_str ());
      p.duplicate_ids++;
    } else if (line.size () == 3 && line[0] == "finished") {
      p.finished.insert ({ line[1], line[2] });
    } else if (line.size () == 3 && line[0] == "start") {
      p.pid_of[line[1]] = line[2];
    }
  }
  return p;
}

bool
parse (int argc, char **argv, Options &o)
{
  GOptionEntry entries[] = {
    { "mount", 0, 0, G_OPTION_ARG_FILENAME, &o.mount, "The card", "DIR" },
    { "db", 0, 0, G_OPTION_ARG_FILENAME, &o.db, "Its index", "FILE" },
    { "producer-log", 0, 0, G_OPTION_ARG_FILENAME, &o.producer_log, "The producer's log", "FILE" },
    { "deaths", 0, 0, G_OPTION_ARG_FILENAME, &o.deaths, "Producer deaths, service starts", "FILE" },
    { "grace-s", 0, 0, G_OPTION_ARG_INT, &o.grace_s,
      "How long a dead producer's recording may "
      "stay open",
      "S" },
    { "strict", 0, 0, G_OPTION_ARG_NONE, &o.strict, "Every file must have its row", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  if (!program_options_parse (&argc, &argv, "reliability-soak-check",
                              "- the index against the card", entries))
    return false;
  if (o.mount == nullptr || o.db == nullptr) {
    g_printerr ("reliability-soak-check: --mount and --db are needed\n");
    return false;
  }
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  Options o;
  if (!parse (argc, argv, o))
    return 2;
  Index index;
  if (!read_index (o.db, index))
    return 2;
  Card card;
  GError *error = nullptr;
  if (!volume_inventory (o.mount, card, &error)) {
    g_printerr ("reliability-soak-check: %s\n", error->message);
    g_error_free (error);
    return 2;
  }
  Producer producer = read_producer (o.producer_log);

  guint rows_without_files = 0, files_without_rows = 0, repaired_finished = 0;
  for (const auto &[key, repaired] : index.blocks) {
    if (card.blocks.count (key) == 0 && index.pending.count (key) == 0) {
      if (o.strict)
        g_printerr ("row without files: block '%s' of recording '%s'\n", key.second.c_str (),
                    key.first.c_str ());
      rows_without_files++;
    }
    if (repaired && producer.finished.count (key) != 0) {
      g_printerr ("marked repaired although its producer finished it: block '%s' of "
                  "recording '%s'\n",
                  key.second.c_str (), key.first.c_str ());
      repaired_finished++;
    }
  }
  for (const Key &key : card.blocks) {
    if (index.blocks.count (key) == 0 && index.pending.count (key) == 0) {
      if (o.strict)
        g_printerr ("files without a row: block '%s' of recording '%s'\n", key.second.c_str (),
                    key.first.c_str ());
      files_without_rows++;
    }
  }
  guint recordings_without_dir = 0;
  for (const auto &[id, stopped] : index.recordings)
    if (card.recordings.count (id) == 0) {
      if (o.strict)
        g_printerr ("recording row without its directory: '%s'\n", id.c_str ());
      recordings_without_dir++;
    }

  // Which producers are gone, since when; the service's last start.
  std::map<std::string, gint64> dead_since;
  gint64 service_since = 0;
  for (const auto &line : lines_of (o.deaths)) {
    if (line.size () == 3 && line[0] == "dead")
      dead_since[line[1]] = g_ascii_strtoll (line[2].c_str (), nullptr, 10);
    else if (line.size () == 2 && line[0] == "service")
      service_since = g_ascii_strtoll (line[1].c_str (), nullptr, 10);
  }
  const gint64 now = g_get_real_time () / G_USEC_PER_SEC;
  guint open_gone = 0;
  for (const auto &[id, stopped] : index.recordings) {
    auto pid = producer.pid_of.find (id);
    if (stopped || pid == producer.pid_of.end ())
      continue;
    auto dead = dead_since.find (pid->second);
    if (dead == dead_since.end ())
      continue;
    const gint64 gone_for = now - std::max (dead->second, service_since);
    if (gone_for > o.grace_s) {
      g_printerr ("recording '%s' has no stop %" G_GINT64_FORMAT " s after its producer %s "
                  "died\n",
                  id.c_str (), gone_for, pid->second.c_str ());
      open_gone++;
    }
  }

  g_print ("rows=%zu files=%zu rows_without_files=%u files_without_rows=%u "
           "recordings_without_dir=%u repaired_finished=%u duplicate_ids=%u open_gone=%u\n",
           index.blocks.size (), card.blocks.size (), rows_without_files, files_without_rows,
           recordings_without_dir, repaired_finished, producer.duplicate_ids, open_gone);
  // Rows without files and files without rows are what a pulled card or a
  // kill leaves until the next reconcile: only an index just reconciled
  // (--strict) must have none.
  const bool mismatched =
      rows_without_files != 0 || files_without_rows != 0 || recordings_without_dir != 0;
  const bool bad = (o.strict && mismatched) || repaired_finished != 0 || producer.duplicate_ids != 0
                   || open_gone != 0;
  return bad ? 1 : 0;
}
