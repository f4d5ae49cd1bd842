// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the recording and block metafiles from arbitrary values:
// always a well-formed document (read with GLib's markup parser, the way
// the indexer's scan reads a volume) that gives back the values written.
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metafile/metafile_texts.h"
#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/time_text.h"

namespace {

// What a document says: the text of each element by its path of element
// names ("Recording/Track/VideoAttributes/Width"; a Track by its token,
// "Track:Video"), and the token attribute of the root.
struct Document {
  // Taken from a RecordingToken or RecordingBlockToken attribute on the outermost element only;
  // stays empty if that element has neither.
  std::string root_token;
  std::map<std::string, std::string> texts;
  // The elements open at this point, outermost first: on_start pushes, on_end pops, and on_text
  // files its text under the path they form.
  std::vector<std::string> open;
  // Paths that were started more than once. They are gathered during the parse and reported by
  // parse () once the document has proved well-formed.
  std::vector<std::string> duplicates;
};

// Joins the names with slashes and puts none before the first: { "Recording", "Track:Video" }
// gives "Recording/Track:Video".
std::string
path_of (const std::vector<std::string> &open)
{
  std::string path;
  for (const std::string &name : open)
    path += (path.empty () ? "" : "/") + name;
  return path;
}

// Adding the track token to the name keeps the two tracks apart: without it, a video and an audio
// Track would share one path and count as a duplicate.
void
on_start (GMarkupParseContext *, const gchar *name, const gchar **attribute_names,
          const gchar **attribute_values, gpointer user_data, GError **)
{
  auto *doc = static_cast<Document *> (user_data);
  std::string element = name;
  for (int i = 0; attribute_names[i] != nullptr; i++) {
    // The element is pushed only after this loop, so an empty stack here means that it is the
    // root.
    if (doc->open.empty ()
        && (strcmp (attribute_names[i], "RecordingToken") == 0
            || strcmp (attribute_names[i], "RecordingBlockToken") == 0))
      doc->root_token = attribute_values[i];
    if (strcmp (attribute_names[i], "TrackToken") == 0)
      element += std::string (":") + attribute_values[i];
  }
  doc->open.push_back (element);
  std::string path = path_of (doc->open);
  if (doc->texts.count (path) != 0)
    doc->duplicates.push_back (path);
  // Creates an empty entry even if no text follows, so expect_text can tell an empty element from
  // a missing one and expect_absent can look up a pure container. It has to come after the
  // duplicate check, which would otherwise find the entry just made.
  doc->texts[path];
}

void
on_end (GMarkupParseContext *, const gchar *, gpointer user_data, GError **)
{
  // GMarkup refuses an end tag that does not match before it calls this, so each pop has its push.
  static_cast<Document *> (user_data)->open.pop_back ();
}

// The text is not NUL-terminated, hence the length. It is appended because an element with
// children gets its text in several pieces; white space between children lands in the parent's
// entry, not in theirs.
void
on_text (GMarkupParseContext *, const gchar *text, gsize length, gpointer user_data, GError **)
{
  auto *doc = static_cast<Document *> (user_data);
  if (!doc->open.empty ())
    doc->texts[path_of (doc->open)].append (text, length);
}

Document
parse (const gchar *text, gsize length, const char *what)
{
  static const GMarkupParser parser = { on_start, on_end, on_text, nullptr, nullptr };
  Document doc;
  GMarkupParseContext *context =
      g_markup_parse_context_new (&parser, G_MARKUP_PREFIX_ERROR_POSITION, &doc, nullptr);
  GError *error = nullptr;
  // The parse call alone accepts a document that breaks off inside an element; only the end call
  // refuses it. The second call is skipped when the first fails, so the error is set once.
  if (!g_markup_parse_context_parse (context, text, static_cast<gssize> (length), &error)
      || !g_markup_parse_context_end_parse (context, &error))
    fuzz::fail (what, std::string (error->message) + " in " + text);
  g_markup_parse_context_free (context);
  if (!doc.duplicates.empty ())
    fuzz::fail (what, "element written twice: " + doc.duplicates.front ());
  return doc;
}

// A value is written as UTF-8 text: invalid sequences read back as U+FFFD.
void
expect_text (const Document &doc, const std::string &path, const std::string &written)
{
  // Works on the C string, so both sides end at the first NUL if the drawn bytes hold one.
  const std::string want = fuzz::utf8 (written);
  auto found = doc.texts.find (path);
  if (found == doc.texts.end ())
    fuzz::fail ("element missing", path);
  if (found->second != want)
    fuzz::fail ("value read back", path + ": got '" + found->second + "', want '" + want + "'");
}

void
expect_absent (const Document &doc, const std::string &path)
{
  if (doc.texts.count (path) != 0)
    fuzz::fail ("element present", path);
}

// Half of the draws are the invalid time. The others run to 10 seconds past LAST_SECOND_WITH_TEXT,
// so both sides of that limit get tried.
GTimeVal
any_time (FuzzedDataProvider &in)
{
  if (in.ConsumeBool ())
    return { -1, -1 };
  return { in.ConsumeIntegralInRange<glong> (0, LAST_SECOND_WITH_TEXT + 10),
           in.ConsumeIntegralInRange<glong> (0, 999999) };
}

std::string
time_text_of (const GTimeVal &t)
{
  GCharPtr text = time_text_or (t, "");
  return text.get ();
}

// A text or NULL; the strings live in @store.
const gchar *
any_text (FuzzedDataProvider &in, std::vector<std::string> &store, bool nullable)
{
  if (nullable && in.ConsumeBool ())
    return nullptr;
  // The caller must reserve room for all its texts first: if the vector grew, the strings would
  // move and the pointers handed out earlier would dangle.
  store.push_back (in.ConsumeRandomLengthString (48));
  return store.back ().c_str ();
}

// The fraction is expected as signed numbers, so a numerator of 4294967295 reads "-1", while the
// quotient is worked out from the unsigned values.
void
check_framerate (const Document &doc, guint32 num, guint32 den)
{
  const std::string base = "Recording/Track:Video/VideoAttributes/";
  expect_text (doc, base + "Framerate_fraction",
               std::to_string (static_cast<int> (num)) + ":"
                   + std::to_string (static_cast<int> (den)));
  auto found = doc.texts.find (base + "Framerate");
  if (found == doc.texts.end ())
    fuzz::fail ("element missing", "Framerate");
  gchar *end = nullptr;
  double written = g_ascii_strtod (found->second.c_str (), &end);
  // A zero denominator must give a rate of 0, not an infinity or a NaN. The tolerance below grows
  // with the rate: about 0.000155 for 30000/1001, and 0.000005 at zero.
  double want =
      den != 0 ? static_cast<double> (static_cast<float> (num) / static_cast<float> (den)) : 0.0;
  if (end == found->second.c_str () || *end != '\0'
      || std::fabs (written - want) > 0.5e-5 * (1 + want))
    fuzz::fail ("frame rate read back", found->second);
}

void
check_recording (FuzzedDataProvider &in)
{
  std::vector<std::string> store;
  // Eight texts are drawn below, so the store never reallocates.
  store.reserve (16);
  RecordingMetafileFields f = {};
  f.recording_id = any_text (in, store, false);
  f.group_id = any_text (in, store, true);
  f.source = any_text (in, store, true);
  // Unlike the stop time, the start is kept valid, because StartTime is expected below without a
  // condition.
  f.start_time = { in.ConsumeIntegralInRange<glong> (0, LAST_SECOND_WITH_TEXT),
                   in.ConsumeIntegralInRange<glong> (0, 999999) };
  f.stop_time = any_time (in);
  f.video_encoding = any_text (in, store, true);
  f.width = in.ConsumeIntegral<gint32> ();
  f.height = in.ConsumeIntegral<gint32> ();
  f.framerate_num = in.ConsumeIntegral<guint32> ();
  f.framerate_den = in.ConsumeIntegral<guint32> ();
  f.audio_encoding = any_text (in, store, true);
  f.bitrate = in.ConsumeIntegral<gint32> ();
  f.samplerate = in.ConsumeIntegral<gint32> ();
  f.trigger_name = any_text (in, store, true);
  f.trigger_trigger = any_text (in, store, true);
  f.trigger_type = any_text (in, store, true);

  gsize length = 0;
  GCharPtr text (recording_metafile_text (f, &length));
  // Catches a wrong length as well as a NUL inside the text.
  if (length != strlen (text.get ()))
    fuzz::fail ("recording text length", text.get ());
  Document doc = parse (text.get (), length, "recording metafile");

  if (doc.root_token != fuzz::utf8 (f.recording_id))
    fuzz::fail ("recording token read back", doc.root_token);
  // A NULL group or source has to show up as a single space, whereas NULL trigger texts further
  // down are expected as empty elements.
  expect_text (doc, "Recording/RecordingGroup", or_text (f.group_id, " "));
  expect_text (doc, "Recording/SourceToken", or_text (f.source, " "));
  expect_text (doc, "Recording/StartTime", time_text_of (f.start_time));
  if (rec_indexer_valid_time (f.stop_time))
    expect_text (doc, "Recording/StopTime", time_text_of (f.stop_time));
  else
    expect_absent (doc, "Recording/StopTime");
  const std::string video = "Recording/Track:Video/VideoAttributes/";
  // The encoding alone decides whether there is a track: an empty but non-NULL one still calls for
  // it, and with NULL the drawn sizes and rates must leave no trace.
  if (f.video_encoding != nullptr) {
    expect_text (doc, video + "Width", std::to_string (f.width));
    expect_text (doc, video + "Height", std::to_string (f.height));
    expect_text (doc, video + "Encoding", f.video_encoding);
    // The drawn bitrate belongs to the audio track; the video one is expected as 0 whatever was
    // drawn.
    expect_text (doc, video + "Bitrate", "0");
    check_framerate (doc, f.framerate_num, f.framerate_den);
  } else {
    expect_absent (doc, "Recording/Track:Video");
  }
  const std::string audio = "Recording/Track:Audio/AudioAttributes/";
  if (f.audio_encoding != nullptr) {
    expect_text (doc, audio + "Encoding", f.audio_encoding);
    expect_text (doc, audio + "Bitrate", std::to_string (f.bitrate));
    expect_text (doc, audio + "Samplerate", std::to_string (f.samplerate));
  } else {
    expect_absent (doc, "Recording/Track:Audio");
  }
  const std::string custom = "Recording/CustomAttributes/";
  expect_text (doc, custom + "TriggerTrigger", or_text (f.trigger_trigger, ""));
  expect_text (doc, custom + "TriggerName", or_text (f.trigger_name, ""));
  expect_text (doc, custom + "TriggerType", or_text (f.trigger_type, ""));
}

void
check_block (FuzzedDataProvider &in)
{
  std::vector<std::string> store;
  store.reserve (4);
  BlockMetafileFields f = {};
  f.block_id = any_text (in, store, false);
  f.recording_id = any_text (in, store, false);
  f.start_time = any_time (in);
  f.stop_time = any_time (in);

  gsize length = 0;
  GCharPtr text (block_metafile_text (f, &length));
  if (length != strlen (text.get ()))
    fuzz::fail ("block text length", text.get ());
  Document doc = parse (text.get (), length, "block metafile");

  if (doc.root_token != fuzz::utf8 (f.block_id))
    fuzz::fail ("block token read back", doc.root_token);
  expect_text (doc, "RecordingBlock/RecordingToken", f.recording_id);
  if (rec_indexer_valid_time (f.start_time))
    expect_text (doc, "RecordingBlock/StartTime", time_text_of (f.start_time));
  else
    expect_absent (doc, "RecordingBlock/StartTime");
  // The status follows from the stop time alone: { -1, -1 } means no StopTime and "Recording", {
  // 0, 0 } is a valid time and means "Complete".
  bool stopped = rec_indexer_valid_time (f.stop_time);
  if (stopped)
    expect_text (doc, "RecordingBlock/StopTime", time_text_of (f.stop_time));
  else
    expect_absent (doc, "RecordingBlock/StopTime");
  expect_text (doc, "RecordingBlock/Status", stopped ? "Complete" : "Recording");
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz::quiet_but_strict_log ();
  return 0;
}

// An empty input works too: the provider then yields false and zeros, which leads to a block with
// empty tokens and both times { 0, 0 }. A failed check aborts, so returning means that the input
// passed.
extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  if (in.ConsumeBool ())
    check_recording (in);
  else
    check_block (in);
  return 0;
}
