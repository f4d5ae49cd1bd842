// SPDX-License-Identifier: LGPL-2.1-or-later
#include "volume_status.h"

bool
VolumeTracker::observe (const VolumeObservation &seen)
{
  VolumeStatus next;
  next.available = seen.mounted;
  // A card that is not there at start is as good as removed.
  next.removed = !seen.mounted;
  next.read_only = seen.mounted && seen.read_only;
  if (seen.mounted && seen.space_known) {
    if (status_.full && status_.available)
      next.full = seen.free_bytes <= not_full_above_;
    else
      next.full = seen.free_bytes < full_below_;
  } else if (seen.mounted) {
    next.full = status_.full;
  }
  bool changed = !observed_ || !(next == status_);
  observed_ = true;
  status_ = next;
  return changed;
}

bool
VolumeTracker::exit ()
{
  if (!status_.available || status_.exiting)
    return false;
  status_.exiting = true;
  return true;
}
