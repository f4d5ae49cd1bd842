/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The texts of the two metafiles, built from plain values so the metafile
// folder needs nothing from the recording model.
#pragma once

#include <glib.h>

struct RecordingMetafileFields {
  const gchar *recording_id;
  const gchar *group_id;        // NULL: not a group entry
  const gchar *source;          // NULL: none stored
  GTimeVal start_time;          // valid
  GTimeVal stop_time;           // written only when valid
  const gchar *video_encoding;  // NULL: no video track
  gint32 width;
  gint32 height;
  guint32 framerate_num;
  guint32 framerate_den;
  const gchar *audio_encoding;  // NULL: no audio track
  gint32 bitrate;
  gint32 samplerate;
  const gchar *trigger_name;
  const gchar *trigger_trigger;
  const gchar *trigger_type;
};

struct BlockMetafileFields {
  const gchar *block_id;
  const gchar *recording_id;
  GTimeVal start_time;  // written only when valid
  GTimeVal stop_time;   // written only when valid; decides the status
};

// Returns: (transfer full): the one-line document; its length in *length.
gchar *recording_metafile_text (const RecordingMetafileFields &fields, gsize *length);
gchar *block_metafile_text (const BlockMetafileFields &fields, gsize *length);
