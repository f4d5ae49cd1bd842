// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a volume's index: a usable, current database that belongs to
// this card, or none at all.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "store/database.h"
#include "store/identity.h"
#include "store/log_bound.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/statement.h"
#include "store/store.h"
#include "store/volume_totals.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Turns a database file into a Store with two connections, a writer and a reader, or reports why
// it cannot. open_checked() judges the file in a fixed order: open, integrity, schema version,
// migration, identity, totals. Its Verdict tells Store::open() what to do next: a CORRUPT file on
// a writable volume is renamed aside and open_checked() runs once more to make a new one, while a
// FAILED one stays where it is. The reader is opened last, and the destructor releases statements
// before their connections.
struct GDateTimeDeleter {
  void operator() (GDateTime *t) const { g_date_time_unref (t); }
};

// "<db>.<tag>-<UTC time>", with a counter when that name is taken.
std::string
aside_name (const DatabaseFile &file, const char *tag)
{
  std::unique_ptr<GDateTime, GDateTimeDeleter> now (g_date_time_new_now_utc ());
  GCharPtr stamp (g_date_time_format (now.get (), "%Y%m%dT%H%M%SZ"));
  std::string base = file.name + "." + tag + "-" + stamp.get ();
  std::string name = base;
  // renameat() silently replaces an existing target, so the loop goes on until a name is free: a
  // second move in the same second gets "-1", a third "-2".
  for (int n = 1; file.directory->has (name); n++)
    name = base + "-" + std::to_string (n);
  return name;
}

// Keeps the old database (and its WAL files, which belong to it) for a
// post-mortem instead of deleting what may be the only copy. Renamed
// inside the directory it is in, by its descriptor.
bool
move_aside (const DatabaseFile &file, const char *tag, std::string *moved_to, GError **error)
{
  const int dir = file.directory->fd ();
  std::string target = aside_name (file, tag);
  if (renameat (dir, file.name.c_str (), dir, target.c_str ()) != 0) {
    int err = errno;
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "could not move index database '%s' aside to '%s' - %s",
                 file.display_path ().c_str (), target.c_str (), g_strerror (err));
    return false;
  }
  // SQLite finds a WAL by the database's name plus the suffix. Renaming these files the same way
  // keeps them with the old database, and away from the new one that takes over its name.
  for (const char *suffix : { "-wal", "-shm" }) {
    std::string from = file.name + suffix;
    if (file.directory->has (from))
      renameat (dir, from.c_str (), dir, (target + suffix).c_str ());
  }
  *moved_to = DatabaseFile{ file.directory, target }.display_path ();
  return true;
}

// CORRUPT is the only verdict that lets Store::open() replace the file; FAILED also covers
// readable files, such as one with a newer schema or another card's stamp, which must not be
// moved.
enum class Verdict { USABLE, CORRUPT, FAILED };

// Declared apart from its definition because GCC does not accept the attribute in this position on
// a function definition.
void set_failed (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

void
set_failed (GError **error, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  // Formatted before the old error is cleared, so the arguments may point into it; clearing comes
  // before setting because GLib warns when one error is set over another.
  GCharPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  g_clear_error (error);
  g_set_error_literal (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, text.get ());
}

// A database just made (version 0 before its migration) gets the card's
// stamp, or a new one; an existing one must carry the card's.
bool
check_identity (Database &db, const DatabaseFile &file, const std::string &volume_id,
                const StoreOptions &options, bool created, OpenReport *report, GError **error)
{
  VolumeIdentity found;
  bool has_identity = false;
  if (!created && !identity_read (db, &found, &has_identity, error))
    return false;
  // An empty options.stamp leaves nothing to compare with: the database's own stamp is then
  // accepted and reported back.
  if (has_identity && !found.stamp.empty ()) {
    if (!options.stamp.empty () && found.stamp != options.stamp) {
      set_failed (error, "index database '%s' belongs to another card (stamp %s, the card's is %s)",
                  file.display_path ().c_str (), found.stamp.c_str (), options.stamp.c_str ());
      return false;
    }
    report->stamp = found.stamp;
    return true;
  }
  // Reached by a new database and by an existing one without a stamp. Either takes the card's
  // stamp, or a generated one when the card has none; on a read-only volume nothing is written.
  VolumeIdentity identity{ volume_id,
                           options.stamp.empty () ? identity_new_stamp () : options.stamp };
  if (!options.read_only && !identity_stamp (db, identity, error))
    return false;
  report->stamp = identity.stamp;
  return true;
}

// Opens @file and decides whether it can be served for @volume_id.
Verdict
open_checked (const DatabaseFile &file, const std::string &volume_id, const StoreOptions &options,
              OpenReport *report, std::unique_ptr<Database> *out, std::string *why, GError **error)
{
  const std::string shown = file.display_path ();
  // Asked before Database::open(), which may create the file: afterwards a new database could not
  // be told from an old one, and only an old one gets the integrity check.
  bool existed = file.directory->has (file.name);
  if (options.read_only && !existed) {
    set_failed (error, "index database '%s' does not exist and the volume is read-only",
                shown.c_str ());
    return Verdict::FAILED;
  }
  bool corrupt = false;
  Database::Mode mode = options.read_only ? database_read_mode (file) : Database::Mode::READ_WRITE;
  std::unique_ptr<Database> db = Database::open (file, mode, &corrupt, error);
  if (db == nullptr)
    return corrupt ? Verdict::CORRUPT : Verdict::FAILED;
  std::string check;
  // The one CORRUPT case that sets @why and leaves @error alone; Store::open() words its message
  // from whichever of the two is there.
  if (existed && !db->passes_integrity_check (&check)) {
    *why = "failed its integrity check (" + check + ")";
    return Verdict::CORRUPT;
  }
  int version = schema_version (*db, error);
  if (version < 0)
    return Verdict::CORRUPT;
  // FAILED rather than CORRUPT: this index can be read, and moving it aside would replace it with
  // an empty one.
  if (version > SCHEMA_VERSION) {
    set_failed (error, "index database '%s' has schema version %d, newer than this service's %d",
                shown.c_str (), version, SCHEMA_VERSION);
    return Verdict::FAILED;
  }
  if (version < SCHEMA_VERSION && options.read_only) {
    set_failed (error,
                "index database '%s' has schema version %d and the volume is read-only: it "
                "cannot be brought up to %d",
                shown.c_str (), version, SCHEMA_VERSION);
    return Verdict::FAILED;
  }
  if (version < SCHEMA_VERSION && !schema_migrate (*db, version, error))
    return Verdict::FAILED;
  // version is still the number read before the migration. If SCHEMA_VERSION were 5, reading 3
  // would give migrated_from 3, reading 5 would give 0, and reading 0 would give created with
  // migrated_from 0, even for a file that already existed.
  report->created = version == 0;
  report->migrated_from = version > 0 && version < SCHEMA_VERSION ? version : 0;
  if (!check_identity (*db, file, volume_id, options, report->created, report, error))
    return Verdict::FAILED;
  // Only retention reads the totals, and it never runs on a read-only
  // volume: nothing to correct there.
  if (!options.read_only && !volume_totals_verify (*db, volume_id, error))
    return Verdict::FAILED;
  *out = std::move (db);
  return Verdict::USABLE;
}

}  // namespace

std::unique_ptr<Store>
Store::open (const DatabaseFile &file, const std::string &volume_id, const StoreOptions &options,
             OpenReport *report, GError **error)
{
  // Both checks are for caller errors: they return nullptr without setting @error or touching
  // @report.
  g_return_val_if_fail (!volume_id.empty (), nullptr);
  g_return_val_if_fail (options.longest_block_us > 0, nullptr);
  *report = OpenReport ();

  std::unique_ptr<Database> db;
  std::string why;
  GError *raw = nullptr;
  // Collected in a local error first, because a corrupt file that is replaced successfully must
  // leave @error unset.
  Verdict verdict = open_checked (file, volume_id, options, report, &db, &why, &raw);
  GErrorPtr first_error (raw);
  if (verdict == Verdict::CORRUPT && !options.read_only) {
    if (why.empty ())
      why = std::string ("could not be read (")
            + (first_error != nullptr ? first_error->message : "unknown") + ")";
    first_error.reset ();
    db.reset ();
    // open_checked() hands its connection over only with USABLE, so the corrupt file is already
    // closed when it gets renamed.
    if (!move_aside (file, "corrupt", &report->moved_aside_to, error))
      return nullptr;
    report->why_moved = why;
    g_warning ("Index database '%s' of volume '%s' %s: moved aside to '%s', a new one is created",
               file.display_path ().c_str (), volume_id.c_str (), why.c_str (),
               report->moved_aside_to.c_str ());
    // A separate report keeps the retry's results apart from the move recorded in the first. There
    // is no third attempt: a second CORRUPT ends in the error return below.
    OpenReport second;
    GError *raw_second = nullptr;
    verdict = open_checked (file, volume_id, options, &second, &db, &why, &raw_second);
    first_error.reset (raw_second);
    report->created = second.created;
    report->stamp = second.stamp;
  }
  if (verdict != Verdict::USABLE) {
    if (first_error != nullptr) {
      g_propagate_error (error, first_error.release ());
      return nullptr;
    }
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
                 "index database '%s' of volume '%s' %s%s", file.display_path ().c_str (),
                 volume_id.c_str (), why.c_str (),
                 options.read_only ? "; the volume is read-only, so it stays as it is" : "");
    return nullptr;
  }
  // A card size of 0 in the options means that it is worked out from the directory's descriptor;
  // the log's limit depends on it.
  const guint64 card_bytes =
      options.card_bytes != 0 ? options.card_bytes : card_bytes_of (file.directory->fd ());
  if (!options.read_only && !db->bound_log (log_limit_bytes (card_bytes), error)) {
    g_prefix_error (error, "volume '%s': ", volume_id.c_str ());
    return nullptr;
  }
  // Opened once the writer has made the database usable (created,
  // migrated, checked): the reader only ever sees a current schema.
  std::unique_ptr<Database> reader_db = Database::open_reader (file, db->mode (), error);
  if (reader_db == nullptr) {
    g_prefix_error (error, "volume '%s': ", volume_id.c_str ());
    return nullptr;
  }
  return std::unique_ptr<Store> (
      new Store (file, std::move (db), std::move (reader_db), volume_id, options));
}

std::unique_ptr<Store>
Store::open (const std::string &db_path, const std::string &volume_id, const StoreOptions &options,
             OpenReport *report, GError **error)
{
  GCharPtr dir (g_path_get_dirname (db_path.c_str ()));
  GCharPtr name (g_path_get_basename (db_path.c_str ()));
  std::shared_ptr<DatabaseDirectory> directory =
      DatabaseDirectory::open_path (dir.get (), !options.read_only, error);
  if (directory == nullptr)
    return nullptr;
  return open (DatabaseFile{ directory, name.get () }, volume_id, options, report, error);
}

Store::Store (DatabaseFile file, std::unique_ptr<Database> db, std::unique_ptr<Database> reader_db,
              std::string volume_id, StoreOptions options)
    : file_ (std::move (file)), db_ (std::move (db)), db_path_ (file_.display_path ()),
      volume_id_ (std::move (volume_id)), options_ (std::move (options)),
      reader_db_ (std::move (reader_db))
{
  g_mutex_init (&lock_);
  g_mutex_init (&reader_lock_);
  // Each query set is built on the handle of its own connection, so it has to be destroyed before
  // that connection, as the destructor does.
  queries_ = std::make_unique<Queries> (db_->handle ());
  reader_queries_ = std::make_unique<ReadQueries> (reader_db_->handle ());
}

DatabaseMode
Store::mode () const
{
  return db_->mode ();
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
