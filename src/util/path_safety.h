/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What may reach a path on a volume: identifiers and directory names from
// producers or from the indexer must not lead outside the volume.
#pragma once

#include <glib.h>

// One path component: not empty, no "/", not "." or "..".
bool path_is_single_component (const gchar *name);
// A relative path made of single components ("a/b/c"), no empty, "." or
// ".." component, not starting with "/".
bool path_is_safe_relative (const gchar *path);
