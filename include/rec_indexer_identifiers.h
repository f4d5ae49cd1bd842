/* Recording and block identifiers.
 *
 * "%4d%02d%02d_%02d%02d%02d_%04X" of the local time and a random number that
 * repeats none of the last ten issued; recording identifiers add "_" and
 * the hardware address of "eth0" once it could be read.
 */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Returns: (transfer full): a new block identifier; free with g_free(). */
RECINDEX_API gchar *utils_create_block_id (const GTimeVal *time);
/* Returns: (transfer full): a new recording identifier; free with g_free(). */
RECINDEX_API gchar *utils_create_recording_id (const GTimeVal *time);

/* Pass-throughs to socket(), close() and ioctl(): the identifier routine
 * reaches the network interface only through these. */
RECINDEX_API int socket_wrapper (int domain, int type, int protocol);
RECINDEX_API int close_wrapper (int fd);
RECINDEX_API int ioctl_wrapper (int fd, unsigned long request, ...);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
