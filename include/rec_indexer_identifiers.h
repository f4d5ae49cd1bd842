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

/**
 * utils_create_block_id:
 * @time: the time the id is made from; only its seconds are read, in local
 *   time
 *
 * Makes a block identifier: "YYYYMMDD_HHMMSS_XXXX", the local date and
 * time and a random hexadecimal number that repeats none of the last ten
 * issued. Any thread (takes the identifier lock).
 *
 * Returns: (transfer full): the new id, never %NULL; free it with g_free()
 */
RECINDEX_API gchar *utils_create_block_id (const GTimeVal *time);

/**
 * utils_create_recording_id:
 * @time: the time the id is made from; only its seconds are read
 *
 * Makes a recording identifier: a block identifier's form, then "_" and
 * the hardware address of "eth0" once it could be read. Any thread.
 *
 * Returns: (transfer full): the new id, never %NULL; free it with g_free()
 */
RECINDEX_API gchar *utils_create_recording_id (const GTimeVal *time);

/* Pass-throughs to socket(), close() and ioctl(): the identifier routine
 * reaches the network interface only through these. */

/**
 * socket_wrapper:
 * @domain: as socket()
 * @type: as socket()
 * @protocol: as socket()
 *
 * socket(), through which the identifier routine reaches the network
 * interface (a test or port may interpose it).
 *
 * Returns: the descriptor, or -1 with errno set
 */
RECINDEX_API int socket_wrapper (int domain, int type, int protocol);

/**
 * close_wrapper:
 * @fd: a descriptor
 *
 * close(), as socket_wrapper().
 *
 * Returns: 0, or -1 with errno set
 */
RECINDEX_API int close_wrapper (int fd);

/**
 * ioctl_wrapper:
 * @fd: a descriptor
 * @request: the request
 * @...: the request's one argument
 *
 * ioctl(), as socket_wrapper().
 *
 * Returns: the call's result, -1 with errno set on failure
 */
RECINDEX_API int ioctl_wrapper (int fd, unsigned long request, ...);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
