/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The status of one watched volume as the storage status event tells it,
// and when it changes.
#pragma once

#include <glib.h>

#include <string>

// What was seen of the volume at one moment.
struct VolumeObservation {
  bool mounted = false;
  bool read_only = false;
  // Free space for an unprivileged writer; only when mounted and readable.
  bool space_known = false;
  guint64 free_bytes = 0;
};

struct VolumeStatus {
  bool available = false;
  bool removed = false;
  bool full = false;
  bool read_only = false;
  bool exiting = false;

  bool operator== (const VolumeStatus &) const = default;
};

class VolumeTracker {
public:
  VolumeTracker (guint64 full_below, guint64 not_full_above)
      : full_below_ (full_below), not_full_above_ (not_full_above)
  {
  }

  // Returns: whether the status to announce changed (always on the first
  // observation). "DiskFull" turns on below full_below free bytes and off
  // only above not_full_above, so space hovering at one threshold does
  // not flood the bus.
  bool observe (const VolumeObservation &seen);
  // The status "Exiting" of an available volume. Returns: false when the
  // volume is not available (nothing to announce).
  bool exit ();
  const VolumeStatus &status () const { return status_; }

private:
  guint64 full_below_;
  guint64 not_full_above_;
  bool observed_ = false;
  VolumeStatus status_;
};
