// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/read_snapshot.h"

#include "store/store_error.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

constexpr size_t IDLE_PER_STORE = 4;
constexpr gint64 IDLE_US = 3 * G_USEC_PER_SEC;
constexpr guint TRIM_INTERVAL_MS = 1000;

bool
begin_snapshot (sqlite3 *db)
{
  // A deferred transaction takes its snapshot at its first read: read
  // something at once, so the snapshot is the one of this moment.
  return sqlite3_exec (db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
         && sqlite3_exec (db, "SELECT COUNT(*) FROM schema_version", nullptr, nullptr, nullptr)
                == SQLITE_OK;
}

}  // namespace

SnapshotConnection::~SnapshotConnection ()
{
  statements.clear ();
  db.reset ();
}

ReadSnapshot::ReadSnapshot (SnapshotPool &pool, const Store *store,
                            std::unique_ptr<SnapshotConnection> connection, std::string path,
                            std::string volume_id)
    : pool_ (pool), store_ (store), connection_ (std::move (connection)), path_ (std::move (path)),
      volume_id_ (std::move (volume_id))
{
}

ReadSnapshot::~ReadSnapshot ()
{
  // Every statement was reset after its use (StatementScope), so the
  // transaction can end and the connection serve another search.
  if (sqlite3_exec (connection_->db->handle (), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK)
    pool_.give_back (store_, std::move (connection_));
}

Statement &
ReadSnapshot::statement (const char *sql)
{
  std::unique_ptr<Statement> &slot = connection_->statements[sql];
  if (slot == nullptr)
    slot = std::make_unique<Statement> (connection_->db->handle (), sql);
  return *slot;
}

SnapshotPool::~SnapshotPool () = default;

std::unique_ptr<ReadSnapshot>
SnapshotPool::open (const std::shared_ptr<Store> &store, GError **error)
{
  trim (g_get_monotonic_time ());
  Idle &idle = idle_[store.get ()];
  if (idle.store.lock () != store) {
    // A store at the address of one that is gone: nothing kept is its.
    idle.connections.clear ();
    idle.store = store;
  }
  std::unique_ptr<SnapshotConnection> connection;
  GError *raw = nullptr;
  if (!idle.connections.empty ()) {
    connection = std::move (idle.connections.back ().first);
    idle.connections.pop_back ();
  } else {
    connection = std::make_unique<SnapshotConnection> ();
    connection->file = store->file ();
    connection->db = Database::open_reader (connection->file, store->mode (), &raw);
    // A search reads its pages once, in order: a small cache is enough,
    // and it keeps every open search's share of memory small.
    if (connection->db != nullptr)
      sqlite3_exec (connection->db->handle (), "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  }
  if (connection->db != nullptr && begin_snapshot (connection->db->handle ()))
    return std::unique_ptr<ReadSnapshot> (
        new ReadSnapshot (*this, store.get (), std::move (connection),
                          store->file ().display_path (), store->volume_id ()));
  GErrorPtr why (raw);
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED,
               "could not read the index of volume '%s' ('%s') - %s", store->volume_id ().c_str (),
               store->file ().display_path ().c_str (),
               why != nullptr ? why->message : sqlite3_errmsg (connection->db->handle ()));
  return nullptr;
}

void
SnapshotPool::give_back (const Store *store, std::unique_ptr<SnapshotConnection> connection)
{
  // The entry was made by open(), which held the store; it goes when
  // trim() finds the store gone.
  auto it = idle_.find (store);
  if (it == idle_.end () || it->second.store.expired ()
      || it->second.connections.size () >= IDLE_PER_STORE)
    return;
  it->second.connections.emplace_back (std::move (connection), g_get_monotonic_time ());
  if (!trim_timer_.pending ())
    trim_timer_.start (TRIM_INTERVAL_MS, on_trim, this);
}

void
SnapshotPool::trim (gint64 now_us)
{
  for (auto it = idle_.begin (); it != idle_.end ();) {
    bool gone = it->second.store.expired ();
    auto &connections = it->second.connections;
    for (auto c = connections.begin (); c != connections.end ();) {
      if (gone || now_us - c->second > IDLE_US) {
        c = connections.erase (c);
      } else {
        ++c;
      }
    }
    it = connections.empty () && gone ? idle_.erase (it) : std::next (it);
  }
}

gboolean
SnapshotPool::on_trim (gpointer self)
{
  auto *pool = static_cast<SnapshotPool *> (self);
  pool->trim (g_get_monotonic_time ());
  bool any = false;
  for (const auto &[store, idle] : pool->idle_)
    any = any || !idle.connections.empty ();
  if (any)
    return G_SOURCE_CONTINUE;
  pool->trim_timer_.finished ();
  return G_SOURCE_REMOVE;
}

}  // namespace indexer
