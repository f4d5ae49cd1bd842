// SPDX-License-Identifier: LGPL-2.1-or-later
// The checks an event from another process passes before it may change a
// database: every key there, texts valid UTF-8 and bounded, times that
// parse, identifiers that are one path component and paths that stay
// inside the volume (the same rules the library applies to what it
// writes). The first failing key is reported; nothing is half-read.
#include "ingest/recording_event.h"

#include <cstring>
#include <optional>
#include <vector>

#include "scan/volume_walk.h"
#include "util/iso8601_microseconds.h"
#include "util/or_text.h"
#include "util/path_safety.h"

namespace indexer {

namespace {

struct EventName {
  RecordingEventKind kind;
  const gchar *name;
};

constexpr EventName EVENT_NAMES[] = {
  { RecordingEventKind::CREATE_RECORDING, "CreateRecording" },
  { RecordingEventKind::ADD_RECORDING_STREAM, "AddRecordingStream" },
  { RecordingEventKind::STARTED_RECORDING, "StartedRecording" },
  { RecordingEventKind::FINISHED_RECORDING, "FinishedRecording" },
  { RecordingEventKind::NEW_RECORDING_BLOCK, "NewRecordingBlock" },
  { RecordingEventKind::FINISHED_RECORDING_BLOCK, "FinishedRecordingBlock" },
};

// Reads the keys of one event, remembering the first failure.
class KeyReader {
public:
  // Keeps references and pointers only: the lookup, the problem string and the recording id must
  // outlive the reader.
  KeyReader (const gchar *event_name, const EventValueLookup &lookup, std::string *problem)
      : event_name_ (event_name), lookup_ (lookup), problem_ (problem)
  {
  }

  bool ok () const { return ok_; }

  // Named in every later problem, once it has been read.
  void set_recording (const std::string *recording_id) { recording_id_ = recording_id; }

  // Any bounded UTF-8 text, empty included.
  bool text (const gchar *key, std::string *out)
  {
    const gchar *value = raw (key);
    if (value == nullptr)
      return false;
    *out = value;
    return true;
  }

  // A text where the producer sends one blank for "none".
  bool optional_text (const gchar *key, std::string *out)
  {
    if (!text (key, out))
      return false;
    // Only exactly one blank means "none"; two blanks are kept as text.
    if (*out == " ")
      out->clear ();
    return true;
  }

  bool nonempty (const gchar *key, std::string *out)
  {
    if (!text (key, out))
      return false;
    if (out->empty ())
      return fail (key, "is empty");
    return true;
  }

  // Recording and block ids name directories and files on the volume.
  bool component (const gchar *key, std::string *out)
  {
    if (!text (key, out))
      return false;
    if (!path_is_single_component (out->c_str ()))
      return fail (key, "is not a single path component", out->c_str ());
    return true;
  }

  // The recording's own directory in the volume's layout,
  // "YYYYMMDD/HH/<recording id>", or blank: a path that names another
  // recording's directory (or any other place) would aim its deletion
  // there.
  bool recording_path (const gchar *key, const std::string &recording_id, std::string *out)
  {
    if (!optional_text (key, out))
      return false;
    if (out->empty ())
      return true;
    std::vector<std::string> parts = split (*out);
    if (parts.size () != 3 || !layout_is_date_dir (parts[0].c_str ())
        || !layout_is_hour_dir (parts[1].c_str ()) || parts[2] != recording_id)
      return fail (key, "is not the recording's directory in the volume's layout", out->c_str ());
    return true;
  }

  bool time (const gchar *key, gint64 *out)
  {
    const gchar *value = raw (key);
    if (value == nullptr)
      return false;
    std::optional<gint64> time = iso8601_microseconds (value);
    if (!time)
      return fail (key, "is not an ISO 8601 time", value);
    *out = *time;
    return true;
  }

  bool size (const gchar *key, gint64 *out)
  {
    const gchar *value = raw (key);
    if (value == nullptr)
      return false;
    guint64 number = 0;
    // Accepts decimal digits only, without sign, surrounding spaces or trailing text. The upper
    // bound keeps the cast to gint64 from overflowing: 9223372036854775807 passes, one more is
    // refused.
    if (!g_ascii_string_to_unsigned (value, 10, 0, G_MAXINT64, &number, nullptr))
      return fail (key, "is not a file size", value);
    *out = (gint64) number;
    return true;
  }

  // "<block directory>/<block id>" of the volume's layout, the block id
  // being the event's own: the directory is kept.
  bool block_directory (const gchar *key, const std::string &block_id, std::string *out)
  {
    std::string path;
    if (!nonempty (key, &path))
      return false;
    // Two components: one slash, every block event has one.
    const std::string::size_type slash = path.find ('/');
    std::string directory = path.substr (0, slash);
    if (slash == std::string::npos || path.find ('/', slash + 1) != std::string::npos
        || !layout_is_block_dir (directory.c_str ())
        || path.compare (slash + 1, std::string::npos, block_id) != 0)
      return fail (key, "is not the block's path in the volume's layout", path.c_str ());
    *out = std::move (directory);
    return true;
  }

  // Returns false in every case, so a check can report and return in one statement. Only the first
  // call writes the problem; later ones leave it as it is.
  bool fail (const gchar *key, const gchar *what, const gchar *value = nullptr)
  {
    if (!ok_)
      return false;
    ok_ = false;
    *problem_ = std::string ("Ignored ") + event_name_ + " event";
    // The id is absent when "RecordingId" itself failed, as set_recording() is then not called.
    if (recording_id_ != nullptr && !recording_id_->empty ())
      *problem_ += " of recording '" + *recording_id_ + "'";
    *problem_ += std::string (": key '") + key + "' " + what;
    // Escaping turns line breaks and other control characters into visible sequences, so a value
    // cannot split the message over several lines.
    if (value != nullptr) {
      gchar *shown = g_strescape (value, nullptr);
      *problem_ += std::string (" ('") + shown + "')";
      g_free (shown);
    }
    return false;
  }

private:
  static std::vector<std::string> split (const std::string &path)
  {
    gchar **pieces = g_strsplit (path.c_str (), "/", -1);
    std::vector<std::string> parts (pieces, pieces + g_strv_length (pieces));
    g_strfreev (pieces);
    return parts;
  }

  // The value when it is there, valid UTF-8 and not too long.
  const gchar *raw (const gchar *key)
  {
    // After a failure no further key is looked up. This is what lets the reader functions run on
    // to their end without changing the reported problem.
    if (!ok_)
      return nullptr;
    const gchar *value = lookup_ (key);
    if (value == nullptr) {
      fail (key, "is missing");
      return nullptr;
    }
    // Checked before any value is copied or quoted; the message names the key alone, as the bytes
    // are not printable text.
    if (!g_utf8_validate (value, -1, nullptr)) {
      fail (key, "is not valid UTF-8");
      return nullptr;
    }
    // The limit counts bytes, not characters: 4096 bytes pass, 4097 do not.
    if (std::strlen (value) > RECORDING_EVENT_MAX_TEXT) {
      fail (key, "is longer than the limit");
      return nullptr;
    }
    return value;
  }

  const gchar *event_name_;
  const EventValueLookup &lookup_;
  std::string *problem_;
  const std::string *recording_id_ = nullptr;
  bool ok_ = true;
};

void
read_create_recording (KeyReader &r, RecordingEvent *e)
{
  r.nonempty ("DiskID", &e->storage_id);
  r.text ("TriggerName", &e->trigger_name);
  r.text ("TriggerTrigger", &e->trigger_trigger);
  r.text ("TriggerType", &e->trigger_type);
  r.optional_text ("Source", &e->source);
  r.time ("StartTime", &e->start_us);
  r.recording_path ("RecordingPath", e->recording_id, &e->base_path);
  r.text ("RecordingGroupId", &e->group_id);
}

void
read_add_recording_stream (KeyReader &r, RecordingEvent *e)
{
  r.nonempty ("StreamIdentifier", &e->stream_kind);
  r.text ("StreamEncoding", &e->stream_encoding);
  r.text ("StreamProperties", &e->stream_properties);
}

void
read_started_recording (KeyReader &r, RecordingEvent *e)
{
  r.time ("StartTime", &e->start_us);
  r.recording_path ("RecordingPath", e->recording_id, &e->base_path);
  r.nonempty ("DiskID", &e->storage_id);
}

void
read_new_recording_block (KeyReader &r, RecordingEvent *e)
{
  r.component ("RecordingBlockId", &e->block_id);
  r.time ("StartTime", &e->start_us);
  r.nonempty ("DiskID", &e->storage_id);
  r.block_directory ("RecordingBlockPath", e->block_id, &e->block_directory);
}

void
read_finished_recording_block (KeyReader &r, RecordingEvent *e)
{
  r.component ("RecordingBlockId", &e->block_id);
  r.time ("StopTime", &e->stop_us);
  r.size ("FileSize", &e->file_size);
}

}  // namespace

const gchar *
recording_event_name (RecordingEventKind kind)
{
  for (const EventName &n : EVENT_NAMES)
    if (n.kind == kind)
      return n.name;
  return "unknown";
}

bool
recording_event_parse (const gchar *event_name, const EventValueLookup &lookup,
                       RecordingEvent *event, std::string *problem)
{
  const EventName *known = nullptr;
  for (const EventName &n : EVENT_NAMES)
    if (event_name != nullptr && std::strcmp (n.name, event_name) == 0)
      known = &n;
  if (known == nullptr) {
    gchar *shown = g_strescape (or_text (event_name, "(none)"), nullptr);
    *problem = std::string ("Ignored recording event of unknown name '") + shown + "'";
    g_free (shown);
    return false;
  }

  RecordingEvent parsed;
  parsed.kind = known->kind;
  KeyReader r (known->name, lookup, problem);
  if (r.component ("RecordingId", &parsed.recording_id))
    r.set_recording (&parsed.recording_id);
  switch (known->kind) {
  case RecordingEventKind::CREATE_RECORDING:
    read_create_recording (r, &parsed);
    break;
  case RecordingEventKind::ADD_RECORDING_STREAM:
    read_add_recording_stream (r, &parsed);
    break;
  case RecordingEventKind::STARTED_RECORDING:
    read_started_recording (r, &parsed);
    break;
  case RecordingEventKind::FINISHED_RECORDING:
    r.time ("StopTime", &parsed.stop_us);
    break;
  case RecordingEventKind::NEW_RECORDING_BLOCK:
    read_new_recording_block (r, &parsed);
    break;
  case RecordingEventKind::FINISHED_RECORDING_BLOCK:
    read_finished_recording_block (r, &parsed);
    break;
  }
  if (!r.ok ())
    return false;
  *event = std::move (parsed);
  return true;
}

}  // namespace indexer
