// SPDX-License-Identifier: LGPL-2.1-or-later
// The recording metafile: identity, group, source, times, tracks, the
// application and the trigger texts.
#include "metafile_parser.h"

#include <cstring>

#include "metafile_fields.h"

namespace indexer {

namespace {

// Turns the text of a recording metafile into a RecordingMetafile. recording_metafile_parse builds
// the markup tree and read_recording goes down it, checking an element's attributes, stray text
// and child order before it reads values. Each rule table is paired with an enum whose values are
// positions in that table and so index the slots match_children fills; the two must be changed
// together. After a successful match the slots of required rules are not null and are dereferenced
// without a test, while those of StopTime and the two Track rules may be null.
enum RecordingChild {
  GROUP,
  SOURCE,
  START,
  STOP,
  CONTENT,
  FIRST_TRACK,
  SECOND_TRACK,
  APPLICATION,
  CUSTOM,
};

// Track stands twice because a rule takes at most one child. A lone track fills FIRST_TRACK and
// leaves SECOND_TRACK null.
const std::vector<ChildRule> RECORDING_CHILDREN = {
  { "RecordingGroup", true }, { "SourceToken", true }, { "StartTime", true },
  { "StopTime", false },      { "Content", true },     { "Track", false },
  { "Track", false },         { "Application", true }, { "CustomAttributes", true },
};

enum VideoChild { WIDTH, HEIGHT, FRAMERATE, FRACTION, VIDEO_ENCODING, VIDEO_BITRATE };

// In the order of VideoChild. read_video dereferences every slot, so making a rule optional here
// calls for a null test there.
const std::vector<ChildRule> VIDEO_CHILDREN = {
  { "Width", true },    { "Height", true },  { "Framerate", true }, { "Framerate_fraction", true },
  { "Encoding", true }, { "Bitrate", true },
};

enum AudioChild { AUDIO_ENCODING, AUDIO_BITRATE, SAMPLERATE };

const std::vector<ChildRule> AUDIO_CHILDREN = {
  { "Encoding", true },
  { "Bitrate", true },
  { "Samplerate", true },
};

enum CustomChild { TRIGGER_TRIGGER, TRIGGER_NAME, TRIGGER_TYPE };

const std::vector<ChildRule> CUSTOM_CHILDREN = {
  { "TriggerTrigger", true },
  { "TriggerName", true },
  { "TriggerType", true },
};

// Group and source: one blank stands for "none".
bool
read_optional_text (const MarkupNode &node, std::optional<std::string> *value,
                    ParseFailure *failure)
{
  if (!check_leaf (node, failure))
    return false;
  // The match is exact: empty text or two blanks are stored as a value, not taken as "none".
  if (node.text == " ")
    value->reset ();
  else
    *value = node.text;
  return true;
}

bool
read_text (const MarkupNode &node, std::string *value, ParseFailure *failure)
{
  if (!check_leaf (node, failure))
    return false;
  *value = node.text;
  return true;
}

// "%.5f" of a non-negative single-precision quotient.
bool
parse_framerate (const std::string &text, double *value)
{
  gsize point = text.find ('.');
  // The difference counts the point itself, so 6 means five decimals: "29.97003" has size 8 and
  // its point at 2.
  if (point == std::string::npos || point == 0 || text.size () - point != 6)
    return false;
  // Refuses leading zeros such as "05.00000", while "0.50000" has its point at 1 and passes.
  if (text[0] == '0' && point > 1)
    return false;
  // Leaves only digits around one point, so signs, exponents and a second point are refused.
  // g_ascii_strtod then reads the point as the decimal mark in any locale.
  for (gsize i = 0; i < text.size (); i++)
    if (i != point && !g_ascii_isdigit (text[i]))
      return false;
  *value = g_ascii_strtod (text.c_str (), nullptr);
  return true;
}

// "%d:%d" of the numerator and denominator, each an unsigned 32-bit value
// written through a signed int.
bool
parse_fraction (const std::string &text, guint32 *num, guint32 *den)
{
  gsize colon = text.find (':');
  // Only the first colon splits the text; a second one falls into the denominator, where
  // parse_int32 refuses it.
  if (colon == std::string::npos)
    return false;
  // Read as signed and cast back, since values above 2147483647 were written as negative: "-1:1"
  // gives the numerator 4294967295.
  gint32 n = 0, d = 0;
  if (!parse_int32 (text.substr (0, colon).c_str (), &n)
      || !parse_int32 (text.substr (colon + 1).c_str (), &d))
    return false;
  *num = (guint32) n;
  *den = (guint32) d;
  return true;
}

bool
read_video (const MarkupNode &attributes, VideoTrack *video, ParseFailure *failure)
{
  std::vector<const MarkupNode *> c;
  // match_children must succeed before any slot of c is used, so this group returns before the
  // reads below.
  if (!check_attributes (attributes, nullptr, nullptr, failure)
      || !check_container (attributes, failure)
      || !match_children (attributes, VIDEO_CHILDREN, &c, failure))
    return false;
  // Framerate and Framerate_fraction get only the leaf check here; their text has formats of its
  // own and is converted below.
  if (!read_int32 (*c[WIDTH], &video->width, failure)
      || !read_int32 (*c[HEIGHT], &video->height, failure) || !check_leaf (*c[FRAMERATE], failure)
      || !check_leaf (*c[FRACTION], failure)
      || !read_text (*c[VIDEO_ENCODING], &video->encoding, failure)
      || !read_int32 (*c[VIDEO_BITRATE], &video->bitrate, failure))
    return false;
  if (!parse_framerate (c[FRAMERATE]->text, &video->framerate))
    return fail (failure, *c[FRAMERATE],
                 "<Framerate> " + quoted (c[FRAMERATE]->text)
                     + " is not a rate with five decimals");
  if (!parse_fraction (c[FRACTION]->text, &video->framerate_num, &video->framerate_den))
    return fail (failure, *c[FRACTION],
                 "<Framerate_fraction> " + quoted (c[FRACTION]->text) + " is not two decimals N:D");
  return true;
}

bool
read_audio (const MarkupNode &attributes, AudioTrack *audio, ParseFailure *failure)
{
  std::vector<const MarkupNode *> c;
  return check_attributes (attributes, nullptr, nullptr, failure)
         && check_container (attributes, failure)
         && match_children (attributes, AUDIO_CHILDREN, &c, failure)
         && read_text (*c[AUDIO_ENCODING], &audio->encoding, failure)
         && read_int32 (*c[AUDIO_BITRATE], &audio->bitrate, failure)
         && read_int32 (*c[SAMPLERATE], &audio->samplerate, failure);
}

// A Track holds the attributes element of its own kind; the video track
// comes before the audio track, each at most once.
bool
read_track (const MarkupNode &track, RecordingMetafile *out, ParseFailure *failure)
{
  std::string kind;
  if (!check_attributes (track, "TrackToken", &kind, failure) || !check_container (track, failure))
    return false;
  bool video = kind == "Video";
  if (!video && kind != "Audio")
    return fail (failure, track, "<Track> of unknown kind " + quoted (kind));
  // Audio followed by video is refused because out->audio is already set when the video track
  // comes. This relies on @out starting without tracks.
  if ((video && (out->video || out->audio)) || (!video && out->audio))
    return fail (failure, track, "<Track> " + quoted (kind) + " repeated or out of order");
  std::vector<const MarkupNode *> c;
  // The rule table is a temporary, but the slots point into @track, so c[0] stays valid after the
  // call.
  if (!match_children (track, { { video ? "VideoAttributes" : "AudioAttributes", true } }, &c,
                       failure))
    return false;
  // emplace makes the track before its fields are read, so a failed read leaves a partly filled
  // one in @out. recording_metafile_parse then drops the whole record.
  if (video)
    return read_video (*c[0], &out->video.emplace (), failure);
  return read_audio (*c[0], &out->audio.emplace (), failure);
}

bool
read_custom (const MarkupNode &custom, RecordingMetafile *out, ParseFailure *failure)
{
  std::vector<const MarkupNode *> c;
  // All three elements must be there, but their text may be empty and is stored as it is.
  return check_attributes (custom, nullptr, nullptr, failure) && check_container (custom, failure)
         && match_children (custom, CUSTOM_CHILDREN, &c, failure)
         && read_text (*c[TRIGGER_TRIGGER], &out->trigger_trigger, failure)
         && read_text (*c[TRIGGER_NAME], &out->trigger_name, failure)
         && read_text (*c[TRIGGER_TYPE], &out->trigger_type, failure);
}

bool
read_content (const MarkupNode &content, ParseFailure *failure)
{
  if (!check_leaf (content, failure))
    return false;
  // Even a single blank is refused here, unlike in the elements that hold children.
  if (!content.text.empty ())
    return fail (failure, content, "<Content> is not empty");
  return true;
}

bool
read_recording (const MarkupNode &root, RecordingMetafile *out, ParseFailure *failure)
{
  if (root.name != "Recording")
    return fail (failure, root, "<" + root.name + "> is not a recording metafile");
  std::vector<const MarkupNode *> c;
  // The order matters: check_attributes fills recording_id, which check_identifier then tests, and
  // c has its slots only after match_children.
  if (!check_attributes (root, "RecordingToken", &out->recording_id, failure)
      || !check_identifier (root, "RecordingToken", out->recording_id, failure)
      || !check_container (root, failure)
      || !match_children (root, RECORDING_CHILDREN, &c, failure))
    return false;
  // The times are passed as pointers because read_time accepts nullptr: without a StopTime, stop
  // is left not present.
  if (!read_optional_text (*c[GROUP], &out->group_id, failure)
      || !read_optional_text (*c[SOURCE], &out->source, failure)
      || !read_time (c[START], &out->start, failure) || !read_time (c[STOP], &out->stop, failure)
      || !read_content (*c[CONTENT], failure))
    return false;
  // Taken in document order, which read_track needs to tell a misplaced track from a valid one.
  for (const MarkupNode *track : { c[FIRST_TRACK], c[SECOND_TRACK] })
    if (track != nullptr && !read_track (*track, out, failure))
      return false;
  return read_text (*c[APPLICATION], &out->application, failure)
         && read_custom (*c[CUSTOM], out, failure);
}

}  // namespace

bool
recording_metafile_parse (const gchar *text, gsize length, RecordingMetafile *out,
                          ParseFailure *failure)
{
  MarkupNode root;
  // Values gather in a local record and are moved out only when the whole file was accepted, so
  // after a failure @out still holds what it held before.
  RecordingMetafile parsed;
  if (!markup_tree_parse (text, length, &root, failure) || !read_recording (root, &parsed, failure))
    return false;
  *out = std::move (parsed);
  return true;
}

}  // namespace indexer
