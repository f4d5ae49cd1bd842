// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/status_interface.h"

#include <vector>

#include "indexer-status-generated.h"
#include "service/service.h"
#include "util/glib_ptr.h"
#include "util/program_conventions.h"

namespace indexer {

// What an update posted from another thread still finds when it runs:
// the skeleton, or nothing once the interface is gone.
struct StatusInterface::Shared {
  // Guards skeleton, so that an update and the destructor of the interface cannot overlap.
  GMutex lock;
  IndexerStatus1 *skeleton = nullptr;  // owned; nullptr after unexport
  GMainContext *context = nullptr;     // where the skeleton lives
  Shared () { g_mutex_init (&lock); }
  ~Shared ()
  {
    // Still set when the export failed; after a normal unexport it is already nullptr.
    g_clear_object (&skeleton);
    if (context != nullptr)
      g_main_context_unref (context);
    g_mutex_clear (&lock);
  }
};

namespace {

struct VolumesUpdate {
  // Keeps the lock and context alive even if the interface is destroyed while the update is
  // queued.
  std::shared_ptr<StatusInterface::Shared> shared;
  std::vector<std::string> ids;
};

gboolean
apply_volumes (gpointer data)
{
  auto *update = static_cast<VolumesUpdate *> (data);
  std::vector<const gchar *> ids;
  for (const std::string &id : update->ids)
    ids.push_back (id.c_str ());
  // The setter takes a NULL-terminated array: "a" and "b" become { "a", "b", nullptr }, and no
  // volumes just { nullptr }.
  ids.push_back (nullptr);
  MutexLock lock (&update->shared->lock);
  if (update->shared->skeleton != nullptr)
    indexer_status1_set_volumes (update->shared->skeleton, ids.data ());
  return G_SOURCE_REMOVE;
}

// Runs after apply_volumes has returned and released the lock, so dropping the last reference here
// does not destroy a locked mutex.
void
free_update (gpointer data)
{
  delete static_cast<VolumesUpdate *> (data);
}

}  // namespace

std::unique_ptr<StatusInterface>
StatusInterface::export_on (GDBusConnection *connection, GError **error)
{
  auto shared = std::make_shared<Shared> ();
  shared->skeleton = indexer_status1_skeleton_new ();
  shared->context = g_main_context_ref_thread_default ();
  const gchar *none[] = { nullptr };
  // Both properties are set before the export, so the first reader already finds them.
  indexer_status1_set_version (shared->skeleton, program_version ());
  indexer_status1_set_volumes (shared->skeleton, none);
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (shared->skeleton), connection,
                                         SERVICE_OBJECT_PATH, error))
    return nullptr;
  return std::unique_ptr<StatusInterface> (new StatusInterface (std::move (shared)));
}

StatusInterface::StatusInterface (std::shared_ptr<Shared> shared) : shared_ (std::move (shared)) {}

// Waits for an update in progress; a later one finds nullptr and does nothing.
StatusInterface::~StatusInterface ()
{
  MutexLock lock (&shared_->lock);
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (shared_->skeleton));
  g_clear_object (&shared_->skeleton);
}

// Copies the ids, since the caller's set may change before the update runs. The update runs at
// once when the calling thread owns the context, otherwise it is queued there; free_update
// releases it either way.
void
StatusInterface::set_volumes (const std::set<std::string> &volume_ids)
{
  auto *update = new VolumesUpdate{ shared_, { volume_ids.begin (), volume_ids.end () } };
  g_main_context_invoke_full (shared_->context, G_PRIORITY_DEFAULT, apply_volumes, update,
                              free_update);
}

}  // namespace indexer
