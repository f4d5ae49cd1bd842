// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/recording_information.h"

#include <cstring>
#include <map>

namespace indexer {

namespace {

// The properties text is lines of "name"="value" (blanks around them
// allowed, as the library writes a blank before one of its lines).
std::map<std::string, std::string>
property_values (const std::string &text)
{
  std::map<std::string, std::string> values;
  gchar **lines = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    gchar *l = g_strstrip (*line);
    gchar *eq = strstr (l, "\"=\"");
    gsize length = strlen (l);
    if (l[0] != '"' || eq == nullptr || length < 5 || l[length - 1] != '"')
      continue;
    std::string name (l + 1, eq - (l + 1));
    std::string value (eq + 3, l + length - 1 - (eq + 3));
    values[name] = value;
  }
  g_strfreev (lines);
  return values;
}

std::optional<gint64>
number (const std::map<std::string, std::string> &values, const char *name)
{
  auto it = values.find (name);
  if (it == values.end ())
    return std::nullopt;
  gint64 n = 0;
  if (!g_ascii_string_to_signed (it->second.c_str (), 10, 0, G_MAXINT32, &n, nullptr))
    return std::nullopt;
  return n;
}

std::string
track_description (const Stream &stream)
{
  StreamAttributes a = stream_attributes (stream);
  std::string d = a.encoding;
  auto add = [&d] (const std::string &part) {
    if (!d.empty ())
      d += ", ";
    d += part;
  };
  if (a.width && a.height)
    add (std::to_string (*a.width) + "x" + std::to_string (*a.height));
  if (!a.frame_rate_text.empty ())
    add (a.frame_rate_text + " fps");
  if (a.bitrate)
    add (std::to_string (*a.bitrate) + " bit/s");
  if (a.sample_rate)
    add (std::to_string (*a.sample_rate) + " Hz");
  return d;
}

std::string
track_type (const std::string &kind)
{
  if (kind == "video")
    return "Video";
  if (kind == "audio")
    return "Audio";
  return "Extended";
}

}  // namespace

StreamAttributes
stream_attributes (const Stream &stream)
{
  std::map<std::string, std::string> values = property_values (stream.properties);
  StreamAttributes a;
  a.encoding = stream.encoding;
  a.width = number (values, "width");
  a.height = number (values, "height");
  a.bitrate = number (values, "bitrate");
  a.sample_rate = number (values, "samplerate");
  auto rate = values.find ("framerate");
  if (rate != values.end ()) {
    guint64 num = 0, den = 0;
    gchar **parts = g_strsplit (rate->second.c_str (), ":", 3);
    if (g_strv_length (parts) == 2
        && g_ascii_string_to_unsigned (parts[0], 10, 0, G_MAXUINT32, &num, nullptr)
        && g_ascii_string_to_unsigned (parts[1], 10, 1, G_MAXUINT32, &den, nullptr)) {
      a.frame_rate = (double) num / (double) den;
      a.frame_rate_text = rate->second;
    }
    g_strfreev (parts);
  }
  return a;
}

std::string
recording_content (const Recording &r)
{
  std::string content;
  for (const std::string *text : { &r.trigger_name, &r.trigger_trigger, &r.trigger_type }) {
    if (text->empty ())
      continue;
    if (!content.empty ())
      content += ", ";
    content += *text;
  }
  return content;
}

bool
recording_information (IndexRows &rows, const Recording &r, gint64 now_us,
                       RecordingInformation *out, GError **error)
{
  std::optional<BlockSpan> first, last;
  std::vector<Stream> streams;
  bool running = false, pending = false;
  if (!rows.block_span (r.id, &first, &last, error) || !rows.streams (r.id, &streams, error)
      || !rows.has_running_block (r.id, &running, error)
      || !rows.has_pending_deletion (r.id, &pending, error))
    return false;
  *out = RecordingInformation ();
  out->token = r.id;
  out->volume_id = r.volume_id;
  out->source.id = r.source;
  out->source.name = r.source;
  out->content = recording_content (r);
  if (first)
    out->earliest = first->start_us;
  if (last)
    out->latest = last->stop_us.value_or (now_us);
  for (const Stream &s : streams)
    out->tracks.push_back (TrackInformation{ s.kind, track_type (s.kind), track_description (s),
                                             out->earliest, out->latest });
  out->status = running ? "Recording" : pending ? "Removing" : "Stopped";
  return true;
}

}  // namespace indexer
