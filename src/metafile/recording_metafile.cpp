// SPDX-License-Identifier: LGPL-2.1-or-later
// The text of a recording's metafile: one line of XML, every inserted value
// escaped, numbers written as in the C locale whatever the producer's
// locale is.
#include "metafile/metafile_texts.h"

#include "metafile/metafile_markup.h"
#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/time_text.h"

namespace {

// Holds a typical document without growing.
constexpr gsize RESERVED_BYTES = 700;

// The quotient is computed in single precision on purpose: readers of
// existing volumes expect 33333.33203 for 100000/3, not 33333.33333. A
// zero denominator has no rate; it is written as 0.
void
format_framerate (guint32 num, guint32 den, gchar *buf, gsize size)
{
  float quotient = den != 0 ? (float) num / (float) den : 0.0f;
  g_ascii_formatd (buf, (gint) size, "%.5f", (double) quotient);
}

// The entry never writes a start time without text; a stop time without
// one is written as the empty text rather than dropped, so the file still
// says that the recording stopped.
void
append_start_stop (GString *out, const RecordingMetafileFields &f)
{
  append_escaped (out, "<StartTime>%s</StartTime>", time_text_or (f.start_time, "").get ());
  if (rec_indexer_valid_time (f.stop_time))
    append_escaped (out, "<StopTime>%s</StopTime>", time_text_or (f.stop_time, "").get ());
}

void
append_video_track (GString *out, const RecordingMetafileFields &f)
{
  gchar rate[G_ASCII_DTOSTR_BUF_SIZE];
  format_framerate (f.framerate_num, f.framerate_den, rate, sizeof rate);

  append_escaped (out, "<Track TrackToken=\"%s\">", "Video");
  append_escaped (out, "<VideoAttributes>");
  append_escaped (out, "  <Width>%d</Width>", (int) f.width);
  append_escaped (out, "  <Height>%d</Height>", (int) f.height);
  append_escaped (out, "  <Framerate>%s</Framerate>", rate);
  append_escaped (out, "  <Framerate_fraction>%d:%d</Framerate_fraction>", (int) f.framerate_num,
                  (int) f.framerate_den);
  append_escaped (out, "  <Encoding>%s</Encoding>", f.video_encoding);
  append_escaped (out, "  <Bitrate>0</Bitrate>");
  append_escaped (out, "</VideoAttributes>");
  append_escaped (out, "</Track>");
}

void
append_audio_track (GString *out, const RecordingMetafileFields &f)
{
  append_escaped (out, "<Track TrackToken=\"%s\">", "Audio");
  append_escaped (out, "<AudioAttributes>");
  append_escaped (out, " <Encoding>%s</Encoding>", f.audio_encoding);
  append_escaped (out, " <Bitrate>%d</Bitrate>", (int) f.bitrate);
  append_escaped (out, " <Samplerate>%d</Samplerate>", (int) f.samplerate);
  append_escaped (out, "</AudioAttributes>");
  append_escaped (out, "</Track>");
}

void
append_custom_attributes (GString *out, const RecordingMetafileFields &f)
{
  append_escaped (out, "<CustomAttributes>");
  append_escaped (out, "  <TriggerTrigger>%s</TriggerTrigger>", or_text (f.trigger_trigger, ""));
  append_escaped (out, "  <TriggerName>%s</TriggerName>", or_text (f.trigger_name, ""));
  append_escaped (out, "  <TriggerType>%s</TriggerType>", or_text (f.trigger_type, ""));
  append_escaped (out, "</CustomAttributes>");
}

}  // namespace

gchar *
recording_metafile_text (const RecordingMetafileFields &fields, gsize *length)
{
  const MarkupText recording_id (fields.recording_id), group_id (fields.group_id),
      source (fields.source), video_encoding (fields.video_encoding),
      audio_encoding (fields.audio_encoding), trigger_name (fields.trigger_name),
      trigger_trigger (fields.trigger_trigger), trigger_type (fields.trigger_type);
  RecordingMetafileFields f = fields;
  f.recording_id = recording_id.get ();
  f.group_id = group_id.get ();
  f.source = source.get ();
  f.video_encoding = video_encoding.get ();
  f.audio_encoding = audio_encoding.get ();
  f.trigger_name = trigger_name.get ();
  f.trigger_trigger = trigger_trigger.get ();
  f.trigger_type = trigger_type.get ();

  GString *out = g_string_sized_new (RESERVED_BYTES);

  append_escaped (out, "<Recording RecordingToken=\"%s\" >", f.recording_id);
  append_escaped (out, "<RecordingGroup>");
  append_escaped (out, "%s", or_text (f.group_id, " "));
  append_escaped (out, "</RecordingGroup>");
  append_escaped (out, "<SourceToken>");
  append_escaped (out, "%s", or_text (f.source, " "));
  append_escaped (out, "</SourceToken>");
  append_start_stop (out, f);
  append_escaped (out, "<Content>");
  append_escaped (out, "</Content>");
  if (f.video_encoding != nullptr)
    append_video_track (out, f);
  if (f.audio_encoding != nullptr)
    append_audio_track (out, f);
  append_escaped (out, "<Application>VelkCamera</Application>");
  append_custom_attributes (out, f);
  append_escaped (out, "</Recording>");

  *length = out->len;
  return g_string_free (out, FALSE);
}
