// SPDX-License-Identifier: LGPL-2.1-or-later
#include "retention/retention_settings.h"

#include <cstring>

#include "util/glib_ptr.h"

namespace indexer {

namespace {

// Turns key file groups into retention settings and picks the ones that apply to a volume. The
// general group is read first, since each volume group starts as a copy of its result and replaces
// just the keys it names. Reading stops at the first bad value, and what was stored before it
// stays in the config.
constexpr const gchar *GROUP = "retention";

bool
bad_value (GError **error, const gchar *group, const gchar *key, const gchar *why)
{
  g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] %s: %s", group, key,
               why);
  return false;
}

bool
read_settings (GKeyFile *file, const gchar *group, RetentionSettings *s, GError **error)
{
  GError *local = nullptr;
  // An absent key leaves the caller's value in place, which is how defaults and overrides layer.
  if (g_key_file_has_key (file, group, "min-free-percent", nullptr)) {
    double v = g_key_file_get_double (file, group, "min-free-percent", &local);
    if (local != nullptr) {
      g_propagate_error (error, local);
      return false;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(v >= 0.0 && v < 100.0))
      return bad_value (error, group, "min-free-percent", "must be at least 0 and below 100");
    s->min_free_percent = v;
  }
  if (g_key_file_has_key (file, group, "max-age-days", nullptr)) {
    gint v = g_key_file_get_integer (file, group, "max-age-days", &local);
    if (local != nullptr) {
      g_propagate_error (error, local);
      return false;
    }
    if (v < 0)
      return bad_value (error, group, "max-age-days", "must not be negative");
    s->max_age_days = (guint) v;
  }
  if (g_key_file_has_key (file, group, "space-budget-bytes", nullptr)) {
    guint64 v = g_key_file_get_uint64 (file, group, "space-budget-bytes", &local);
    if (local != nullptr) {
      g_propagate_error (error, local);
      return false;
    }
    s->space_budget_bytes = v;
  }
  return true;
}

}  // namespace

const RetentionSettings &
RetentionConfig::for_volume (const std::string &volume_id) const
{
  auto found = volumes.find (volume_id);
  return found != volumes.end () ? found->second : defaults;
}

bool
retention_config_read (GKeyFile *file, RetentionConfig *config, GError **error)
{
  if (!read_settings (file, GROUP, &config->defaults, error))
    return false;
  if (g_key_file_has_key (file, GROUP, "check-interval-seconds", nullptr)) {
    GError *local = nullptr;
    gint v = g_key_file_get_integer (file, GROUP, "check-interval-seconds", &local);
    if (local != nullptr) {
      g_propagate_error (error, local);
      return false;
    }
    if (v < 1)
      return bad_value (error, GROUP, "check-interval-seconds", "must be at least 1");
    config->check_interval_seconds = (guint) v;
  }
  gsize n = 0;
  GStrvPtr groups (g_key_file_get_groups (file, &n));
  for (gsize i = 0; i < n; i++) {
    const gchar *g = groups.get ()[i];
    // The prefix is 10 characters with its space, so "retention card1" yields the id "card1";
    // plain "retention" and an empty id are skipped.
    if (strncmp (g, "retention ", 10) != 0 || g[10] == '\0')
      continue;
    // With 10 percent and 30 days as defaults, a group setting just max-age-days=7 ends with 10
    // percent and 7 days.
    RetentionSettings s = config->defaults;
    if (!read_settings (file, g, &s, error))
      return false;
    config->volumes[g + 10] = s;
  }
  return true;
}

}  // namespace indexer
