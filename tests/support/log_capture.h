/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the library logs (it uses no log domain), captured from any thread
// while a LogCapture exists: the traces a test looks for, and WARNINGs
// that would otherwise end the test (captured ones are not fatal).
//
// log_capture_install() once, in main() after g_test_init(): outside a
// capture, DEBUG messages of every domain are dropped (G_MESSAGES_DEBUG is
// set only for the library's traces, and a debug line on standard output
// would break the TAP stream) and everything else goes to GLib's default
// writer, fatal as usual.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace log_capture_detail {

struct State {
  State ()
  {
    g_mutex_init (&lock);
    g_cond_init (&logged);
  }
  GMutex lock;
  GCond logged;  // broadcast with every captured line
  bool active = false;
  std::vector<std::string> lines;  // "LEVEL: message"
};

// Never destroyed: a thread of the library may still log while the
// process exits.
inline State &
state ()
{
  static State *s = new State;
  return *s;
}

inline const gchar *
level_name (GLogLevelFlags level)
{
  if (level & G_LOG_LEVEL_WARNING)
    return "WARNING";
  if (level & G_LOG_LEVEL_INFO)
    return "INFO";
  return "DEBUG";
}

inline void
handler (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  State &s = state ();
  g_mutex_lock (&s.lock);
  bool active = s.active;
  if (active) {
    s.lines.push_back (std::string (level_name (level)) + ": " + message);
    g_cond_broadcast (&s.logged);
  }
  g_mutex_unlock (&s.lock);
  if (!active && !(level & G_LOG_LEVEL_DEBUG))
    g_log_default_handler (domain, level, message, nullptr);
}

inline GLogWriterOutput
writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if (level & G_LOG_LEVEL_DEBUG)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

inline gboolean
fatal_handler (const gchar *, GLogLevelFlags level, const gchar *, gpointer)
{
  State &s = state ();
  g_mutex_lock (&s.lock);
  bool captured = s.active && (level & G_LOG_LEVEL_WARNING);
  g_mutex_unlock (&s.lock);
  return !captured;
}

}  // namespace log_capture_detail

inline void
log_capture_install ()
{
  g_log_set_writer_func (log_capture_detail::writer, nullptr, nullptr);
  // The library logs without a domain; the service's parts, linked into
  // the tests that drive them, with theirs.
  for (const gchar *domain : { (const gchar *) nullptr, "recindex-indexerd", "recindex-scan" })
    g_log_set_handler (domain,
                       (GLogLevelFlags) (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO | G_LOG_LEVEL_WARNING
                                         | G_LOG_FLAG_FATAL),
                       log_capture_detail::handler, nullptr);
}

class LogCapture {
public:
  // The test framework forgets a fatal handler after each test: set here.
  LogCapture ()
  {
    set_active (true);
    g_test_log_set_fatal_handler (log_capture_detail::fatal_handler, nullptr);
  }
  ~LogCapture ()
  {
    g_test_log_set_fatal_handler (nullptr, nullptr);
    set_active (false);
  }
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  std::vector<std::string> lines () const
  {
    log_capture_detail::State &s = log_capture_detail::state ();
    g_mutex_lock (&s.lock);
    std::vector<std::string> copy = s.lines;
    g_mutex_unlock (&s.lock);
    return copy;
  }

  // The lines that match the glob @pattern.
  guint count (const gchar *pattern) const { return count_in (lines (), pattern); }

  // Waits up to @timeout_ms for a line matching @pattern (one logged on
  // another thread).
  bool wait_for (const gchar *pattern, guint timeout_ms) const
  {
    log_capture_detail::State &s = log_capture_detail::state ();
    gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
    g_mutex_lock (&s.lock);
    bool found = count_in (s.lines, pattern) != 0;
    while (!found && g_cond_wait_until (&s.logged, &s.lock, deadline))
      found = count_in (s.lines, pattern) != 0;
    found = found || count_in (s.lines, pattern) != 0;
    g_mutex_unlock (&s.lock);
    return found;
  }

  void clear ()
  {
    log_capture_detail::State &s = log_capture_detail::state ();
    g_mutex_lock (&s.lock);
    s.lines.clear ();
    g_mutex_unlock (&s.lock);
  }

  // Fails the test unless each pattern matches a line, in this order
  // (other lines may stand between them); the message shows all lines.
  void assert_in_order (const std::vector<std::string> &patterns) const
  {
    std::vector<std::string> all = lines ();
    size_t at = 0;
    for (const std::string &pattern : patterns) {
      while (at < all.size () && !g_pattern_match_simple (pattern.c_str (), all[at].c_str ()))
        at++;
      if (at == all.size ())
        g_error ("'%s' not logged in order; the log:\n%s", pattern.c_str (), joined (all).c_str ());
      at++;
    }
  }

private:
  static guint count_in (const std::vector<std::string> &lines, const gchar *pattern)
  {
    guint n = 0;
    for (const std::string &line : lines)
      n += g_pattern_match_simple (pattern, line.c_str ()) ? 1 : 0;
    return n;
  }

  static void set_active (bool active)
  {
    log_capture_detail::State &s = log_capture_detail::state ();
    g_mutex_lock (&s.lock);
    s.active = active;
    s.lines.clear ();
    g_mutex_unlock (&s.lock);
  }

  static std::string joined (const std::vector<std::string> &lines)
  {
    std::string text;
    for (const std::string &line : lines)
      text += line + "\n";
    return text;
  }
};
