// SPDX-License-Identifier: LGPL-2.1-or-later
// The metafile parser reads back every metafile the library writes, with
// the values that went in, and refuses everything else with the file and
// line. The texts come from the library's own text builders.
#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "metafile/metafile_texts.h"
#include "metafile_parser.h"
#include "metafile_time.h"
#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/time_text.h"

using indexer::block_metafile_parse;
using indexer::block_metafile_parse_markup;
using indexer::block_metafile_parse_written_form;
using indexer::BlockMetafile;
using indexer::BlockStatus;
using indexer::metafile_time_parse;
using indexer::MetafileTime;
using indexer::parse_failure_describe;
using indexer::ParseFailure;
using indexer::recording_metafile_parse;
using indexer::RecordingMetafile;

namespace {

// No time at all: a stop time of INVALID is how the cases below describe a recording or block that
// has not ended. It differs from the NO_TEXT times, which are valid and whose element is written,
// though with empty text.
const GTimeVal INVALID = { -1, -1 };
const GTimeVal START = { 1425441967, 0 };      // 2015-03-04T04:06:07Z
const GTimeVal STOP = { 1425445567, 500000 };  // 2015-03-04T05:06:07.500000Z
const GTimeVal EPOCH = { 0, 0 };
// The last microsecond before NO_TEXT_YEAR_10000: one more takes the seconds from 253402300799 to
// 253402300800, where the year needs five digits. The two constants pin both sides of that edge.
const GTimeVal LAST_WITH_TEXT = { (glong) LAST_SECOND_WITH_TEXT, 999999 };
// Valid times the library holds but writes as the empty text.
const GTimeVal NO_TEXT_NULL = { G_MAXLONG / 2, 0 };
const GTimeVal NO_TEXT_YEAR_10000 = { G_GINT64_CONSTANT (253402300800), 0 };

// Tells three outcomes apart: no time (not present), a time whose text is empty (present, not
// known) and a time with text (present and known). The expected outcome comes from the library's
// own predicates, so a change of its limits moves writer and expectation together.
void
assert_time (const MetafileTime &parsed, const GTimeVal &written)
{
  g_assert_cmpint (parsed.present, ==, rec_indexer_valid_time (written));
  g_assert_cmpint (parsed.known (), ==, time_has_text (written));
  // The product is formed only for a time with text. With a 64-bit glong, the seconds of
  // NO_TEXT_NULL times a million would overflow gint64.
  if (parsed.known ())
    g_assert_cmpint (*parsed.us, ==, (gint64) written.tv_sec * G_USEC_PER_SEC + written.tv_usec);
}

// An absent text must come back as no value, not as an empty string; testing has_value () first
// also keeps the dereference below from touching an empty optional.
void
assert_optional_text (const std::optional<std::string> &parsed, const gchar *written)
{
  g_assert_cmpint (parsed.has_value (), ==, written != nullptr);
  if (written != nullptr)
    g_assert_cmpstr (parsed->c_str (), ==, written);
}

// For the three trigger fields, where the parsed record holds plain strings: a null that was
// written reads back as "", so null and empty count as the same there, unlike group and source.
const gchar *
or_empty (const gchar *text)
{
  return or_text (text, "");
}

// Writes the fields with the library's builder and reads the result back. The text is freed on
// return, so whatever the caller compares must be held by the parsed record itself.
RecordingMetafile
parse_recording_text (const RecordingMetafileFields &f)
{
  gsize length = 0;
  GCharPtr text (recording_metafile_text (f, &length));
  RecordingMetafile parsed;
  ParseFailure failure;
  // g_error () aborts the test, so the return below is reached only with a filled record. The
  // refused text is printed whole, since the line number alone says little about a generated text.
  if (!recording_metafile_parse (text.get (), length, &parsed, &failure))
    g_error ("refused %s: line %d: %s", text.get (), failure.line, failure.message.c_str ());
  return parsed;
}

// Compares each parsed value with the field it was written from. The encoding pointers decide
// whether a track exists at all: with a null encoding the track must be missing, and its other
// numbers in f are not looked at.
void
assert_recording_round_trip (const RecordingMetafileFields &f)
{
  RecordingMetafile r = parse_recording_text (f);
  g_assert_cmpstr (r.recording_id.c_str (), ==, f.recording_id);
  assert_optional_text (r.group_id, f.group_id);
  assert_optional_text (r.source, f.source);
  assert_time (r.start, f.start_time);
  assert_time (r.stop, f.stop_time);
  g_assert_cmpint (r.video.has_value (), ==, f.video_encoding != nullptr);
  if (r.video) {
    g_assert_cmpstr (r.video->encoding.c_str (), ==, f.video_encoding);
    g_assert_cmpint (r.video->width, ==, f.width);
    g_assert_cmpint (r.video->height, ==, f.height);
    // Compared as unsigned: 4294967295 passes through a signed 32-bit int as -1 on its way into
    // the text and has to come back as 4294967295.
    g_assert_cmpuint (r.video->framerate_num, ==, f.framerate_num);
    g_assert_cmpuint (r.video->framerate_den, ==, f.framerate_den);
    // A zero denominator stands for a rate of 0 here, which also keeps the division away from 7/0
    // and 0/0.
    float rate = f.framerate_den != 0 ? (float) f.framerate_num / (float) f.framerate_den : 0.0f;
    // The text has five decimals, so rounding alone can move the value by 0.000005; the second
    // term allows for single precision, whose error grows with the rate. For 30000/1001 that gives
    // about 0.000008 around 29.97003, for 4294967295/1 about 429.
    g_assert_cmpfloat_with_epsilon (r.video->framerate, rate, 0.000005 + rate * 1e-7);
    // The fields have one bitrate, and it belongs to the audio track. The video track is expected
    // to say 0 even when f.bitrate is set, as in the case with both tracks.
    g_assert_cmpint (r.video->bitrate, ==, 0);
  }
  g_assert_cmpint (r.audio.has_value (), ==, f.audio_encoding != nullptr);
  if (r.audio) {
    g_assert_cmpstr (r.audio->encoding.c_str (), ==, f.audio_encoding);
    g_assert_cmpint (r.audio->bitrate, ==, f.bitrate);
    g_assert_cmpint (r.audio->samplerate, ==, f.samplerate);
  }
  // The fields carry no application name, so the same fixed text is expected in every case.
  g_assert_cmpstr (r.application.c_str (), ==, "VelkCamera");
  g_assert_cmpstr (r.trigger_trigger.c_str (), ==, or_empty (f.trigger_trigger));
  g_assert_cmpstr (r.trigger_name.c_str (), ==, or_empty (f.trigger_name));
  g_assert_cmpstr (r.trigger_type.c_str (), ==, or_empty (f.trigger_type));
}

// The smallest recording the cases start from: started, not stopped, no group, source, tracks or
// triggers. The empty initialiser sets the pointers to null and the numbers to 0, and a case then
// needs to name only what it changes.
RecordingMetafileFields
minimal_fields ()
{
  RecordingMetafileFields f = {};
  f.recording_id = "20150304_050607_1A2B_0A1B2C3D4E5F";
  f.start_time = START;
  f.stop_time = INVALID;
  return f;
}

// Setting the encoding is what makes the video track exist. 30000/1001 has no exact decimal, so
// the rounding of the written rate is exercised as well.
void
add_video (RecordingMetafileFields &f)
{
  f.video_encoding = "H264";
  f.width = 1920;
  f.height = 1080;
  f.framerate_num = 30000;
  f.framerate_den = 1001;
}

// As with video, the encoding switches the track on; bitrate and samplerate are compared only when
// it is set.
void
add_audio (RecordingMetafileFields &f)
{
  f.audio_encoding = "AAC";
  f.bitrate = 64000;
  f.samplerate = 48000;
}

struct RecordingCase {
  const char *name;
  // A plain function pointer, so that the table can hold both captureless lambdas and the
  // add_video () and add_audio () helpers themselves.
  void (*adjust) (RecordingMetafileFields &f);
};

// Each entry changes a fresh minimal_fields (), so entries do not build on one another and their
// order is free. Times without text are tried as start and as stop, because both must still read
// back as present.
const RecordingCase RECORDING_CASES[] = {
  { "nothing optional", [] (RecordingMetafileFields &) {} },
  { "stopped", [] (RecordingMetafileFields &f) { f.stop_time = STOP; } },
  { "stop time without text", [] (RecordingMetafileFields &f) { f.stop_time = NO_TEXT_NULL; } },
  { "stop time in year 10000",
    [] (RecordingMetafileFields &f) { f.stop_time = NO_TEXT_YEAR_10000; } },
  { "start time without text", [] (RecordingMetafileFields &f) { f.start_time = NO_TEXT_NULL; } },
  { "start at the epoch", [] (RecordingMetafileFields &f) { f.start_time = EPOCH; } },
  { "stop at the last time with a text",
    [] (RecordingMetafileFields &f) { f.stop_time = LAST_WITH_TEXT; } },
  { "start with a fraction", [] (RecordingMetafileFields &f) { f.start_time.tv_usec = 1; } },
  { "group and source",
    [] (RecordingMetafileFields &f) {
      f.group_id = "20150304_050600_0001_0A1B2C3D4E5F";
      f.source = "Camera 1";
    } },
  { "every escaped character",
    [] (RecordingMetafileFields &f) {
      // The five characters that markup escapes, in element text and in the recording identifier,
      // which is written as an attribute. The identifiers have no slash: the parser takes an
      // identifier only as one path component.
      f.recording_id = "R&<>\"'";
      f.group_id = "G<1>&\"'";
      f.source = "cam&1 <a> \"b\" 'c'";
      f.trigger_trigger = "io\"1\" & <2>";
      f.trigger_name = "it's";
      f.trigger_type = "a>b<c&d";
    } },
  { "texts that look like the absent marks",
    [] (RecordingMetafileFields &f) {
      // Two blanks must come back as two blanks, not as a missing source. The text "&amp;" has to
      // be escaped again when written; reading it back as a single "&" would mean that one round
      // of escaping was lost.
      f.source = "  ";
      f.trigger_trigger = " ";
      f.trigger_name = "&amp;";
    } },
  { "non-ASCII texts",
    [] (RecordingMetafileFields &f) {
      // UTF-8 given as bytes, so the test does not depend on the encoding of the source file:
      // two-byte sequences here, three-byte ones in the trigger name.
      f.source = "Kamera Eingang \xc3\xbc\xc3\x9f";
      f.trigger_name = "\xe6\x97\xa5\xe6\x9c\xac";
    } },
  { "video", add_video },
  { "audio", add_audio },
  { "video and audio",
    [] (RecordingMetafileFields &f) {
      add_video (f);
      add_audio (f);
      f.stop_time = STOP;
    } },
  { "encodings escaped",
    [] (RecordingMetafileFields &f) {
      add_video (f);
      // Has to follow add_video (), which sets the encoding itself and would overwrite this one;
      // the audio encoding below follows add_audio () for the same reason.
      f.video_encoding = "a&b";
      add_audio (f);
      f.audio_encoding = "<x>";
    } },
  { "negative and extreme numbers",
    [] (RecordingMetafileFields &f) {
      add_video (f);
      // Both ends of the 32-bit range are accepted; the rejected texts below have the height
      // 2147483648, one past G_MAXINT32. The numbers are carried as they are, without a check that
      // they make sense as a picture size.
      f.width = G_MININT32;
      f.height = G_MAXINT32;
      add_audio (f);
      f.bitrate = -1;
      f.samplerate = 0;
    } },
};

// Runs the table through writer and parser. The case name is logged first, because a failing
// assertion ends the process and would otherwise not tell which entry it was.
void
test_recording_round_trip ()
{
  for (const RecordingCase &c : RECORDING_CASES) {
    g_test_message ("case: %s", c.name);
    RecordingMetafileFields f = minimal_fields ();
    c.adjust (f);
    assert_recording_round_trip (f);
  }
}

// The frame rate is written from a single-precision quotient; the
// fraction's parts are unsigned values written through a signed int.
void
test_framerate_round_trip ()
{
  // Besides usual rates: zero denominators, where 0 is expected; the largest unsigned value on
  // either side; and 100000/3, where neighbouring floats lie about 0.004 apart, so that an
  // absolute tolerance of 0.000005 alone would be too narrow.
  const guint32 rates[][2] = {
    { 30000, 1001 }, { 25, 1 },          { 100000, 3 },      { 0, 0 },
    { 7, 0 },        { 4294967295u, 1 }, { 1, 4294967295u },
  };
  for (const auto &rate : rates) {
    g_test_message ("rate %u/%u", rate[0], rate[1]);
    RecordingMetafileFields f = minimal_fields ();
    add_video (f);
    f.framerate_num = rate[0];
    f.framerate_den = rate[1];
    assert_recording_round_trip (f);
  }
}

struct BlockCase {
  const char *name;
  BlockMetafileFields fields;
};

// The fields are block identifier, recording identifier, start and stop. test_block_written_form
// () picks entries by their name, so a renamed or added entry has to be matched in its list of
// plain names.
const BlockCase BLOCK_CASES[] = {
  { "still recording", { "20150304_050607_1A2B", "R", { 1425441967, 250000 }, INVALID } },
  { "complete, whole seconds", { "B1", "R", START, { 1425441977, 0 } } },
  { "no times", { "B1", "R", INVALID, INVALID } },
  { "times without text", { "B1", "R", NO_TEXT_YEAR_10000, NO_TEXT_NULL } },
  { "stop without start", { "B1", "R", INVALID, START } },
  { "values escaped", { "A&B", "<R>\"'", INVALID, START } },
};

// The block counterpart of the recording round trip. It goes through block_metafile_parse (), the
// general entry, whereas the two readers it could be served by are compared with each other
// further down.
void
test_block_round_trip ()
{
  for (const BlockCase &c : BLOCK_CASES) {
    g_test_message ("case: %s", c.name);
    gsize length = 0;
    GCharPtr text (block_metafile_text (c.fields, &length));
    BlockMetafile b;
    ParseFailure failure;
    if (!block_metafile_parse (text.get (), length, &b, &failure))
      g_error ("refused %s: line %d: %s", text.get (), failure.line, failure.message.c_str ());
    g_assert_cmpstr (b.block_id.c_str (), ==, c.fields.block_id);
    g_assert_cmpstr (b.recording_id.c_str (), ==, c.fields.recording_id);
    assert_time (b.start, c.fields.start_time);
    assert_time (b.stop, c.fields.stop_time);
    // The status is no input field: it follows from the stop time being valid, not from its having
    // a text. "times without text" must therefore read back as COMPLETE although its stop has no
    // known value.
    g_assert_true (b.status
                   == (rec_indexer_valid_time (c.fields.stop_time) ? BlockStatus::COMPLETE
                                                                   : BlockStatus::RECORDING));
  }
}

// Whenever the written form takes a text, the markup reader takes it
// too, with the same values. TRUE when the written form took it.
bool
written_form_agrees (const std::string &text)
{
  BlockMetafile fast, full;
  ParseFailure failure;
  // The size goes along with the data because the variants include texts with a NUL byte inside,
  // which would end a C string early. A refusal ends the check: the written form may leave a text
  // to the markup reader, and that is no disagreement.
  if (!block_metafile_parse_written_form (text.data (), text.size (), &fast))
    return false;
  if (!block_metafile_parse_markup (text.data (), text.size (), &full, &failure))
    g_error ("the written form took what the markup reader refuses (%s): %s", text.c_str (),
             failure.message.c_str ());
  g_assert_cmpstr (fast.block_id.c_str (), ==, full.block_id.c_str ());
  g_assert_cmpstr (fast.recording_id.c_str (), ==, full.recording_id.c_str ());
  g_assert_cmpint (fast.start.present, ==, full.start.present);
  // -1 can stand for "no value" because times before the epoch are refused, so no parsed time is
  // negative.
  g_assert_cmpint (fast.start.us.value_or (-1), ==, full.start.us.value_or (-1));
  g_assert_cmpint (fast.stop.present, ==, full.stop.present);
  g_assert_cmpint (fast.stop.us.value_or (-1), ==, full.stop.us.value_or (-1));
  g_assert_true (fast.status == full.status);
  return true;
}

// The written form reads the library's usual texts (plain identifiers,
// times with text) and leaves the others to the markup reader; and every
// text made from them by changing, dropping or adding one byte, or by
// cutting them short, that it still takes, the markup reader takes with
// the same values.
void
test_block_written_form ()
{
  // The cases the written form must take itself, by their exact names in BLOCK_CASES. The two not
  // listed, with times without text and with escaped values, must be left to the markup reader.
  const char *plain[] = { "still recording", "complete, whole seconds", "no times",
                          "stop without start" };
  std::vector<std::string> texts;
  for (const BlockCase &c : BLOCK_CASES) {
    gsize length = 0;
    GCharPtr text (block_metafile_text (c.fields, &length));
    bool is_plain = false;
    for (const char *name : plain)
      is_plain = is_plain || strcmp (name, c.name) == 0;
    g_test_message ("case: %s", c.name);
    // Checked in both directions: a plain text that is refused fails the test just as an unusual
    // one that is taken. Only the plain texts go on as the starting point for the variants.
    g_assert_cmpint (written_form_agrees (std::string (text.get (), length)), ==, is_plain);
    if (is_plain)
      texts.emplace_back (text.get (), length);
  }
  // Characters that mean something in the markup or in a time, digits and letters that can leave a
  // text valid, and bytes that do not belong: NUL, DEL and a UTF-8 lead byte without its
  // continuation. The cast is needed where char is signed, since 0xc3 would not fit inside the
  // braces.
  const char changes[] = { '<', '>', '&', '"', '\'', ' ', '\t', '\n',   '/',        '.',
                           ':', 'Z', '0', '9', 'a',  'R', '\0', '\x7f', (char) 0xc3 };
  guint taken = 0, variants = 0;
  for (const std::string &text : texts) {
    // Runs one past the last byte, so that bytes are also added at the end. A position inside the
    // text gives 40 variants (cut, dropped byte, 19 additions, 19 changes) and the end gives 20: a
    // text of 150 bytes makes 6020.
    for (gsize at = 0; at <= text.size (); at++) {
      // The text cut short before this position: the empty text at 0, the whole unchanged text at
      // the end.
      std::vector<std::string> made = { text.substr (0, at) };
      if (at < text.size ())
        made.push_back (text.substr (0, at) + text.substr (at + 1));
      for (char c : changes) {
        made.push_back (text.substr (0, at) + c + text.substr (at));
        if (at < text.size ()) {
          std::string changed = text;
          changed[at] = c;
          made.push_back (changed);
        }
      }
      for (const std::string &m : made) {
        variants++;
        // A variant may be taken or left; what fails the test is a disagreement, and
        // written_form_agrees () stops on that itself. The count only shows that the comparison
        // took place.
        taken += written_form_agrees (m) ? 1 : 0;
      }
    }
  }
  g_test_message ("%u of %u variants taken by the written form", taken, variants);
  g_assert_cmpuint (taken, >, 0);
}

// Selects the parser a rejected text is given to. It is separate from what the text contains, so a
// well-formed block can be handed to the recording parser and the other way round.
enum class Kind { RECORDING, BLOCK };

struct RejectCase {
  const char *name;
  Kind kind;
  const char *text;
  gint line;
  const char *says;  // part of the message
};

// The pieces below are macros because the cases join them as adjacent string literals. This one
// leaves <RecordingBlock> open, and a case supplies the rest with its closing tag.
#define BLOCK_HEAD "<RecordingBlock RecordingBlockToken=\"B1\" >"
#define REC_HEAD "<Recording RecordingToken=\"R1\" >"
// REC_START, REC_BODY and REC_TAIL in a row make a complete recording without tracks. A case puts
// its fault in place of one piece or between them, which keeps the rest of the text valid.
#define REC_START REC_HEAD "<RecordingGroup> </RecordingGroup><SourceToken> </SourceToken>"
#define REC_TAIL                                                                                   \
  "<Content></Content><Application>VelkCamera</Application><CustomAttributes>"                     \
  "  <TriggerTrigger></TriggerTrigger>  <TriggerName></TriggerName>"                               \
  "  <TriggerType></TriggerType></CustomAttributes></Recording>"
#define REC_BODY "<StartTime>2015-03-04T04:06:07Z</StartTime>"

const RejectCase REJECTED[] = {
  { "empty", Kind::BLOCK, "", 1, "empty" },
  { "truncated block", Kind::BLOCK, BLOCK_HEAD "<RecordingToken>R</RecordingToken><Status>Compl", 1,
    "ended unexpectedly" },
  { "truncated recording", Kind::RECORDING, REC_START REC_BODY "<Content></Content><Applic", 1,
    "ended unexpectedly" },
  { "not well-formed", Kind::BLOCK, BLOCK_HEAD "<RecordingToken>R</Status></RecordingBlock>", 1,
    "closed" },
  { "bad entity", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken>R&x;</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "Entity" },
  { "comment", Kind::BLOCK,
    BLOCK_HEAD "<!-- x --><RecordingToken>R</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "comment" },
  { "unknown element on line 2", Kind::BLOCK,
    "<RecordingBlock\nRecordingBlockToken=\"B1\" ><Size>1</Size><RecordingToken>R"
    "</RecordingToken><Status>Recording</Status></RecordingBlock>",
    2, "unknown element <Size>" },
  { "unknown attribute", Kind::BLOCK,
    "<RecordingBlock RecordingBlockToken=\"B1\" x=\"1\" >"
    "<RecordingToken>R</RecordingToken><Status>Recording</Status></RecordingBlock>",
    1, "unknown attribute 'x'" },
  { "missing status", Kind::BLOCK, BLOCK_HEAD "<RecordingToken>R</RecordingToken></RecordingBlock>",
    1, "missing element <Status>" },
  { "repeated start", Kind::BLOCK,
    BLOCK_HEAD
    "<RecordingToken>R</RecordingToken>"
    "<StartTime>2015-03-04T04:06:07Z</StartTime><StartTime>2015-03-04T04:06:07Z</StartTime>"
    "<Status>Recording</Status></RecordingBlock>",
    1, "repeated or out of order" },
  { "stop before start", Kind::BLOCK,
    BLOCK_HEAD
    "<RecordingToken>R</RecordingToken>"
    "<StopTime>2015-03-04T04:06:08Z</StopTime><StartTime>2015-03-04T04:06:07Z</StartTime>"
    "<Status>Complete</Status></RecordingBlock>",
    1, "repeated or out of order" },
  { "complete without stop", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken>R</RecordingToken>"
               "<Status>Complete</Status></RecordingBlock>",
    1, "Complete without" },
  { "recording with stop", Kind::BLOCK,
    BLOCK_HEAD
    "<RecordingToken>R</RecordingToken>"
    "<StopTime>2015-03-04T04:06:08Z</StopTime><Status>Recording</Status></RecordingBlock>",
    1, "Recording with" },
  { "unknown status", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken>R</RecordingToken>"
               "<Status>Done</Status></RecordingBlock>",
    1, "neither" },
  { "block id with a slash", Kind::BLOCK,
    "<RecordingBlock RecordingBlockToken=\"../B1\" >"
    "<RecordingToken>R</RecordingToken><Status>Recording</Status></RecordingBlock>",
    1, "not one path component" },
  { "recording id dot-dot", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken>..</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "not one path component" },
  { "empty recording id", Kind::RECORDING,
    "<Recording RecordingToken=\"\" >"
    "<RecordingGroup> </RecordingGroup><SourceToken> </SourceToken>" REC_BODY REC_TAIL,
    1, "not one path component" },
  { "text in a container", Kind::BLOCK,
    BLOCK_HEAD "x<RecordingToken>R</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "holds only elements" },
  { "element inside a value", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken><b/>R</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "unknown element <b>" },
  { "block given as recording", Kind::RECORDING,
    BLOCK_HEAD "<RecordingToken>R</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock>",
    1, "not a recording metafile" },
  { "recording given as block", Kind::BLOCK, REC_START REC_BODY REC_TAIL, 1,
    "not a block metafile" },
  { "month 13", Kind::RECORDING, REC_START "<StartTime>2015-13-04T04:06:07Z</StartTime>" REC_TAIL,
    1, "not a time" },
  { "30 February", Kind::RECORDING,
    REC_START "<StartTime>2016-02-30T04:06:07Z</StartTime>" REC_TAIL, 1, "not a time" },
  { "zero fraction", Kind::RECORDING,
    REC_START "<StartTime>2015-03-04T04:06:07.000000Z</StartTime>" REC_TAIL, 1, "not a time" },
  { "short fraction", Kind::RECORDING,
    REC_START "<StartTime>2015-03-04T04:06:07.5Z</StartTime>" REC_TAIL, 1, "not a time" },
  { "time zone offset", Kind::RECORDING,
    REC_START "<StartTime>2015-03-04T04:06:07+01:00</StartTime>" REC_TAIL, 1, "not a time" },
  { "blank instead of T", Kind::BLOCK,
    BLOCK_HEAD
    "<RecordingToken>R</RecordingToken>"
    "<StartTime>2015-03-04 04:06:07Z</StartTime><Status>Recording</Status></RecordingBlock>",
    1, "not a time" },
  { "before the epoch", Kind::BLOCK,
    BLOCK_HEAD
    "<RecordingToken>R</RecordingToken>"
    "<StartTime>1969-12-31T23:59:59Z</StartTime><Status>Recording</Status></RecordingBlock>",
    1, "not a time" },
  { "missing start", Kind::RECORDING, REC_START REC_TAIL, 1, "missing element <StartTime>" },
  { "content not empty", Kind::RECORDING,
    REC_START REC_BODY
    "<Content>x</Content>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "<Content> is not empty" },
  { "width with a leading zero", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>0640</Width>  <Height>480</Height>"
    "  <Framerate>25.00000</Framerate>  <Framerate_fraction>25:1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "not a 32-bit decimal" },
  { "height past 32 bits", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>640</Width>  <Height>2147483648</Height>"
    "  <Framerate>25.00000</Framerate>  <Framerate_fraction>25:1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "not a 32-bit decimal" },
  { "frame rate with one decimal", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>640</Width>  <Height>480</Height>"
    "  <Framerate>25.0</Framerate>  <Framerate_fraction>25:1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "five decimals" },
  { "fraction without colon", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>640</Width>  <Height>480</Height>"
    "  <Framerate>25.00000</Framerate>  <Framerate_fraction>25/1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "N:D" },
  { "audio before video", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Audio\"><AudioAttributes> <Encoding>AAC</Encoding>"
    " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>640</Width>  <Height>480</Height>"
    "  <Framerate>25.00000</Framerate>  <Framerate_fraction>25:1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "repeated or out of order" },
  { "track of unknown kind", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Text\"><AudioAttributes> <Encoding>AAC</Encoding>"
    " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "unknown kind 'Text'" },
  { "video track with audio attributes", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Track TrackToken=\"Video\"><AudioAttributes> <Encoding>AAC</Encoding>"
    " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName>  <TriggerType></TriggerType></CustomAttributes></Recording>",
    1, "unknown element <AudioAttributes>" },
  { "missing trigger", Kind::RECORDING,
    REC_START REC_BODY
    "<Content></Content>"
    "<Application>VelkCamera</Application><CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
    "  <TriggerName></TriggerName></CustomAttributes></Recording>",
    1, "missing element <TriggerType>" },
  { "second document", Kind::BLOCK,
    BLOCK_HEAD "<RecordingToken>R</RecordingToken>"
               "<Status>Recording</Status></RecordingBlock><RecordingBlock/>",
    1, "after the end" },
};

// The parsed record is thrown away: only the verdict and the failure matter here. The length comes
// from strlen (), so a case text cannot contain a NUL byte.
bool
parses (Kind kind, const char *text, ParseFailure *failure)
{
  RecordingMetafile r;
  BlockMetafile b;
  return kind == Kind::RECORDING ? recording_metafile_parse (text, strlen (text), &r, failure)
                                 : block_metafile_parse (text, strlen (text), &b, failure);
}

void
test_rejected ()
{
  for (const RejectCase &c : REJECTED) {
    g_test_message ("case: %s", c.name);
    // A new failure for each case, so that a line or message left from the case before cannot
    // satisfy the checks.
    ParseFailure failure;
    g_assert_false (parses (c.kind, c.text, &failure));
    g_test_message ("refused at line %d: %s", failure.line, failure.message.c_str ());
    g_assert_cmpint (failure.line, ==, c.line);
    g_assert_nonnull (strstr (failure.message.c_str (), c.says));
    // The parser sees only text and knows no file name, so the path is joined to the failure here.
    // It is just a label; no such file is needed.
    std::string described = parse_failure_describe ("20150304/04/R1/20150304_04/B1.xml", failure);
    std::string head = "20150304/04/R1/20150304_04/B1.xml:" + std::to_string (c.line) + ": ";
    // Only the head, such as "B1.xml:2: " after the directories, is compared; the wording of the
    // message was checked through its fragment above.
    g_assert_true (g_str_has_prefix (described.c_str (), head.c_str ()));
  }
}

// A refused file leaves the caller's record as it was: nothing half-read.
void
test_refused_leaves_record ()
{
  BlockMetafile b;
  b.block_id = "before";
  ParseFailure failure;
  // The fault sits in the status, after a valid block identifier. A parser that filled the
  // caller's record as it went would have replaced "before" with "B1" by then.
  const char *text = BLOCK_HEAD "<RecordingToken>R</RecordingToken><Status>Done</Status>"
                                "</RecordingBlock>";
  g_assert_false (block_metafile_parse (text, strlen (text), &b, &failure));
  g_assert_cmpstr (b.block_id.c_str (), ==, "before");
}

struct TimeCase {
  const char *text;
  gint64 seconds;  // -1: refused
  // Added to the seconds when the text is accepted, not looked at when it is refused.
  gint usec;
};

// Calendar edges of the time text, against GLib's own calendar.
void
test_time_texts ()
{
  // The year 2000 has a 29 February (divisible by 400) and 2100 has none (divisible by 100 only).
  // Hour 24, second 60, a small z, a missing Z, a sign and a decimal comma are refused. So is the
  // empty text, although an empty time element in a metafile is accepted as a present time without
  // a known value.
  const TimeCase cases[] = {
    { "1970-01-01T00:00:00Z", 0, 0 },
    { "2000-02-29T12:00:00Z", 951825600, 0 },
    { "2016-02-29T23:59:59.999999Z", 1456790399, 999999 },
    { "2016-12-31T23:59:59Z", 1483228799, 0 },
    { "9999-12-31T23:59:59.999999Z", (gint64) LAST_SECOND_WITH_TEXT, 999999 },
    { "2100-02-29T00:00:00Z", -1, 0 },
    { "2015-02-29T00:00:00Z", -1, 0 },
    { "2015-04-31T00:00:00Z", -1, 0 },
    { "2015-01-01T24:00:00Z", -1, 0 },
    { "2015-01-01T00:60:00Z", -1, 0 },
    { "2015-01-01T00:00:60Z", -1, 0 },
    { "2015-01-01T00:00:00z", -1, 0 },
    { "2015-01-01T00:00:00", -1, 0 },
    { "+2015-01-01T00:00:00Z", -1, 0 },
    { "2015-01-01T00:00:00,500000Z", -1, 0 },
    { "", -1, 0 },
  };
  for (const TimeCase &c : cases) {
    g_test_message ("time '%s'", c.text);
    std::optional<gint64> us = metafile_time_parse (c.text);
    if (c.seconds < 0) {
      // The refused texts end here without asking GLib, which reads more forms than this parser,
      // time zone offsets among them, and so could not confirm a refusal.
      g_assert_false (us.has_value ());
      continue;
    }
    g_assert_true (us.has_value ());
    // Microseconds since the epoch: 1456790399 seconds and 999999 make 1456790399999999. The
    // table's number and GLib's result below are two independent checks, so a mistake in the table
    // does not pass unnoticed.
    g_assert_cmpint (*us, ==, c.seconds * G_USEC_PER_SEC + c.usec);
    GTimeVal glib = { 0, 0 };
    g_assert_true (g_time_val_from_iso8601 (c.text, &glib));
    g_assert_cmpint (*us, ==, (gint64) glib.tv_sec * G_USEC_PER_SEC + glib.tv_usec);
  }
}

}  // namespace

// g_test_init () has to run before the tests are added, as it reads the options that select them.
// The tests share no state, so each path can be run alone; the result of g_test_run () becomes the
// exit status.
int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/scan/parser/recording-round-trip", test_recording_round_trip);
  g_test_add_func ("/scan/parser/framerate-round-trip", test_framerate_round_trip);
  g_test_add_func ("/scan/parser/block-round-trip", test_block_round_trip);
  g_test_add_func ("/scan/parser/block-written-form", test_block_written_form);
  g_test_add_func ("/scan/parser/time-texts", test_time_texts);
  g_test_add_func ("/scan/parser/rejected", test_rejected);
  g_test_add_func ("/scan/parser/refused-leaves-record", test_refused_leaves_record);
  return g_test_run ();
}
