// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a volume's index: a usable, current database that belongs to
// this volume, or none at all.
#include <errno.h>
#include <glib/gstdio.h>

#include "store/database.h"
#include "store/identity.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/statement.h"
#include "store/volume_totals.h"
#include "store/store.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

struct GDateTimeDeleter {
  void operator() (GDateTime *t) const { g_date_time_unref (t); }
};

bool
file_exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
}

// "<db>.<tag>-<UTC time>", with a counter when that name is taken.
std::string
aside_name (const std::string &db_path, const char *tag)
{
  std::unique_ptr<GDateTime, GDateTimeDeleter> now (g_date_time_new_now_utc ());
  GCharPtr stamp (g_date_time_format (now.get (), "%Y%m%dT%H%M%SZ"));
  std::string base = db_path + "." + tag + "-" + stamp.get ();
  std::string name = base;
  for (int n = 1; file_exists (name); n++)
    name = base + "-" + std::to_string (n);
  return name;
}

// Keeps the old database (and its WAL files, which belong to it) for a
// post-mortem instead of deleting what may be the only copy.
bool
move_aside (const std::string &db_path, const char *tag, std::string *moved_to, GError **error)
{
  std::string target = aside_name (db_path, tag);
  if (g_rename (db_path.c_str (), target.c_str ()) != 0) {
    int err = errno;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not move index database '%s' aside to '%s' - %s", db_path.c_str (),
                 target.c_str (), g_strerror (err));
    return false;
  }
  for (const char *suffix : { "-wal", "-shm" }) {
    std::string from = db_path + suffix;
    if (file_exists (from))
      g_rename (from.c_str (), (target + suffix).c_str ());
  }
  *moved_to = target;
  return true;
}

bool
make_parent_directory (const std::string &db_path, GError **error)
{
  GCharPtr dir (g_path_get_dirname (db_path.c_str ()));
  // Owner-only: the index lists every recording of the volume.
  if (g_mkdir_with_parents (dir.get (), 0700) == 0)
    return true;
  int err = errno;
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "could not create the index directory '%s' - %s", dir.get (), g_strerror (err));
  return false;
}

enum class Verdict { usable, corrupt, foreign, failed };

// Opens @db_path and decides whether it can be served for @volume_id.
Verdict
open_checked (const std::string &db_path, const std::string &volume_id,
              const StoreOptions &options, OpenReport *report, std::unique_ptr<Database> *out,
              std::string *why, GError **error)
{
  bool existed = file_exists (db_path);
  bool corrupt = false;
  std::unique_ptr<Database> db = Database::open (db_path, &corrupt, error);
  if (db == nullptr)
    return corrupt ? Verdict::corrupt : Verdict::failed;
  std::string check;
  if (existed && !db->passes_integrity_check (&check)) {
    *why = "failed its integrity check (" + check + ")";
    return Verdict::corrupt;
  }
  int version = schema_version (*db, error);
  if (version < 0)
    return Verdict::corrupt;
  if (version > SCHEMA_VERSION) {
    g_clear_error (error);
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "index database '%s' has schema version %d, newer than this service's %d",
                 db_path.c_str (), version, SCHEMA_VERSION);
    return Verdict::failed;
  }
  if (version < SCHEMA_VERSION && !schema_migrate (*db, version, error))
    return Verdict::failed;
  if (version == 0) {
    report->created = true;
    if (!identity_stamp (*db, volume_id, options.identity_path, error))
      return Verdict::failed;
  } else {
    report->migrated_from = version < SCHEMA_VERSION ? version : 0;
    IdentityCheck identity;
    if (!identity_check (*db, volume_id, options.identity_path, &identity, error))
      return Verdict::failed;
    if (!identity.matches) {
      *why = "does not belong to volume '" + volume_id + "': " + identity.mismatch;
      return Verdict::foreign;
    }
  }
  if (!volume_totals_verify (*db, volume_id, error))
    return Verdict::failed;
  *out = std::move (db);
  return Verdict::usable;
}

}  // namespace

std::unique_ptr<Store>
Store::open (const std::string &db_path, const std::string &volume_id,
             const StoreOptions &options, OpenReport *report, GError **error)
{
  g_return_val_if_fail (!volume_id.empty (), nullptr);
  g_return_val_if_fail (options.longest_block_us > 0, nullptr);
  *report = OpenReport ();
  if (!make_parent_directory (db_path, error))
    return nullptr;

  std::unique_ptr<Database> db;
  std::string why;
  GError *first_error = nullptr;
  Verdict verdict = open_checked (db_path, volume_id, options, report, &db, &why, &first_error);
  if (verdict == Verdict::corrupt || verdict == Verdict::foreign) {
    if (why.empty ())
      why = std::string ("could not be read (") +
            (first_error != nullptr ? first_error->message : "unknown") + ")";
    g_clear_error (&first_error);
    db.reset ();
    const char *tag = verdict == Verdict::corrupt ? "corrupt" : "foreign";
    if (!move_aside (db_path, tag, &report->moved_aside_to, error))
      return nullptr;
    report->why_moved = why;
    g_warning ("Index database '%s' of volume '%s' %s: moved aside to '%s', a new one is created",
               db_path.c_str (), volume_id.c_str (), why.c_str (),
               report->moved_aside_to.c_str ());
    OpenReport second;
    verdict = open_checked (db_path, volume_id, options, &second, &db, &why, &first_error);
    report->created = second.created;
  }
  if (verdict != Verdict::usable) {
    if (first_error == nullptr)
      g_set_error (&first_error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                   "index database '%s' of volume '%s' %s", db_path.c_str (), volume_id.c_str (),
                   why.c_str ());
    g_propagate_error (error, first_error);
    return nullptr;
  }
  // Opened once the writer has made the database usable (created,
  // migrated, checked): the reader only ever sees a current schema.
  std::unique_ptr<Database> reader_db = Database::open_reader (db_path, error);
  if (reader_db == nullptr) {
    g_prefix_error (error, "volume '%s': ", volume_id.c_str ());
    return nullptr;
  }
  return std::unique_ptr<Store> (
      new Store (std::move (db), std::move (reader_db), db_path, volume_id, options));
}

Store::Store (std::unique_ptr<Database> db, std::unique_ptr<Database> reader_db,
              std::string db_path, std::string volume_id, StoreOptions options)
    : db_ (std::move (db)), db_path_ (std::move (db_path)), volume_id_ (std::move (volume_id)),
      options_ (std::move (options)), reader_db_ (std::move (reader_db))
{
  g_mutex_init (&lock_);
  g_mutex_init (&reader_lock_);
  queries_ = std::make_unique<Queries> (db_->handle ());
  reader_queries_ = std::make_unique<ReadQueries> (reader_db_->handle ());
}

Store::~Store ()
{
  // Statements go before the connection they belong to.
  reader_statements_.clear ();
  reader_queries_.reset ();
  reader_db_.reset ();
  queries_.reset ();
  db_.reset ();
  g_mutex_clear (&reader_lock_);
  g_mutex_clear (&lock_);
}

}  // namespace indexer
