// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage manager stand-in: set-up and release complete on a worker
// thread of their own, in call order, always after the starting call has
// returned (a caller may hold a lock across the call that its completion
// takes). Read/write error reports are counted per storage id.
//
// Storage id and callback are GLib preconditions (critical, FALSE).
// Read/write error reports are counted whether or not the library is
// initialised.
#include <glib.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "storagemgr.h"
#include "storagemgr_control.h"
#include "util/or_text.h"
#include "util/thread_safety.h"

namespace {

enum { STAND_IN_ERROR_NOT_INITIALISED = 1, STAND_IN_ERROR_START_FAILED, STAND_IN_ERROR_FAILED };

struct Job {
  bool setup;
  std::string storage_id;
  bool has_path;
  std::string path;
  StorageSetupCallback setup_callback;
  StorageReleaseCallback release_callback;
  gpointer user_data;
  bool held;
};

// One per init: the thread frees it on its way out, after uninit has
// detached it, so a later init never shares state with a stopping thread.
struct Worker {
  GThread *thread = nullptr;
  std::deque<Job> queue;
  bool stopping = false;
  bool delivering = false;
};

// Guards everything below; cond is broadcast on every change a waiter
// may be waiting for.
GMutex lock;
GCond cond;
Worker *current GUARDED_BY (lock) = nullptr;
bool hold GUARDED_BY (lock) = false;
bool start_fails GUARDED_BY (lock) = false;
bool completion_fails GUARDED_BY (lock) = false;
std::map<std::string, guint> read_write_errors GUARDED_BY (lock);
std::vector<std::string> call_log GUARDED_BY (lock);

thread_local bool on_worker_thread = false;

class SCOPED_CAPABILITY Lock {
public:
  Lock () ACQUIRE (lock) { g_mutex_lock (&lock); }
  ~Lock () RELEASE () { g_mutex_unlock (&lock); }
  Lock (const Lock &) = delete;
  Lock &operator= (const Lock &) = delete;
};

GQuark
stand_in_error_quark ()
{
  return g_quark_from_static_string ("storage-stand-in-error-quark");
}

void
complete (const Job &job, bool fail)
{
  GError *error = nullptr;
  if (fail)
    error =
        g_error_new (stand_in_error_quark (), STAND_IN_ERROR_FAILED, "Storage %s of '%s' failed",
                     job.setup ? "set-up" : "release", job.storage_id.c_str ());
  if (job.setup)
    job.setup_callback (!fail, fail || !job.has_path ? nullptr : job.path.c_str (), job.user_data,
                        error);
  else
    job.release_callback (!fail, job.user_data, error);
}

bool
next_job_ready_locked (const Worker *w) REQUIRES (lock)
{
  return !w->queue.empty () && !w->queue.front ().held;
}

// Leaves the lock by hand around each completion, which the analysis
// does not follow.
gpointer
worker_main (gpointer data) NO_THREAD_SAFETY_ANALYSIS
{
  Worker *w = static_cast<Worker *> (data);
  on_worker_thread = true;
  g_mutex_lock (&lock);
  for (;;) {
    while (!w->stopping && !next_job_ready_locked (w))
      g_cond_wait (&cond, &lock);
    if (w->stopping)
      break;
    Job job = w->queue.front ();
    w->queue.pop_front ();
    w->delivering = true;
    bool fail = completion_fails;
    g_mutex_unlock (&lock);
    complete (job, fail);
    g_mutex_lock (&lock);
    w->delivering = false;
    g_cond_broadcast (&cond);
  }
  g_mutex_unlock (&lock);
  delete w;
  return nullptr;
}

std::string
describe_call (const gchar *name, const gchar *storage_id, const gchar *app_id, const gchar *path)
{
  return std::string (name) + " " + storage_id + " " + or_text (app_id, "(null)") + " "
         + or_text (path, "(null)");
}

bool
start_job_locked (Job job, GError **error) REQUIRES (lock)
{
  if (current == nullptr) {
    g_set_error (error, stand_in_error_quark (), STAND_IN_ERROR_NOT_INITIALISED,
                 "Storage manager library is not initialised");
    return false;
  }
  if (start_fails) {
    g_set_error (error, stand_in_error_quark (), STAND_IN_ERROR_START_FAILED,
                 "Storage %s of '%s' could not be started", job.setup ? "set-up" : "release",
                 job.storage_id.c_str ());
    return false;
  }
  job.held = hold;
  current->queue.push_back (std::move (job));
  g_cond_broadcast (&cond);
  return true;
}

void
release_held_locked () REQUIRES (lock)
{
  if (current == nullptr)
    return;
  for (Job &job : current->queue)
    job.held = false;
  g_cond_broadcast (&cond);
}

}  // namespace

gboolean
init_lib_storage_manager (void)
{
  Lock guard;
  call_log.push_back ("init");
  if (current != nullptr)
    return TRUE;
  current = new Worker;
  current->thread = g_thread_new ("storage-manager", worker_main, current);
  return TRUE;
}

void
uninit_lib_storage_manager (void)
{
  GThread *thread = nullptr;
  {
    Lock guard;
    call_log.push_back ("uninit");
    if (current == nullptr)
      return;
    current->stopping = true;
    current->queue.clear ();
    thread = current->thread;
    current = nullptr;
    g_cond_broadcast (&cond);
  }
  // From inside a completion the thread cannot join itself; it ends as
  // soon as that completion returns.
  if (on_worker_thread)
    g_thread_unref (thread);
  else
    g_thread_join (thread);
}

gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_id, const gchar *path,
                     StorageSetupCallback callback, gint, gpointer user_data, GError **error)
{
  g_return_val_if_fail (storage_id != NULL, FALSE);
  g_return_val_if_fail (callback != NULL, FALSE);
  Lock guard;
  call_log.push_back (describe_call ("setup", storage_id, app_id, path));
  return start_job_locked ({ true, storage_id, path != nullptr, or_text (path, ""), callback,
                             nullptr, user_data, false },
                           error);
}

gboolean
storage_release_async (const gchar *storage_id, const gchar *app_id, const gchar *path,
                       StorageReleaseCallback callback, gint, gpointer user_data, GError **error)
{
  g_return_val_if_fail (storage_id != NULL, FALSE);
  g_return_val_if_fail (callback != NULL, FALSE);
  Lock guard;
  call_log.push_back (describe_call ("release", storage_id, app_id, path));
  return start_job_locked ({ false, storage_id, path != nullptr, or_text (path, ""), nullptr,
                             callback, user_data, false },
                           error);
}

gboolean
storage_notify_read_write_error (const gchar *storage_id)
{
  g_return_val_if_fail (storage_id != NULL, FALSE);
  {
    Lock guard;
    call_log.push_back (std::string ("read_write_error ") + storage_id);
    read_write_errors[storage_id]++;
  }
  g_info ("Read/write error reported for storage '%s'", storage_id);
  return TRUE;
}

// ---------------------------------------------------------------------
// Test controls

void
storage_stand_in_set_start_fails (gboolean fail)
{
  Lock guard;
  start_fails = fail;
}

void
storage_stand_in_set_completion_fails (gboolean fail)
{
  Lock guard;
  completion_fails = fail;
}

// Clearing the hold also lets the completions held so far run.
void
storage_stand_in_set_hold (gboolean held)
{
  Lock guard;
  hold = held;
  if (!hold)
    release_held_locked ();
}

void
storage_stand_in_release_held (void)
{
  Lock guard;
  release_held_locked ();
}

gboolean
storage_stand_in_wait_idle (guint timeout_ms)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * G_TIME_SPAN_MILLISECOND;
  Lock guard;
  while (current != nullptr && (!current->queue.empty () || current->delivering))
    if (!g_cond_wait_until (&cond, &lock, deadline))
      return FALSE;
  return TRUE;
}

guint
storage_stand_in_read_write_errors (const gchar *storage_id)
{
  g_return_val_if_fail (storage_id != NULL, 0);
  Lock guard;
  auto found = read_write_errors.find (storage_id);
  return found != read_write_errors.end () ? found->second : 0;
}

gchar **
storage_stand_in_call_log (void)
{
  Lock guard;
  gchar **log = g_new0 (gchar *, call_log.size () + 1);
  for (gsize i = 0; i < call_log.size (); i++)
    log[i] = g_strdup (call_log[i].c_str ());
  return log;
}

void
storage_stand_in_clear_call_log (void)
{
  Lock guard;
  call_log.clear ();
}
