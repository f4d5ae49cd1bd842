// SPDX-License-Identifier: LGPL-2.1-or-later
// The text of a block's metafile: one line of XML naming the block, its
// recording, its times and whether it is still being recorded. Values are
// escaped like those of the recording metafile; ordinary identifiers come
// out unchanged.
#include "metafile/metafile_texts.h"

#include "metafile/metafile_markup.h"
#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/time_text.h"

namespace {

constexpr gsize RESERVED_BYTES = 500;

// Only called with a valid time; one without text (a block the indexer
// knows, as the producer's blocks never start at such a time) is written
// as the empty text.
void
append_time (GString *out, const gchar *open, GTimeVal time, const gchar *close)
{
  g_string_append (out, open);
  append_escaped_value (out, time_text_or (time, "").get ());
  g_string_append (out, close);
}

}  // namespace

gchar *
block_metafile_text (const BlockMetafileFields &fields, gsize *length)
{
  const MarkupText block_id (fields.block_id), recording_id (fields.recording_id);
  BlockMetafileFields f = fields;
  f.block_id = block_id.get ();
  f.recording_id = recording_id.get ();
  GString *out = g_string_sized_new (RESERVED_BYTES);
  bool stopped = rec_indexer_valid_time (f.stop_time);

  // Written once when a block opens and once when it closes: the literal
  // pieces go in as they are, only the values are escaped.
  g_string_append (out, "<RecordingBlock RecordingBlockToken=\"");
  append_escaped_value (out, f.block_id);
  g_string_append (out, "\" ><RecordingToken>");
  append_escaped_value (out, f.recording_id);
  g_string_append (out, "</RecordingToken>");
  if (rec_indexer_valid_time (f.start_time))
    append_time (out, "<StartTime>", f.start_time, "</StartTime>");
  if (stopped)
    append_time (out, "<StopTime>", f.stop_time, "</StopTime>");
  g_string_append (out, stopped ? "<Status>Complete</Status>" : "<Status>Recording</Status>");
  g_string_append (out, "</RecordingBlock>");

  *length = out->len;
  return g_string_free (out, FALSE);
}
