// SPDX-License-Identifier: LGPL-2.1-or-later
// Identifiers with the operating system and the random generator played by
// this program: the library reaches both through the dynamic linker, so the
// definitions below stand in for the real ones.
#include "rec_indexer_identifiers.h"

#include <glib.h>

#include <net/if.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <deque>

namespace {

struct Interface {
  int socket_result = -1;
  bool ioctl_fails = true;
  guchar address[6] = {};
  int socket_calls = 0;
  int ioctl_calls = 0;
  int close_calls = 0;
  int last_closed_fd = -1;
} eth;

struct Generator {
  std::deque<gint32> script;
  gint32 fallback = 30000;  // distinct numbers once the script is used up
  int draws = 0;
} generator;

const GTimeVal MOMENT = { 1425445567, 0 };  // 2015-03-04 05:06:07 UTC

gchar *
recording_id ()
{
  return utils_create_recording_id (&MOMENT);
}

void
set_address (guchar a, guchar b, guchar c, guchar d, guchar e, guchar f)
{
  const guchar bytes[6] = { a, b, c, d, e, f };
  memcpy (eth.address, bytes, sizeof bytes);
}

void
assert_id (gchar *id, const gchar *expected)
{
  g_assert_cmpstr (id, ==, expected);
  g_free (id);
}

// Runs in one process in this order: what was read stays read.
void
test_address_suffix_read_once ()
{
  generator.script = { 0x0101, 0x0102, 0x0103, 0x1A2B, 0x0105, 0x0106, 0x0107 };

  eth.socket_result = -1;
  assert_id (recording_id (), "20150304_050607_0101");
  g_assert_cmpint (eth.socket_calls, ==, 1);
  g_assert_cmpint (eth.ioctl_calls, ==, 0);
  g_assert_cmpint (eth.close_calls, ==, 0);

  // A socket, but no "eth0": the socket is closed, nothing is remembered.
  eth.socket_result = 77;
  eth.ioctl_fails = true;
  assert_id (recording_id (), "20150304_050607_0102");
  g_assert_cmpint (eth.socket_calls, ==, 2);
  g_assert_cmpint (eth.ioctl_calls, ==, 1);
  g_assert_cmpint (eth.close_calls, ==, 1);
  g_assert_cmpint (eth.last_closed_fd, ==, 77);

  // A block id never asks for the address.
  assert_id (utils_create_block_id (&MOMENT), "20150304_050607_0103");
  g_assert_cmpint (eth.socket_calls, ==, 2);

  // The interface comes up.
  eth.ioctl_fails = false;
  set_address (0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
  assert_id (recording_id (), "20150304_050607_1A2B_0A1B2C3D4E5F");
  g_assert_cmpint (eth.socket_calls, ==, 3);
  g_assert_cmpint (eth.ioctl_calls, ==, 2);
  g_assert_cmpint (eth.close_calls, ==, 2);
  g_assert_cmpint (eth.last_closed_fd, ==, 77);

  // Known from now on: a changed address or a lost interface changes nothing.
  set_address (0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54);
  assert_id (recording_id (), "20150304_050607_0105_0A1B2C3D4E5F");
  eth.socket_result = -1;
  assert_id (recording_id (), "20150304_050607_0106_0A1B2C3D4E5F");
  g_assert_cmpint (eth.socket_calls, ==, 3);

  // Still no suffix on block ids.
  assert_id (utils_create_block_id (&MOMENT), "20150304_050607_0107");
  g_assert_cmpint (eth.socket_calls, ==, 3);
}

guint
number_of (gchar *id)
{
  guint number = (guint) g_ascii_strtoull (id + 16, nullptr, 16);
  g_free (id);
  return number;
}

// Makes an id of alternating kind from the given draws; returns its number.
guint
id_from_draws (std::initializer_list<gint32> draws, int index)
{
  generator.script = draws;
  int before = generator.draws;
  guint number = number_of (index % 2 ? recording_id () : utils_create_block_id (&MOMENT));
  g_assert_cmpint (generator.draws - before, ==, (int) draws.size ());
  g_assert_true (generator.script.empty ());
  return number;
}

void
test_ring_of_ten_shared_by_both_kinds ()
{
  // Push out whatever earlier tests left in the ring.
  for (int i = 0; i < 10; i++)
    id_from_draws ({ 60001 + i }, i);

  for (int i = 0; i < 10; i++)
    g_assert_cmpuint (id_from_draws ({ 1 + i }, i), ==, (guint) (1 + i));

  // 1, 5 and 10 are among the last ten: drawn again until a fresh one comes.
  g_assert_cmpuint (id_from_draws ({ 1, 5, 10, 11 }, 10), ==, 11u);
  // 1 has now left the ring (the oldest is overwritten), 2 is next to go.
  g_assert_cmpuint (id_from_draws ({ 1 }, 11), ==, 1u);
  g_assert_cmpuint (id_from_draws ({ 1, 11, 2 }, 12), ==, 2u);
  // The last ten are now 4..10, 11, 1, 2: 4 is refused, 3 has just left.
  g_assert_cmpuint (id_from_draws ({ 4, 3 }, 13), ==, 3u);
}

}  // namespace

extern "C" {

int
socket_wrapper (int domain, int type, int protocol)
{
  g_assert_cmpint (domain, ==, AF_INET);
  g_assert_cmpint (type, ==, SOCK_DGRAM);
  g_assert_cmpint (protocol, ==, 0);
  eth.socket_calls++;
  return eth.socket_result;
}

int
ioctl_wrapper (int fd, unsigned long request, ...)
{
  va_list args;
  va_start (args, request);
  auto *ifr = (struct ifreq *) va_arg (args, void *);
  va_end (args);

  g_assert_cmpint (fd, ==, eth.socket_result);
  g_assert_cmpuint (request, ==, SIOCGIFHWADDR);
  g_assert_cmpstr (ifr->ifr_name, ==, "eth0");
  eth.ioctl_calls++;
  if (eth.ioctl_fails)
    return -1;
  // Bytes beyond the first six must not reach the text.
  memset (ifr->ifr_hwaddr.sa_data, 0xEE, sizeof ifr->ifr_hwaddr.sa_data);
  memcpy (ifr->ifr_hwaddr.sa_data, eth.address, sizeof eth.address);
  return 0;
}

int
close_wrapper (int fd)
{
  eth.close_calls++;
  eth.last_closed_fd = fd;
  return 0;
}

gint32
g_random_int_range (gint32 begin, gint32 end)
{
  // 1 to 65534: never 0000, never FFFF.
  g_assert_cmpint (begin, ==, 1);
  g_assert_cmpint (end, ==, 65535);
  generator.draws++;
  if (generator.script.empty ())
    return generator.fallback++;
  gint32 next = generator.script.front ();
  generator.script.pop_front ();
  return next;
}

}  // extern "C"

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_setenv ("TZ", "UTC0", TRUE);
  g_test_add_func ("/identifiers/address-suffix-read-once", test_address_suffix_read_once);
  g_test_add_func ("/identifiers/ring-of-ten-shared-by-both-kinds",
                   test_ring_of_ten_shared_by_both_kinds);
  return g_test_run ();
}
