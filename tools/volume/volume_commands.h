// The inspector's commands. Each returns the process's exit status.
#pragma once

#include <glib.h>

// Exit statuses of every command.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_PROBLEMS = 1;
constexpr int EXIT_COULD_NOT_RUN = 2;

int volume_ls (const gchar *mount_path, const gchar *recording_id, bool json);
int volume_verify (const gchar *mount_path);
int volume_timeline (const gchar *mount_path, const gchar *output_path);
