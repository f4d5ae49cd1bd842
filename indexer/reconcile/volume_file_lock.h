/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volume's file lock as the service takes it: the exclusive flock()
// on the mount directory that every metafile writer of the volume holds
// around its write. While the service holds it no write is in progress,
// so what a write leaves behind is a leftover of one that died.
#pragma once

#include <glib.h>

namespace indexer {

class VolumeFileLock {
public:
  // Tries without blocking, retrying after short waits for at most
  // @max_wait_usec: producers wait for the lock too, and the service must
  // never keep them waiting long. Check held() afterwards.
  VolumeFileLock (const gchar *mount_path, gint64 max_wait_usec);
  ~VolumeFileLock ();
  VolumeFileLock (const VolumeFileLock &) = delete;
  VolumeFileLock &operator= (const VolumeFileLock &) = delete;

  bool held () const { return fd_ >= 0; }
  // The locked mount directory, open for fd-relative calls.
  int fd () const { return fd_; }
  // Why it is not held: errno of the failing call, EWOULDBLOCK when the
  // wait ran out.
  int error_number () const { return error_number_; }

private:
  int fd_ = -1;
  int error_number_ = 0;
};

}  // namespace indexer
