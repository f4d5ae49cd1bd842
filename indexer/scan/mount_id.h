/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which mount a directory lies on. A bind mount of a directory of the
// same file system has the device of its source, so comparing st_dev
// cannot tell it from the volume's own tree; the kernel's mount id can.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace indexer {

struct MountPlace {
  dev_t device = 0;
  guint64 mount_id = 0;

  bool operator== (const MountPlace &other) const
  {
    return device == other.device && mount_id == other.mount_id;
  }
  bool operator!= (const MountPlace &other) const { return !(*this == other); }
};

// The device and mount id of the open file @fd: statx(STATX_MNT_ID), or
// on kernels without it the "mnt_id" the kernel lists for the descriptor
// in /proc/self/fdinfo. FALSE with errno set when neither can be read.
bool mount_place_of (int fd, MountPlace *out);

}  // namespace indexer
