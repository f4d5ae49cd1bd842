// A metafile writer's turn at one volume among the writers of this
// process. Turns are handed out strictly in arrival order, one at a time
// per mount directory, so the threads of one process never race each
// other for the volume's file lock: only the writer whose turn it is asks
// for it, and no writer of the process waits behind later arrivals.
// Writers of different mount directories do not wait for each other.
#pragma once

#include <glib.h>

#include <string>

class VolumeTurn {
public:
  // Waits until it is this writer's turn at @mount_path, or until
  // @deadline (monotonic microseconds) has passed; held() says which.
  VolumeTurn (const gchar *mount_path, gint64 deadline);
  // Hands the turn to the writer that arrived next, if it is held.
  ~VolumeTurn ();

  VolumeTurn (const VolumeTurn &) = delete;
  VolumeTurn &operator= (const VolumeTurn &) = delete;

  bool held () const { return held_; }

private:
  std::string mount_path_;
  bool held_ = false;
};

// Writers waiting for their turn at @mount_path, the one holding it not
// counted. For tests, which wait for writers to have arrived.
guint volume_turn_waiting (const gchar *mount_path);
