// SPDX-License-Identifier: LGPL-2.1-or-later
#include "metafile_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/unique_fd.h"

namespace indexer {

namespace {

bool
read_all (int fd, gsize size, std::string *content, int *error_number)
{
  content->resize (size);
  gsize done = 0;
  while (done < size) {
    ssize_t n = read (fd, content->data () + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error_number = errno;
      return false;
    }
    if (n == 0)
      break;  // shrank while being read: what is there is what we judge
    done += (gsize) n;
  }
  content->resize (done);
  return true;
}

}  // namespace

bool
metafile_read_at (int dir_fd, const gchar *name, std::string *content, struct stat *status,
                  int *error_number)
{
  // O_NONBLOCK: a fifo swapped in for the file must not hang the scan.
  UniqueFd fd (openat (dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get () < 0) {
    *error_number = errno;
    return false;
  }
  struct stat &st = *status;
  if (fstat (fd.get (), &st) != 0) {
    *error_number = errno;
    return false;
  }
  if (!S_ISREG (st.st_mode)) {
    *error_number = EINVAL;
    return false;
  }
  if ((guint64) st.st_size > METAFILE_MAX_BYTES) {
    *error_number = EFBIG;
    return false;
  }
  return read_all (fd.get (), (gsize) st.st_size, content, error_number);
}

}  // namespace indexer
