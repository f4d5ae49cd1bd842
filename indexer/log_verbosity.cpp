// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log_verbosity.h"

namespace indexer {

namespace {

gint verbose_flag = 0;     // atomic
bool user_filter = false;  // G_MESSAGES_DEBUG was set by the user

GLogWriterOutput
write_message (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  bool chatty = (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0;
  if (chatty && !g_atomic_int_get (&verbose_flag) && !user_filter)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

}  // namespace

void
log_verbosity_install (bool verbose)
{
  user_filter = g_getenv ("G_MESSAGES_DEBUG") != nullptr;
  // GLib's default writer shows INFO and DEBUG only for the domains this
  // names; the writer above chooses instead.
  if (!user_filter)
    g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  g_atomic_int_set (&verbose_flag, verbose ? 1 : 0);
  g_log_set_writer_func (write_message, nullptr, nullptr);
}

void
log_verbosity_set (bool verbose)
{
  g_atomic_int_set (&verbose_flag, verbose ? 1 : 0);
}

}  // namespace indexer
