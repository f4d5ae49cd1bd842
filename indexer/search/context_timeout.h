/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A timeout on the thread-default main context of the thread that made
// it (the one the search's handlers run in), removed with it. GLib's
// g_timeout_add() and g_source_remove() only know the global default
// context.
#pragma once

#include <glib.h>

namespace indexer {

class ContextTimeout {
public:
  ContextTimeout () : context_ (g_main_context_ref_thread_default ()) {}
  ~ContextTimeout ()
  {
    cancel ();
    g_main_context_unref (context_);
  }
  ContextTimeout (const ContextTimeout &) = delete;
  ContextTimeout &operator= (const ContextTimeout &) = delete;

  // Replaces any pending one.
  void start (guint interval_ms, GSourceFunc callback, gpointer data)
  {
    cancel ();
    source_ = g_timeout_source_new (interval_ms);
    g_source_set_callback (source_, callback, data, nullptr);
    g_source_attach (source_, context_);
  }
  void cancel ()
  {
    if (source_ == nullptr)
      return;
    g_source_destroy (source_);
    finished ();
  }
  // The callback calls it before it returns G_SOURCE_REMOVE.
  void finished ()
  {
    if (source_ != nullptr)
      g_source_unref (source_);
    source_ = nullptr;
  }
  bool pending () const { return source_ != nullptr; }

private:
  GMainContext *context_;
  GSource *source_ = nullptr;
};

}  // namespace indexer
