// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the recording and block metafiles, compared whole.
#include <glib.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"

namespace {

// Compares whole recording and block metafiles with literal expected texts, so that a changed
// blank, element order or escape fails a case. Recording cases start from minimal_fields and alter
// it through a function, while block cases list their fields outright. Both kinds pass through a
// helper that also checks the reported length. Frame rates have a table of their own, which runs
// in the default locale and again under one with a decimal comma. A time of -1, -1 means "none"
// and drops its element, whereas a time that cannot be written as text leaves the element empty.
const GTimeVal INVALID = { -1, -1 };
const GTimeVal START = { 1425441967, 0 };      // 2015-03-04T04:06:07Z
const GTimeVal STOP = { 1425445567, 500000 };  // 2015-03-04T05:06:07.500000Z
// Valid times without a text: GLib writes NULL for the first, a
// five-digit year for the second.
const GTimeVal NO_TEXT_NULL = { G_MAXLONG / 2, 0 };
// The first second of the year 10000, one past 9999-12-31T23:59:59Z.
const GTimeVal NO_TEXT_YEAR_10000 = { G_GINT64_CONSTANT (253402300800), 0 };

RecordingMetafileFields
minimal_fields ()
{
  // Everything not set below starts out zero or empty. The stop time needs INVALID explicitly,
  // because a zero GTimeVal is a real time, the start of 1970.
  RecordingMetafileFields f = {};
  f.recording_id = "R1";
  f.start_time = START;
  f.stop_time = INVALID;
  return f;
}

std::string
recording_text (const RecordingMetafileFields &f)
{
  gsize length = 0;
  GCharPtr text (recording_metafile_text (f, &length));
  // The length leaves out the terminating NUL, and the text has no NUL inside, or strlen would
  // stop short of it.
  g_assert_cmpuint (length, ==, strlen (text.get ()));
  // The std::string is built before the GCharPtr frees the text, so the caller gets its own copy.
  return text.get ();
}

std::string
block_text (const BlockMetafileFields &f)
{
  gsize length = 0;
  GCharPtr text (block_metafile_text (f, &length));
  g_assert_cmpuint (length, ==, strlen (text.get ()));
  return text.get ();
}

// The text between @open and the next "<" after it.
std::string
element (const std::string &text, const std::string &open)
{
  // Takes the first match, so @open should include the closing ">": "<Framerate>" then does not
  // match "<Framerate_fraction>". From "<Framerate>25.00000</Framerate>" the result is "25.00000".
  auto at = text.find (open);
  g_assert_true (at != std::string::npos);
  at += open.size ();
  return text.substr (at, text.find ('<', at) - at);
}

// The end of each document without triggers. Unset triggers give empty elements, whereas an unset
// group or source gives an element holding one blank.
const char *const TAIL_NO_TRIGGERS =
    "<Application>VelkCamera</Application><CustomAttributes>"
    "  <TriggerTrigger></TriggerTrigger>  <TriggerName></TriggerName>"
    "  <TriggerType></TriggerType></CustomAttributes></Recording>";

// Matches the values of add_video. The video bitrate is 0 even when add_audio has set bitrate to
// 64000, as "video before audio" shows; that field goes to the audio track.
const char *const VIDEO_1080P30 =
    "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>1920</Width>  <Height>1080</Height>"
    "  <Framerate>30.00000</Framerate>  <Framerate_fraction>30:1</Framerate_fraction>"
    "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>";

// Matches add_audio. Its elements are set off by one blank, those of the video track by two, and
// the comparison depends on it.
const char *const AUDIO_AAC =
    "<Track TrackToken=\"Audio\"><AudioAttributes> <Encoding>AAC</Encoding>"
    " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>";

void
add_video (RecordingMetafileFields &f)
{
  f.video_encoding = "H264";
  f.width = 1920;
  f.height = 1080;
  f.framerate_num = 30;
  f.framerate_den = 1;
}

void
add_audio (RecordingMetafileFields &f)
{
  f.audio_encoding = "AAC";
  f.bitrate = 64000;
  f.samplerate = 48000;
}

// adjust is a plain function pointer, so its lambdas cannot capture; in return add_video and
// add_audio fit in directly.
struct RecordingCase {
  const char *name;
  void (*adjust) (RecordingMetafileFields &f);
  std::string expected;
};

void
test_recording_documents ()
{
  // The blank before ">" belongs to the expected text. Being a std::string, head also lets the
  // literals after it be joined with +; cases with another token wrap their first literal for the
  // same reason.
  const std::string head = "<Recording RecordingToken=\"R1\" >";
  const std::string no_group_source =
      "<RecordingGroup> </RecordingGroup><SourceToken> </SourceToken>";
  const std::string start = "<StartTime>2015-03-04T04:06:07Z</StartTime>";
  const RecordingCase cases[] = {
    { "nothing optional", [] (RecordingMetafileFields &) {},
      head + no_group_source + start + "<Content></Content>" + TAIL_NO_TRIGGERS },
    { "stop time follows start time", [] (RecordingMetafileFields &f) { f.stop_time = STOP; },
      head + no_group_source + start + "<StopTime>2015-03-04T05:06:07.500000Z</StopTime>"
          + "<Content></Content>" + TAIL_NO_TRIGGERS },
    { "stop time without text is empty",
      [] (RecordingMetafileFields &f) { f.stop_time = NO_TEXT_NULL; },
      head + no_group_source + start + "<StopTime></StopTime>" + "<Content></Content>"
          + TAIL_NO_TRIGGERS },
    { "stop time in year 10000 is empty",
      [] (RecordingMetafileFields &f) { f.stop_time = NO_TEXT_YEAR_10000; },
      head + no_group_source + start + "<StopTime></StopTime>" + "<Content></Content>"
          + TAIL_NO_TRIGGERS },
    { "start time without text is empty",
      [] (RecordingMetafileFields &f) { f.start_time = NO_TEXT_NULL; },
      head + no_group_source + "<StartTime></StartTime>" + "<Content></Content>"
          + TAIL_NO_TRIGGERS },
    { "start time with a fraction",
      [] (RecordingMetafileFields &f) { f.start_time.tv_usec = 500000; },
      head + no_group_source + "<StartTime>2015-03-04T04:06:07.500000Z</StartTime>"
          + "<Content></Content>" + TAIL_NO_TRIGGERS },
    { "group, source and triggers escaped",
      [] (RecordingMetafileFields &f) {
        // Five fields carry the five characters XML reserves, one each, so a missing escape shows
        // up in the element concerned. Quotes are escaped in element text too.
        f.group_id = "G<1";
        f.source = "cam&1";
        f.trigger_trigger = "io\"1\"";
        f.trigger_name = "it's";
        f.trigger_type = "a>b";
      },
      head + "<RecordingGroup>G&lt;1</RecordingGroup><SourceToken>cam&amp;1</SourceToken>" + start
          + "<Content></Content><Application>VelkCamera</Application>"
          + "<CustomAttributes>  <TriggerTrigger>io&quot;1&quot;</TriggerTrigger>"
          + "  <TriggerName>it&apos;s</TriggerName>  <TriggerType>a&gt;b</TriggerType>"
          + "</CustomAttributes></Recording>" },
    { "video track after content", add_video,
      head + no_group_source + start + "<Content></Content>" + VIDEO_1080P30 + TAIL_NO_TRIGGERS },
    { "audio track alone", add_audio,
      head + no_group_source + start + "<Content></Content>" + AUDIO_AAC + TAIL_NO_TRIGGERS },
    { "video before audio",
      [] (RecordingMetafileFields &f) {
        // Audio is set first on purpose: the order of the tracks comes from the writer and not
        // from the order of the assignments.
        add_audio (f);
        add_video (f);
      },
      head + no_group_source + start + "<Content></Content>" + VIDEO_1080P30 + AUDIO_AAC
          + TAIL_NO_TRIGGERS },
    { "encodings escaped",
      [] (RecordingMetafileFields &f) {
        // The helper has to run before the encoding is replaced, since it sets the encoding
        // itself.
        add_video (f);
        f.video_encoding = "a&b";
        add_audio (f);
        f.audio_encoding = "<x>";
        f.recording_id = "R&2";
      },
      std::string ("<Recording RecordingToken=\"R&amp;2\" >") + no_group_source + start
          + "<Content></Content>"
          + "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>1920</Width>"
            "  <Height>1080</Height>  <Framerate>30.00000</Framerate>"
            "  <Framerate_fraction>30:1</Framerate_fraction>  <Encoding>a&amp;b</Encoding>"
            "  <Bitrate>0</Bitrate></VideoAttributes></Track>"
            "<Track TrackToken=\"Audio\"><AudioAttributes> <Encoding>&lt;x&gt;</Encoding>"
            " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
          + TAIL_NO_TRIGGERS },
    // A reader makes a raw tab or line break in an attribute a blank, and
    // a carriage return in text a line feed.
    { "tabs and line breaks as character references",
      [] (RecordingMetafileFields &f) {
        // The token is an attribute and the source is element text, so both places are covered.
        // The line feed becomes &#10; in either.
        f.recording_id = "R\t1\n";
        f.source = "a\r\nb";
      },
      std::string ("<Recording RecordingToken=\"R&#9;1&#10;\" >")
          + "<RecordingGroup> </RecordingGroup><SourceToken>a&#13;&#10;b</SourceToken>" + start
          + "<Content></Content>" + TAIL_NO_TRIGGERS },
    // Cut and stray sequences: the document stays UTF-8.
    { "invalid UTF-8 written as U+FFFD",
      [] (RecordingMetafileFields &f) {
        // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the end of the
        // string cuts off. Each gives one U+FFFD, the bytes ef bf bd.
        f.group_id = "G\xff";
        f.trigger_name = "\xc3";
      },
      head + "<RecordingGroup>G\xef\xbf\xbd</RecordingGroup><SourceToken> </SourceToken>" + start
          + "<Content></Content><Application>VelkCamera</Application>"
          + "<CustomAttributes>  <TriggerTrigger></TriggerTrigger>"
          + "  <TriggerName>\xef\xbf\xbd</TriggerName>  <TriggerType></TriggerType>"
          + "</CustomAttributes></Recording>" },
  };
  for (const auto &c : cases) {
    // Logged before the comparison, because a failing assertion ends the program and this line
    // then names the case.
    g_test_message ("case: %s", c.name);
    RecordingMetafileFields f = minimal_fields ();
    c.adjust (f);
    std::string text = recording_text (f);
    g_assert_cmpstr (text.c_str (), ==, c.expected.c_str ());
  }
}

struct FramerateCase {
  guint32 num;
  guint32 den;
  const char *rate;
  const char *fraction;
};

// A float near 33333 moves in steps of 1/256, so 100000/3 becomes 33333.33203125. A zero
// denominator gives the rate 0.00000 with the fraction kept as it is. 4294967295 rounds up to
// 4294967296 as a float, while the fraction shows the same 32 bits as a signed number, -1.
const FramerateCase FRAMERATES[] = {
  { 30000, 1001, "29.97003", "30000:1001" },
  { 25, 1, "25.00000", "25:1" },
  // Single precision, as readers of existing volumes expect.
  { 100000, 3, "33333.33203", "100000:3" },
  { 0, 0, "0.00000", "0:0" },
  { 7, 0, "0.00000", "7:0" },
  { 4294967295u, 1, "4294967296.00000", "-1:1" },
};

// Kept apart from the test function so that the locale test can run the same table while a decimal
// comma is in force.
void
check_framerates ()
{
  for (const auto &c : FRAMERATES) {
    RecordingMetafileFields f = minimal_fields ();
    add_video (f);
    f.framerate_num = c.num;
    f.framerate_den = c.den;
    std::string text = recording_text (f);
    std::string rate = element (text, "<Framerate>");
    std::string fraction = element (text, "<Framerate_fraction>");
    g_assert_cmpstr (rate.c_str (), ==, c.rate);
    g_assert_cmpstr (fraction.c_str (), ==, c.fraction);
  }
}

void
test_framerates ()
{
  check_framerates ();
}

// Builds a locale whose decimal separator is "," into @dir; FALSE when
// this machine cannot.
bool
make_comma_locale (const gchar *dir, const gchar *name)
{
  // An output path with a slash makes localedef write a directory there instead of adding to the
  // system's locale archive.
  GCharPtr out_path (g_build_filename (dir, name, nullptr));
  const gchar *argv[] = { "localedef", "-i", "de_DE", "-f", "UTF-8", out_path.get (), nullptr };
  gint status = 0;
  GError *error = nullptr;
  // FALSE means that localedef could not be started, for instance because it is not installed.
  // status has a meaning only after a successful spawn.
  if (!g_spawn_sync (nullptr, (gchar **) argv, nullptr,
                     (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL
                                    | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    g_clear_error (&error);
    return false;
  }
  // localedef may run and still fail, for example without the de_DE source, so its exit status
  // decides.
  return g_spawn_check_exit_status (status, nullptr);
}

void
test_framerate_ignores_locale ()
{
  GCharPtr dir (g_dir_make_tmp ("recindex-locale-XXXXXX", nullptr));
  g_assert_nonnull (dir.get ());
  const gchar *name = "de_DE.UTF-8";
  bool made = make_comma_locale (dir.get (), name);
  if (made) {
    // Must come before setlocale, which looks in LOCPATH for a directory with the locale's name.
    g_setenv ("LOCPATH", dir.get (), TRUE);
    made = setlocale (LC_NUMERIC, name) != nullptr;
  }
  // Lacking the locale is no failure of the code under test. g_test_skip only marks the test and
  // returns, so the clean-up below still runs.
  if (!made) {
    g_test_skip ("no locale with a decimal comma could be made here (localedef -i de_DE)");
  } else {
    // The locale really is in force: the C library now writes a comma.
    GCharPtr probe (g_strdup_printf ("%.1f", 1.5));
    // Without this check, a locale that kept the point would let the table pass and prove nothing.
    g_assert_cmpstr (probe.get (), ==, "1,5");
    check_framerates ();
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    setlocale (LC_NUMERIC, "C");
  }
  g_unsetenv ("LOCPATH");
  GCharPtr cleanup (g_strdup_printf ("rm -rf '%s'", dir.get ()));
  // The directory goes whether or not the locale was built, and a failed removal fails the test.
  g_assert_cmpint (system (cleanup.get ()), ==, 0);
}

struct BlockCase {
  const char *name;
  // Filled by position: block token, recording token, start time, stop time.
  BlockMetafileFields fields;
  const char *expected;
};

void
test_block_documents ()
{
  // The status follows from the stop time alone: INVALID gives Recording, anything else Complete,
  // even if the stop time has no text or the start is missing. Microseconds appear only when they
  // are not zero: 250000 gives ".250000Z", while 1425441977, ten seconds after START, gives
  // "04:06:17Z".
  const BlockCase cases[] = {
    { "still recording",
      { "20150304_050607_1A2B", "R", { 1425441967, 250000 }, INVALID },
      "<RecordingBlock RecordingBlockToken=\"20150304_050607_1A2B\" >"
      "<RecordingToken>R</RecordingToken><StartTime>2015-03-04T04:06:07.250000Z</StartTime>"
      "<Status>Recording</Status></RecordingBlock>" },
    { "complete, whole seconds",
      { "B1", "R", START, { 1425441977, 0 } },
      "<RecordingBlock RecordingBlockToken=\"B1\" ><RecordingToken>R</RecordingToken>"
      "<StartTime>2015-03-04T04:06:07Z</StartTime><StopTime>2015-03-04T04:06:17Z</StopTime>"
      "<Status>Complete</Status></RecordingBlock>" },
    { "no times",
      { "B1", "R", INVALID, INVALID },
      "<RecordingBlock RecordingBlockToken=\"B1\" ><RecordingToken>R</RecordingToken>"
      "<Status>Recording</Status></RecordingBlock>" },
    { "times without text are empty",
      { "B1", "R", NO_TEXT_YEAR_10000, NO_TEXT_NULL },
      "<RecordingBlock RecordingBlockToken=\"B1\" ><RecordingToken>R</RecordingToken>"
      "<StartTime></StartTime><StopTime></StopTime>"
      "<Status>Complete</Status></RecordingBlock>" },
    { "values escaped",
      { "A&B", "<R>", INVALID, START },
      "<RecordingBlock RecordingBlockToken=\"A&amp;B\" ><RecordingToken>&lt;R&gt;"
      "</RecordingToken><StopTime>2015-03-04T04:06:07Z</StopTime>"
      "<Status>Complete</Status></RecordingBlock>" },
    { "line breaks and invalid UTF-8",
      { "B\n1", "R\xff", INVALID, INVALID },
      "<RecordingBlock RecordingBlockToken=\"B&#10;1\" ><RecordingToken>R\xef\xbf\xbd"
      "</RecordingToken><Status>Recording</Status></RecordingBlock>" },
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    std::string text = block_text (c.fields);
    g_assert_cmpstr (text.c_str (), ==, c.expected);
  }
}

}  // namespace

int
main (int argc, char **argv)
{
  // No setlocale call comes before this, so the tests start in the "C" locale with a decimal
  // point, which the expected frame rates rely on.
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/metafile-text/recording/documents", test_recording_documents);
  g_test_add_func ("/metafile-text/recording/framerates", test_framerates);
  g_test_add_func ("/metafile-text/recording/framerate-ignores-locale",
                   test_framerate_ignores_locale);
  g_test_add_func ("/metafile-text/block/documents", test_block_documents);
  return g_test_run ();
}
