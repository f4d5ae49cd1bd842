/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Owning wrappers for GLib resources and an RAII guard for GMutex.
// The only place that spells out the deleters.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "util/thread_safety.h"

struct GFreeDeleter {
  void operator() (gpointer p) const { g_free (p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GStrvDeleter {
  void operator() (gchar **v) const { g_strfreev (v); }
};
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;

struct GErrorDeleter {
  void operator() (GError *e) const { g_error_free (e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
  void operator() (gpointer o) const { g_object_unref (o); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GVariantDeleter {
  void operator() (GVariant *v) const { g_variant_unref (v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GHashTableDeleter {
  void operator() (GHashTable *t) const { g_hash_table_unref (t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;

// Locks taken and released by hand, where no scope fits (a lock handed
// over a callback, a try that may fail).
inline void
mutex_lock (GMutex *m) ACQUIRE (m) NO_THREAD_SAFETY_ANALYSIS
{
  g_mutex_lock (m);
}

inline void
mutex_unlock (GMutex *m) RELEASE (m) NO_THREAD_SAFETY_ANALYSIS
{
  g_mutex_unlock (m);
}

inline bool
mutex_trylock (GMutex *m) TRY_ACQUIRE (true, m) NO_THREAD_SAFETY_ANALYSIS
{
  return g_mutex_trylock (m);
}

// For functions whose caller holds @m but whose declaration cannot say so
// (a public C declaration, a GLib callback): the analysis takes it as held
// from here on. GLib cannot tell who holds a GMutex, so nothing is checked
// at run time.
inline void
mutex_assert_held (GMutex *m) ASSERT_CAPABILITY (m)
{
  (void) m;
}

// Unlocked on every return path.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock (GMutex *m) ACQUIRE (m) : m_ (m) { g_mutex_lock (m_); }
  ~MutexLock () RELEASE () { g_mutex_unlock (m_); }
  MutexLock (const MutexLock &) = delete;
  MutexLock &operator= (const MutexLock &) = delete;

private:
  GMutex *m_;
};

// A GMutex allocated on its own, as every object of the library has one.
inline GMutex *
mutex_new ()
{
  GMutex *m = g_new0 (GMutex, 1);
  g_mutex_init (m);
  return m;
}

inline void
mutex_free (GMutex *m)
{
  if (m == nullptr)
    return;
  g_mutex_clear (m);
  g_free (m);
}

// Text comparison that treats NULL as a value of its own.
inline bool
str_equal0 (const gchar *a, const gchar *b)
{
  return g_strcmp0 (a, b) == 0;
}
