/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The inspector's commands. Each returns the process's exit status.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

// Exit statuses of every command.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_PROBLEMS = 1;
constexpr int EXIT_COULD_NOT_RUN = 2;

int volume_ls (const gchar *mount_path, const gchar *recording_id, bool json);
int volume_verify (const gchar *mount_path, bool json);

// What `timeline` draws: a span of time, one recording, one group.
struct TimelineOptions {
  std::optional<gint64> from_us;
  std::optional<gint64> to_us;
  std::optional<std::string> recording_id;
  std::optional<std::string> group_id;
};

// @output_path ends in ".svg" or ".html", or is "-" for SVG on stdout.
int volume_timeline (const gchar *mount_path, const gchar *output_path,
                     const TimelineOptions &options);
