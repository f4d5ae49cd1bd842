/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The recording id of an entry the producer roles made, as a std::string
// (empty when the entry has none).
#pragma once

#include <glib-object.h>

#include <string>

#include "rec_indexer.h"

inline std::string
recording_id_of (RecordingEntry *entry)
{
  gchar *id = nullptr;
  g_object_get (entry, "recording_id", &id, nullptr);
  std::string text (id != nullptr ? id : "");
  g_free (id);
  return text;
}
