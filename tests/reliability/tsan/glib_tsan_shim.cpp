// SPDX-License-Identifier: LGPL-2.1-or-later
// ThreadSanitizer sees only what instrumented code does and the pthread
// calls it intercepts. GLib's mutexes, conditions and once-initialisation
// are futex-based and its reference counts are atomics in uninstrumented
// code, so every ordering they give is invisible to it and the report
// fills with races that cannot happen. This shim, linked into the stress
// program, takes the place of those GLib functions (the program's
// definitions come first for every library that calls them), calls
// GLib's own through dlsym(RTLD_NEXT) and tells ThreadSanitizer what
// each one means: a mutex locked or unlocked (so lock-order inversions
// are reported too), a condition signalled and woken, a once-value
// published, an object's count moved (GLib's count changes are
// sequentially consistent read-modify-writes, so each orders the ones
// before it on the same object).
#include <dlfcn.h>
#include <glib-object.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The real function of @name; looked up once per name, on first use.
template <typename Fn>
Fn
real (Fn *cache, const char *name)
{
  Fn fn = __atomic_load_n (cache, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
    if (fn == nullptr) {
      fprintf (stderr, "glib_tsan_shim: no %s after this program\n", name);
      abort ();
    }
    __atomic_store_n (cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

#define REAL(fn_type, name)                                                                        \
  static fn_type cache_##name = nullptr;                                                           \
  fn_type real_##name = real (&cache_##name, #name)

// GLIB_TSAN_SHIM_OFF=1 keeps the wrappers but tells ThreadSanitizer
// nothing: run.sh shows with it that the shim is what makes GLib's
// ordering visible.
bool
annotating ()
{
  static const bool on = getenv ("GLIB_TSAN_SHIM_OFF") == nullptr;
  return on;
}

void
annotate_acquire (void *a)
{
  if (annotating ())
    __tsan_acquire (a);
}

void
annotate_release (void *a)
{
  if (annotating ())
    __tsan_release (a);
}

void
annotate_mutex_pre_lock (void *a, unsigned f)
{
  if (annotating ())
    __tsan_mutex_pre_lock (a, f);
}

void
annotate_mutex_post_lock (void *a, unsigned f, int r)
{
  if (annotating ())
    __tsan_mutex_post_lock (a, f, r);
}

void
annotate_mutex_pre_unlock (void *a, unsigned f)
{
  if (annotating ())
    __tsan_mutex_pre_unlock (a, f);
}

void
annotate_mutex_post_unlock (void *a, unsigned f)
{
  if (annotating ())
    __tsan_mutex_post_unlock (a, f);
}

void
annotate_mutex_destroy (void *a, unsigned f)
{
  if (annotating ())
    __tsan_mutex_destroy (a, f);
}

using MutexFn = void (*) (GMutex *);
using MutexTryFn = gboolean (*) (GMutex *);
using RecMutexFn = void (*) (GRecMutex *);
using RecMutexTryFn = gboolean (*) (GRecMutex *);
using RwLockFn = void (*) (GRWLock *);
using CondFn = void (*) (GCond *);
using CondWaitFn = void (*) (GCond *, GMutex *);
using CondWaitUntilFn = gboolean (*) (GCond *, GMutex *, gint64);
using OnceEnterFn = gboolean (*) (volatile void *);
using OnceLeaveFn = void (*) (volatile void *, gsize);
using RefFn = gpointer (*) (gpointer);
using UnrefFn = void (*) (gpointer);

// A wait gives the mutex up and takes it back inside GLib.
void
wait_unlocked (GMutex *mutex)
{
  annotate_mutex_pre_unlock (mutex, 0);
  annotate_mutex_post_unlock (mutex, 0);
}

void
wait_relocked (GCond *cond, GMutex *mutex)
{
  annotate_mutex_pre_lock (mutex, 0);
  annotate_mutex_post_lock (mutex, 0, 0);
  annotate_acquire (cond);
}

// Every change of an object's count is ordered after the ones before it.
void
count_moved (gpointer object)
{
  annotate_acquire (object);
  annotate_release (object);
}

}  // namespace

extern "C" {

void
g_mutex_lock (GMutex *mutex)
{
  REAL (MutexFn, g_mutex_lock);
  annotate_mutex_pre_lock (mutex, 0);
  real_g_mutex_lock (mutex);
  annotate_mutex_post_lock (mutex, 0, 0);
}

gboolean
g_mutex_trylock (GMutex *mutex)
{
  REAL (MutexTryFn, g_mutex_trylock);
  annotate_mutex_pre_lock (mutex, __tsan_mutex_try_lock);
  gboolean locked = real_g_mutex_trylock (mutex);
  annotate_mutex_post_lock (mutex,
                            __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
  return locked;
}

void
g_mutex_unlock (GMutex *mutex)
{
  REAL (MutexFn, g_mutex_unlock);
  annotate_mutex_pre_unlock (mutex, 0);
  real_g_mutex_unlock (mutex);
  annotate_mutex_post_unlock (mutex, 0);
}

void
g_mutex_clear (GMutex *mutex)
{
  REAL (MutexFn, g_mutex_clear);
  annotate_mutex_destroy (mutex, 0);
  real_g_mutex_clear (mutex);
}

// Recursive mutexes: ordering only (their depth is GLib's business).
void
g_rec_mutex_lock (GRecMutex *mutex)
{
  REAL (RecMutexFn, g_rec_mutex_lock);
  real_g_rec_mutex_lock (mutex);
  annotate_acquire (mutex);
}

gboolean
g_rec_mutex_trylock (GRecMutex *mutex)
{
  REAL (RecMutexTryFn, g_rec_mutex_trylock);
  gboolean locked = real_g_rec_mutex_trylock (mutex);
  if (locked)
    annotate_acquire (mutex);
  return locked;
}

void
g_rec_mutex_unlock (GRecMutex *mutex)
{
  REAL (RecMutexFn, g_rec_mutex_unlock);
  annotate_release (mutex);
  real_g_rec_mutex_unlock (mutex);
}

void
g_rw_lock_writer_lock (GRWLock *lock)
{
  REAL (RwLockFn, g_rw_lock_writer_lock);
  annotate_mutex_pre_lock (lock, 0);
  real_g_rw_lock_writer_lock (lock);
  annotate_mutex_post_lock (lock, 0, 0);
}

void
g_rw_lock_writer_unlock (GRWLock *lock)
{
  REAL (RwLockFn, g_rw_lock_writer_unlock);
  annotate_mutex_pre_unlock (lock, 0);
  real_g_rw_lock_writer_unlock (lock);
  annotate_mutex_post_unlock (lock, 0);
}

void
g_rw_lock_reader_lock (GRWLock *lock)
{
  REAL (RwLockFn, g_rw_lock_reader_lock);
  annotate_mutex_pre_lock (lock, __tsan_mutex_read_lock);
  real_g_rw_lock_reader_lock (lock);
  annotate_mutex_post_lock (lock, __tsan_mutex_read_lock, 0);
}

void
g_rw_lock_reader_unlock (GRWLock *lock)
{
  REAL (RwLockFn, g_rw_lock_reader_unlock);
  annotate_mutex_pre_unlock (lock, __tsan_mutex_read_lock);
  real_g_rw_lock_reader_unlock (lock);
  annotate_mutex_post_unlock (lock, __tsan_mutex_read_lock);
}

void
g_cond_signal (GCond *cond)
{
  REAL (CondFn, g_cond_signal);
  annotate_release (cond);
  real_g_cond_signal (cond);
}

void
g_cond_broadcast (GCond *cond)
{
  REAL (CondFn, g_cond_broadcast);
  annotate_release (cond);
  real_g_cond_broadcast (cond);
}

void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  REAL (CondWaitFn, g_cond_wait);
  wait_unlocked (mutex);
  real_g_cond_wait (cond, mutex);
  wait_relocked (cond, mutex);
}

gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  REAL (CondWaitUntilFn, g_cond_wait_until);
  wait_unlocked (mutex);
  gboolean signalled = real_g_cond_wait_until (cond, mutex, end_time);
  wait_relocked (cond, mutex);
  return signalled;
}

// GLib's inline fast path reads the value with an atomic load in the
// caller's (instrumented) code: the release here pairs with it.
gboolean (g_once_init_enter) (volatile void *location)
{
  REAL (OnceEnterFn, g_once_init_enter);
  gboolean initialise = real_g_once_init_enter (location);
  if (!initialise)
    annotate_acquire (const_cast<void *> (location));
  return initialise;
}

void (g_once_init_leave) (volatile void *location, gsize result)
{
  REAL (OnceLeaveFn, g_once_init_leave);
  annotate_release (const_cast<void *> (location));
  real_g_once_init_leave (location, result);
}

gpointer (g_object_ref) (gpointer object)
{
  REAL (RefFn, g_object_ref);
  count_moved (object);
  return real_g_object_ref (object);
}

void
g_object_unref (gpointer object)
{
  REAL (UnrefFn, g_object_unref);
  count_moved (object);
  real_g_object_unref (object);
}

}  // extern "C"
