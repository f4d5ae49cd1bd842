// How lock_file() waits for a lock that another process holds: by a clock
// of the test's own, whose sleeps take no time and may free the lock, so
// the waits between attempts are counted, not timed.
#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "metafile.h"
#include "metafile/file_lock_private.h"
#include "metafile_test_support.h"

namespace {

constexpr gulong LONGEST_WAIT_USEC = 100000;

gchar *directory;

// Time passes only by the waits of lock_file(); the holder of the lock
// lets it go during the wait numbered release_at (1 is the first).
struct FakeClock {
  gint64 now = 0;
  std::vector<gulong> waits;
  size_t release_at = 0;
  std::optional<LockHolder> holder;
};
FakeClock fake;

gint64
fake_now ()
{
  return fake.now;
}

void
fake_sleep (gulong microseconds)
{
  fake.waits.push_back (microseconds);
  fake.now += microseconds;
  if (fake.waits.size () == fake.release_at)
    fake.holder.reset ();  // returns once the holder has exited: the lock is free
}

const LockWaitClock fake_clock = { fake_now, fake_sleep };

void
start_fake_clock (size_t release_at, bool held)
{
  fake.now = g_get_monotonic_time ();
  fake.waits.clear ();
  fake.release_at = release_at;
  if (held)
    fake.holder.emplace (directory, -1);
  lock_file_set_clock (&fake_clock);
}

void
stop_fake_clock ()
{
  lock_file_set_clock (nullptr);
  fake.holder.reset ();
}

gulong
total_waited ()
{
  return std::accumulate (fake.waits.begin (), fake.waits.end (), 0UL);
}

struct FreedCase {
  const char *what;
  bool held;
  size_t release_at;  // the wait during which the other process lets go
};

// A lock that is free again soon is taken soon after: the first waits are
// short, so nothing near 100 ms is slept for a lock held a few
// milliseconds.
void
test_lock_freed_soon_is_taken_soon ()
{
  const FreedCase cases[] = {
    { "free lock", false, 0 },
    { "freed during the first wait", true, 1 },
    { "freed during the fifth wait", true, 5 },
  };
  for (const FreedCase &c : cases) {
    g_test_message ("%s", c.what);
    start_fake_clock (c.release_at, c.held);
    int fd = lock_file (directory);
    stop_fake_clock ();
    g_assert_cmpint (fd, >=, 0);
    unlock_file (fd);
    // Taken at the first attempt after the holder let go.
    g_assert_cmpuint (fake.waits.size (), ==, c.release_at);
    if (!fake.waits.empty ())
      g_assert_cmpuint (fake.waits.front (), <=, 1000);
    g_assert_cmpuint (total_waited (), <, LONGEST_WAIT_USEC / 2);
  }
}

// Held for good: the waits grow to 100 ms and no further, and the lock is
// given up once 30 seconds have been waited, with the time-out message.
void
test_lock_held_gives_up_after_30_seconds ()
{
  start_fake_clock (0, true);
  std::string timeout = std::string ("Failed to lock '") + directory + "': time out";
  g_test_expect_message (NULL, G_LOG_LEVEL_INFO, timeout.c_str ());
  int fd = lock_file (directory);
  int error = errno;
  g_test_assert_expected_messages ();
  stop_fake_clock ();

  g_assert_cmpint (fd, ==, -1);
  g_assert_cmpint (error, ==, EWOULDBLOCK);
  g_assert_cmpuint (total_waited (), >=, LOCK_WAIT_LIMIT_USEC);
  g_assert_cmpuint (total_waited (), <=, LOCK_WAIT_LIMIT_USEC + LONGEST_WAIT_USEC);
  g_assert_cmpuint (*std::max_element (fake.waits.begin (), fake.waits.end ()), ==,
                    LONGEST_WAIT_USEC);
  // Each wait at least as long as the one before, but for a last one cut
  // to what was left of the 30 seconds.
  g_assert_true (std::is_sorted (fake.waits.begin (), fake.waits.end () - 1));
  // After the short first waits, a long-held lock is tried about ten
  // times a second, as before.
  g_assert_cmpuint (fake.waits.size (), <=, LOCK_WAIT_LIMIT_USEC / LONGEST_WAIT_USEC + 20);
}

// A write whose 30 seconds went by in its queue still tries once.
void
test_no_time_left_tries_once ()
{
  for (bool held : { false, true }) {
    start_fake_clock (0, held);
    if (held)
      g_test_expect_message (NULL, G_LOG_LEVEL_INFO, "Failed to lock '*': time out");
    int fd = lock_file_within (directory, 0);
    g_test_assert_expected_messages ();
    stop_fake_clock ();
    g_assert_cmpint (fd >= 0, ==, !held);
    g_assert_cmpuint (fake.waits.size (), ==, 0);
    unlock_file (fd);
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  directory = g_dir_make_tmp ("recindex-file-lock-XXXXXX", NULL);
  g_assert_nonnull (directory);

  g_test_add_func ("/file-lock/freed-soon-is-taken-soon", test_lock_freed_soon_is_taken_soon);
  g_test_add_func ("/file-lock/held-gives-up-after-30-seconds",
                   test_lock_held_gives_up_after_30_seconds);
  g_test_add_func ("/file-lock/no-time-left-tries-once", test_no_time_left_tries_once);
  int result = g_test_run ();

  g_rmdir (directory);
  g_free (directory);
  return result;
}
