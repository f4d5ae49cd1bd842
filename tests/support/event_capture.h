/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Watches the bus for the events of one name through the event library's
// stand-in.
#pragma once

#include <glib.h>

#include <eventlib_control.h>

struct Recorder {
  EventRecorder *r;
  // Events sent before it (by earlier cases) are delivered first, so it
  // sees only what comes after.
  explicit Recorder (const gchar *event_name)
      : r ((event_stand_in_flush (), event_recorder_new ("EventName", event_name, NULL)))
  {
  }
  ~Recorder () { event_recorder_free (r); }
  Recorder (const Recorder &) = delete;
  Recorder &operator= (const Recorder &) = delete;
  guint count ()
  {
    event_stand_in_flush ();
    return event_recorder_count (r);
  }
  const gchar *get (const gchar *key, guint index = 0)
  {
    return event_recorder_get_value (r, index, key);
  }
};
