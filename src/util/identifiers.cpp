// SPDX-License-Identifier: LGPL-2.1-or-later
// Recording and block identifiers: local date and time of the named moment,
// a random number that repeats none of the last ten issued (of either kind)
// and, for recordings, the hardware address of "eth0". A block's
// identifier is moreover none its recording already has (see
// identifiers_private.h).
//
// The identifier lock is taken last in the library's lock order and guards
// all state below for the whole making of one identifier.
#include "rec_indexer_identifiers.h"

#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/identifiers_private.h"

#include <net/if.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace {

constexpr const char *ADDRESS_INTERFACE = "eth0";
constexpr gsize ADDRESS_TEXT_LENGTH = 12;

GMutex id_lock;
std::array<guint16, 10> recent_numbers GUARDED_BY (id_lock);
gsize recent_write_index GUARDED_BY (id_lock);
// Read once with success, then kept for the life of the process.
gchar address_text[ADDRESS_TEXT_LENGTH + 1] GUARDED_BY (id_lock);
bool address_known GUARDED_BY (id_lock);

bool
is_recent_number (guint16 number) REQUIRES (id_lock)
{
  for (guint16 recent : recent_numbers) {
    if (recent == number)
      return true;
  }
  return false;
}

guint16
draw_unrepeated_number_locked () REQUIRES (id_lock)
{
  guint16 number;
  // 0 is never drawn, so the unused slots of a fresh ring never match.
  do {
    number = (guint16) g_random_int_range (1, 65535);
  } while (is_recent_number (number));
  recent_numbers[recent_write_index] = number;
  recent_write_index = (recent_write_index + 1) % recent_numbers.size ();
  return number;
}

// Goes through the exported wrappers so that a test or a device port can
// stand in for the operating system.
bool
read_interface_address_locked () REQUIRES (id_lock)
{
  int fd = socket_wrapper (AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;

  struct ifreq request = {};
  g_strlcpy (request.ifr_name, ADDRESS_INTERFACE, sizeof request.ifr_name);
  if (ioctl_wrapper (fd, SIOCGIFHWADDR, &request) < 0) {
    close_wrapper (fd);
    return false;
  }
  const auto *hw = (const guchar *) request.ifr_hwaddr.sa_data;
  close_wrapper (fd);

  g_snprintf (address_text, sizeof address_text, "%02X%02X%02X%02X%02X%02X", hw[0], hw[1], hw[2],
              hw[3], hw[4], hw[5]);
  address_known = true;
  return true;
}

gchar *
create_id (const GTimeVal *time, bool with_address)
{
  GString *id = g_string_new (nullptr);
  MutexLock lock (&id_lock);

  struct tm local = get_time_based_on_zone (time);
  guint16 number = draw_unrepeated_number_locked ();
  // The year in 64 bits: tm_year + 1900 overflows an int for the last
  // years localtime_r() can express.
  g_string_append_printf (id, "%4" G_GINT64_FORMAT "%02d%02d_%02d%02d%02d_%04X",
                          static_cast<gint64> (local.tm_year) + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, number);

  // Without an address the identifier simply ends after the number; the
  // read is tried again with the next recording identifier.
  if (with_address && (address_known || read_interface_address_locked ()))
    g_string_append_printf (id, "_%s", address_text);

  return g_string_free (id, FALSE);
}

}  // namespace

gchar *
utils_create_block_id (const GTimeVal *time)
{
  return create_id (time, false);
}

gchar *
utils_create_untaken_block_id (const GTimeVal *time, BlockIdTaken taken, gpointer user_data)
{
  for (guint draw = 0; draw < BLOCK_ID_DRAWS; draw++) {
    GCharPtr id (create_id (time, false));
    if (!taken (id.get (), user_data))
      return id.release ();
  }
  return nullptr;
}

gchar *
utils_create_recording_id (const GTimeVal *time)
{
  return create_id (time, true);
}

int
socket_wrapper (int domain, int type, int protocol)
{
  return socket (domain, type, protocol);
}

int
close_wrapper (int fd)
{
  return close (fd);
}

int
ioctl_wrapper (int fd, unsigned long request, ...)
{
  va_list args;
  va_start (args, request);
  void *argument = va_arg (args, void *);
  va_end (args);
  return ioctl (fd, request, argument);
}
