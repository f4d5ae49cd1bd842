// SPDX-License-Identifier: LGPL-2.1-or-later
// The time helpers and the ISO 8601 texts against exact arithmetic: sums,
// differences and shifts are what 128-bit arithmetic says, stopping at the
// ends of a GTimeVal's range; every time with a text reads back as itself;
// any text GLib reads as a time with a text writes back to one that reads
// as the same time.
#include <glib.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "rec_indexer_time.h"
#include "util/time_difference.h"
#include "util/time_text.h"

namespace {

using Wide = __int128;
constexpr Wide USEC = 1000000;

// Cannot overflow: a 64-bit count of seconds times a million is below 1e25, and the type holds
// about 1.7e38. Microseconds outside 0 to 999999 are simply added, so {1, -1} is 999999.
Wide
exact (const GTimeVal &t)
{
  return static_cast<Wide> (t.tv_sec) * USEC + t.tv_usec;
}

// The GTimeVal of @total microseconds, or the end of the range it passes.
GTimeVal
clamped (Wide total)
{
  // The range ends with the last microsecond of second G_MAXLONG and begins with the first of
  // second G_MINLONG.
  const Wide latest = static_cast<Wide> (G_MAXLONG) * USEC + (USEC - 1);
  const Wide earliest = static_cast<Wide> (G_MINLONG) * USEC;
  if (total > latest)
    return { G_MAXLONG, static_cast<glong> (USEC - 1) };
  if (total < earliest)
    return { G_MINLONG, 0 };
  Wide sec = total / USEC;
  Wide usec = total % USEC;
  // Division truncates toward zero, so a negative total needs a borrow to keep the microseconds
  // from 0 to 999999: -1500000 gives -1 and -500000, which becomes {-2, 500000}.
  if (usec < 0) {
    usec += USEC;
    sec -= 1;
  }
  return { static_cast<glong> (sec), static_cast<glong> (usec) };
}

std::string
show (const GTimeVal &t)
{
  return "{" + std::to_string (t.tv_sec) + ", " + std::to_string (t.tv_usec) + "}";
}

void
expect_equal (const char *what, const GTimeVal &got, const GTimeVal &want, const std::string &input)
{
  if (got.tv_sec != want.tv_sec || got.tv_usec != want.tv_usec)
    fuzz::fail (what, input + ": got " + show (got) + ", want " + show (want));
}

GTimeVal
any_time (FuzzedDataProvider &in)
{
  // The cases are unrestricted fields, times around the last second with a text, times at the top
  // of the range where sums must clamp, and the invalid time.
  switch (in.ConsumeIntegralInRange (0, 3)) {
  case 0:
    return { in.ConsumeIntegral<glong> (), in.ConsumeIntegral<glong> () };
  case 1:
    return { in.ConsumeIntegralInRange<glong> (0, LAST_SECOND_WITH_TEXT + 2),
             in.ConsumeIntegralInRange<glong> (0, 999999) };
  case 2:
    return { in.ConsumeIntegralInRange<glong> (G_MAXLONG - 2, G_MAXLONG),
             in.ConsumeIntegralInRange<glong> (0, 999999) };
  default:
    return { -1, -1 };
  }
}

bool
is_valid (const GTimeVal &t)
{
  return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec <= 999999;
}

void
check_arithmetic (const GTimeVal &a, const GTimeVal &b, gint64 shift)
{
  const std::string input = show (a) + " " + show (b) + " " + std::to_string (shift);
  if (rec_indexer_valid_time (a) != is_valid (a))
    fuzz::fail ("validity", input);

  GTimeVal duration;
  gboolean computed = rec_indexer_compute_duration (a, b, &duration);
  if (computed != (is_valid (a) && is_valid (b)))
    fuzz::fail ("duration result", input);
  expect_equal ("duration", duration,
                computed ? clamped (exact (a) - exact (b)) : GTimeVal{ -1, -1 }, input);

  GTimeVal sum = b;
  gboolean added = rec_indexer_sum_time_val (a, &sum);
  if (added != (is_valid (a) && is_valid (b)))
    fuzz::fail ("sum result", input);
  expect_equal ("sum", sum, added ? clamped (exact (a) + exact (b)) : b, input);

  if (is_valid (a)) {
    GTimeVal moved = a;
    rec_indexer_time_val_add (&moved, shift);
    expect_equal ("shift", moved, clamped (exact (a) + shift), input);
  }

  // The distance is exact for times whose microseconds are those of a
  // time (the invalid time's -1 included); for any others it only has to
  // be defined, which the sanitizers check.
  gint64 between = microseconds_between (a, b);
  if (a.tv_usec >= -1 && a.tv_usec <= 999999 && b.tv_usec >= -1 && b.tv_usec <= 999999) {
    Wide distance = exact (b) - exact (a);
    Wide want = distance > G_MAXINT64 ? G_MAXINT64 : distance < G_MININT64 ? G_MININT64 : distance;
    if (between != static_cast<gint64> (want))
      fuzz::fail ("distance", input);
  }

  if (is_valid (a)) {
    struct tm local = get_time_based_on_zone (&a);
    if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 0 || local.tm_mday > 31
        || local.tm_hour < 0 || local.tm_hour > 23)
      fuzz::fail ("local time fields", input);
  }
}

bool
has_text_form (const char *text, bool fraction)
{
  // YYYY-MM-DDTHH:MM:SS[.ffffff]Z
  const char *form = fraction ? "dddd-dd-ddTdd:dd:dd.ddddddZ" : "dddd-dd-ddTdd:dd:ddZ";
  size_t i = 0;
  for (; form[i] != '\0'; i++) {
    if (text[i] == '\0')
      return false;
    if (form[i] == 'd' ? !g_ascii_isdigit (text[i]) : text[i] != form[i])
      return false;
  }
  // Nothing may follow the final Z.
  return text[i] == '\0';
}

void
check_text_of (const GTimeVal &t)
{
  GCharPtr text = time_text (t);
  if (!time_has_text (t)) {
    if (text)
      fuzz::fail ("text of a time without one", show (t));
    return;
  }
  // The fraction appears only for nonzero microseconds, and then with all six digits: {0, 500000}
  // is "1970-01-01T00:00:00.500000Z".
  if (!text || !has_text_form (text.get (), t.tv_usec != 0))
    fuzz::fail ("text form", show (t) + " -> " + (text ? text.get () : "NULL"));
  GTimeVal back;
  if (!g_time_val_from_iso8601 (text.get (), &back))
    fuzz::fail ("text reads back", text.get ());
  expect_equal ("text round trip", back, t, text.get ());
}

void
check_text (const std::string &text)
{
  GTimeVal read;
  // Text that GLib refuses, or whose time has no text, is no failure; most raw input ends here.
  if (!g_time_val_from_iso8601 (text.c_str (), &read) || !time_has_text (read))
    return;
  GCharPtr written = time_text (read);
  GTimeVal again;
  if (!written || !g_time_val_from_iso8601 (written.get (), &again))
    fuzz::fail ("written text reads back", text);
  // Times are compared, not texts, because one time can be spelled in several ways, for instance
  // with a zone offset.
  expect_equal ("text read, written, read", again, read, text);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz::quiet_but_strict_log ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  GTimeVal a = any_time (in);
  GTimeVal b = any_time (in);
  gint64 shift = in.ConsumeIntegral<gint64> ();
  check_arithmetic (a, b, shift);
  check_text_of (a);
  // This takes all that is left of the input, so it has to come after the other draws.
  check_text (in.ConsumeRemainingBytesAsString ());
  return 0;
}
