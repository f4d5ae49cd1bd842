// SPDX-License-Identifier: LGPL-2.1-or-later
// RecordingEntry: construction, the setters' rules, properties and signals,
// the recording metafile it writes on real temporary volumes, storage
// changes, the deleted mark, finalize and the debug dump.
#include <glib-object.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>

#include <string>

#include <storagemgr.h>
#include <storagemgr_control.h>

#include "assert_text.h"
#include "rec_indexer_time.h"
#include "recording/recording_entry_private.h"
#include "recording_entry.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "volume_fixture.h"
#include "volume_manager.h"

namespace {

const GTimeVal START = { 1451608200, 0 };  // 2016-01-01T00:30:00Z
const GTimeVal INVALID = { -1, -1 };
// The debug dump test repeats this text literally in its expected output, so the two have to
// change together.
const gchar *const VOLUME_A = "entry-volume-a";
const gchar *const VOLUME_B = "entry-volume-b";

// Set in main, and only in the parent process. In the subprocess of the debug dump test both stay
// NULL, so code run there must not use them.
TestVolume *volume_a;
TestVolume *volume_b;

GTimeVal
at (glong sec, glong usec)
{
  return GTimeVal{ sec, usec };
}

using EntryPtr = GObjectPtr<RecordingEntry>;

EntryPtr
entry_with_start (const gchar *id, const gchar *storage_id = VOLUME_A)
{
  EntryPtr entry (recording_entry_new (id, storage_id, nullptr));
  g_assert_nonnull (entry.get ());
  g_assert_true (recording_entry_set_recording_start_time (entry.get (), &START));
  return entry;
}

std::string
metafile_on (TestVolume *volume, const std::string &base_path)
{
  std::string path =
      std::string (test_volume_mount_path (volume)) + "/" + base_path + "/recording.xml";
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &text, &length, nullptr))
    return "<missing>";
  std::string result (text, length);
  g_free (text);
  return result;
}

void
overwrite_metafile (TestVolume *volume, const std::string &base_path, const char *text)
{
  std::string path =
      std::string (test_volume_mount_path (volume)) + "/" + base_path + "/recording.xml";
  g_assert_true (g_file_set_contents (path.c_str (), text, -1, nullptr));
}

std::string
minimal_document (const std::string &id, const std::string &stop = "")
{
  return "<Recording RecordingToken=\"" + id
         + "\" ><RecordingGroup> </RecordingGroup><SourceToken> </SourceToken>"
           "<StartTime>2016-01-01T00:30:00Z</StartTime>"
         + stop
         + "<Content></Content><Application>VelkCamera</Application><CustomAttributes>"
           "  <TriggerTrigger></TriggerTrigger>  <TriggerName></TriggerName>"
           "  <TriggerType></TriggerType></CustomAttributes></Recording>";
}

void
test_new_preconditions ()
{
  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL,
                         "*recording_entry_new*assertion 'storage_id != NULL' failed*");
  g_assert_null (recording_entry_new ("R", nullptr, &START));
  g_test_assert_expected_messages ();

  g_test_expect_message (
      nullptr, G_LOG_LEVEL_CRITICAL,
      "*recording_entry_new*assertion 'recording_id != NULL || (!recording_id && start_time)' "
      "failed*");
  g_assert_null (recording_entry_new (nullptr, VOLUME_A, nullptr));
  g_test_assert_expected_messages ();

  // The id becomes a directory on the volume.
  for (const char *id : { "", ".", "..", "a/b", "../../etc" }) {
    std::string pattern = std::string ("*'") + id + "'*";
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, pattern.c_str ());
    g_assert_null (recording_entry_new (id, VOLUME_A, &START));
    g_test_assert_expected_messages ();
  }
}

void
test_new_derives_id_and_writes_nothing ()
{
  EntryPtr entry (recording_entry_new (nullptr, VOLUME_A, &START));
  g_assert_nonnull (entry.get ());
  g_assert_true (g_str_has_prefix (entry->recording_id, "20160101_003000_"));
  GTimeVal start = INVALID;
  g_assert_true (recording_entry_get_start_stop_times (entry.get (), &start, nullptr));
  g_assert_cmpint (start.tv_sec, ==, START.tv_sec);

  std::string base_path = recording_entry_get_base_path (entry.get ());
  assert_text (base_path.c_str (), (std::string ("20160101/00/") + entry->recording_id).c_str ());
  assert_text (metafile_on (volume_a, base_path).c_str (), "<missing>");

  // A given start time is taken as it is, even an invalid one.
  EntryPtr untimed (recording_entry_new ("UNTIMED", VOLUME_A, &INVALID));
  g_assert_false (recording_entry_get_start_stop_times (untimed.get (), &start, nullptr));
  g_assert_null (recording_entry_get_base_path (untimed.get ()));
  g_assert_null (recording_entry_get_metafile_filename (untimed.get ()));
}

void
test_start_time_rules ()
{
  EntryPtr entry = entry_with_start ("START_RULES");
  const std::string base_path = "20160101/00/START_RULES";
  assert_text (metafile_on (volume_a, base_path).c_str (),
               minimal_document ("START_RULES").c_str ());
  GCharPtr filename (recording_entry_get_metafile_filename (entry.get ()));
  assert_text (filename.get (), (base_path + "/recording.xml").c_str ());

  // The same time again rewrites the file.
  overwrite_metafile (volume_a, base_path, "junk");
  g_assert_true (recording_entry_set_recording_start_time (entry.get (), &START));
  assert_text (metafile_on (volume_a, base_path).c_str (),
               minimal_document ("START_RULES").c_str ());

  // Another time is refused and writes nothing.
  overwrite_metafile (volume_a, base_path, "junk");
  for (GTimeVal other : { at (START.tv_sec, 1), at (START.tv_sec + 1, 0), INVALID }) {
    g_assert_false (recording_entry_set_recording_start_time (entry.get (), &other));
  }
  assert_text (metafile_on (volume_a, base_path).c_str (), "junk");
  GTimeVal start = INVALID;
  g_assert_true (recording_entry_get_start_stop_times (entry.get (), &start, nullptr));
  g_assert_cmpint (start.tv_usec, ==, 0);

  g_test_expect_message (nullptr, G_LOG_LEVEL_CRITICAL, "*start_time != NULL*");
  g_assert_false (recording_entry_set_recording_start_time (entry.get (), nullptr));
  g_test_assert_expected_messages ();
}

// One step in a sequence, not an independent case: the steps run in order on the same entry, and
// an accepted stop time replaces the one before it.
struct StopCase {
  const char *name;
  GTimeVal stop;
  gboolean accepted;
};

void
test_stop_time_rules ()
{
  EntryPtr untimed (recording_entry_new ("NO_START", VOLUME_A, nullptr));
  GTimeVal later = at (START.tv_sec + 10, 0);
  g_assert_false (recording_entry_set_recording_stop_time (untimed.get (), &later));

  EntryPtr entry = entry_with_start ("STOP_RULES");
  const StopCase cases[] = {
    { "equal to the start", START, TRUE },
    { "one microsecond before the start", at (START.tv_sec - 1, 999999), FALSE },
    { "later", at (START.tv_sec + 10, 500000), TRUE },
    { "later again replaces it", at (START.tv_sec + 20, 0), TRUE },
    { "earlier than the start in microseconds only", at (START.tv_sec, -1), FALSE },
    { "invalid", INVALID, FALSE },
  };
  for (const auto &c : cases) {
    g_test_message ("case: %s", c.name);
    g_assert_cmpint (recording_entry_set_recording_stop_time (entry.get (), &c.stop), ==,
                     c.accepted);
  }
  GTimeVal start = INVALID, stop = INVALID;
  g_assert_true (recording_entry_get_start_stop_times (entry.get (), &start, &stop));
  g_assert_cmpint (stop.tv_sec, ==, START.tv_sec + 20);
  g_assert_cmpint (stop.tv_usec, ==, 0);
  assert_text (
      metafile_on (volume_a, "20160101/00/STOP_RULES").c_str (),
      minimal_document ("STOP_RULES", "<StopTime>2016-01-01T00:30:20Z</StopTime>").c_str ());
}

// Valid times without a text: GLib gives NULL for the first and the last,
// a five-digit year for the second.
const GTimeVal NO_TEXT[] = { { G_MAXLONG / 2, 0 },
                             { G_GINT64_CONSTANT (253402300800), 0 },
                             { G_MAXLONG, 999999 } };

// A start time no metafile can hold is refused where it is set, with a
// warning naming the recording, and nothing is written.
void
test_start_without_text_refused ()
{
  for (guint i = 0; i < G_N_ELEMENTS (NO_TEXT); i++) {
    std::string id = "NO_TEXT_" + std::to_string (i);
    g_test_message ("case: %ld s", NO_TEXT[i].tv_sec);
    EntryPtr entry (recording_entry_new (id.c_str (), VOLUME_A, nullptr));
    std::string pattern = "Refusing start time of recording '" + id + "'*";
    g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, pattern.c_str ());
    g_assert_false (recording_entry_set_recording_start_time (entry.get (), &NO_TEXT[i]));
    g_test_assert_expected_messages ();
    GTimeVal start = INVALID;
    g_assert_false (recording_entry_get_start_stop_times (entry.get (), &start, nullptr));
    g_assert_null (recording_entry_get_base_path (entry.get ()));
  }

  // Made with that start, as a new recording is: refused all the same,
  // and no later rewrite writes a file either.
  EntryPtr made (recording_entry_new ("MADE_NO_TEXT", VOLUME_A, &NO_TEXT[1]));
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING,
                         "Refusing start time of recording 'MADE_NO_TEXT'*");
  g_assert_false (recording_entry_set_recording_start_time (made.get (), &NO_TEXT[1]));
  g_test_assert_expected_messages ();
  GTimeVal later = at (NO_TEXT[1].tv_sec + 10, 0);
  g_assert_false (recording_entry_set_recording_stop_time (made.get (), &later));
  std::string base_path = recording_entry_get_base_path (made.get ());
  assert_text (base_path.c_str (), "100000101/00/MADE_NO_TEXT");
  assert_text (metafile_on (volume_a, base_path).c_str (), "<missing>");
}

// A stop time no text can express is still a stop: written as the empty
// text, never as "(null)".
void
test_stop_without_text_written_empty ()
{
  EntryPtr entry = entry_with_start ("STOP_NO_TEXT");
  // The three stops are set in turn on one entry. The second is earlier than the first and still
  // replaces it, since a stop is compared with the start and not with the previous stop.
  for (const GTimeVal &stop : NO_TEXT) {
    g_test_message ("case: %ld s", stop.tv_sec);
    g_assert_true (recording_entry_set_recording_stop_time (entry.get (), &stop));
    assert_text (metafile_on (volume_a, "20160101/00/STOP_NO_TEXT").c_str (),
                 minimal_document ("STOP_NO_TEXT", "<StopTime></StopTime>").c_str ());
  }
}

// Source, group and trigger data wait for the next rewrite; the trigger
// texts land in their own elements.
void
test_metafile_holds_every_field ()
{
  EntryPtr entry = entry_with_start ("ALL_FIELDS");
  const std::string base_path = "20160101/00/ALL_FIELDS";
  g_assert_true (recording_entry_add_source (entry.get (), "src&1"));
  g_assert_true (recording_entry_add_to_recording_group (entry.get (), "G<1"));
  g_assert_true (
      recording_entry_add_trigger_data (entry.get (), "the name", "the trigger", "the type"));
  assert_text (metafile_on (volume_a, base_path).c_str (),
               minimal_document ("ALL_FIELDS").c_str ());

  g_assert_true (
      recording_entry_add_video_stream_properties (entry.get (), "H264", 1920, 1080, 30000, 1001));
  g_assert_true (recording_entry_add_audio_stream_properties (entry.get (), "AAC", 64000, 48000));
  GTimeVal stop = at (START.tv_sec + 1, 500000);
  g_assert_true (recording_entry_set_recording_stop_time (entry.get (), &stop));

  const char *expected =
      "<Recording RecordingToken=\"ALL_FIELDS\" ><RecordingGroup>G&lt;1</RecordingGroup>"
      "<SourceToken>src&amp;1</SourceToken><StartTime>2016-01-01T00:30:00Z</StartTime>"
      "<StopTime>2016-01-01T00:30:01.500000Z</StopTime><Content></Content>"
      "<Track TrackToken=\"Video\"><VideoAttributes>  <Width>1920</Width>  <Height>1080</Height>"
      "  <Framerate>29.97003</Framerate>  <Framerate_fraction>30000:1001</Framerate_fraction>"
      "  <Encoding>H264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>"
      "<Track TrackToken=\"Audio\"><AudioAttributes> <Encoding>AAC</Encoding>"
      " <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate></AudioAttributes></Track>"
      "<Application>VelkCamera</Application><CustomAttributes>"
      "  <TriggerTrigger>the trigger</TriggerTrigger>  <TriggerName>the name</TriggerName>"
      "  <TriggerType>the type</TriggerType></CustomAttributes></Recording>";
  assert_text (metafile_on (volume_a, base_path).c_str (), expected);

  g_assert_true (recording_entry_is_recording_group (entry.get ()));
  g_assert_true (recording_entry_add_to_recording_group (entry.get (), nullptr));
  g_assert_false (recording_entry_is_recording_group (entry.get ()));
}

void
test_stream_properties_accepted_once ()
{
  EntryPtr entry = entry_with_start ("STREAMS");
  g_assert_true (
      recording_entry_add_video_stream_properties (entry.get (), "H264", 640, 480, 25, 1));
  g_assert_false (recording_entry_add_video_stream_properties (entry.get (), "MJPG", 1, 1, 1, 1));
  g_assert_true (recording_entry_add_audio_stream_properties (entry.get (), "AAC", 1, 2));
  g_assert_false (recording_entry_add_audio_stream_properties (entry.get (), "PCM", 3, 4));
  g_assert_cmpstr (entry->video_encoding, ==, "H264");
  g_assert_cmpint (entry->width, ==, 640);
  g_assert_cmpstr (entry->audio_encoding, ==, "AAC");
  g_assert_cmpint (entry->samplerate, ==, 2);

  // A first call whose rewrite failed still counts.
  const gchar *lost = "entry-lost-volume";
  EntryPtr unlisted (recording_entry_new ("UNLISTED", lost, &START));
  guint before = storage_stand_in_read_write_errors (lost);
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "Failed to get the mount path of *");
  g_test_expect_message (nullptr, G_LOG_LEVEL_INFO, "Could not save metafile *");
  g_assert_false (
      recording_entry_add_video_stream_properties (unlisted.get (), "H264", 1, 1, 1, 1));
  g_test_assert_expected_messages ();
  g_assert_false (
      recording_entry_add_video_stream_properties (unlisted.get (), "MJPG", 2, 2, 2, 2));
  g_assert_cmpuint (storage_stand_in_read_write_errors (lost) - before, ==, 1);
  g_assert_cmpstr (unlisted->video_encoding, ==, "H264");
}

void
test_storage_change_rewrites_on_new_volume ()
{
  EntryPtr entry = entry_with_start ("MOVED");
  const std::string utc_path = "20160101/00/MOVED";
  g_assert_cmpstr (recording_entry_get_base_path (entry.get ()), ==, utc_path.c_str ());

  // The directory is made again in the zone now in force.
  g_setenv ("TZ", "CET-1", TRUE);
  g_assert_true (recording_entry_add_storage (entry.get (), VOLUME_B));
  const std::string cet_path = "20160101/01/MOVED";
  g_assert_cmpstr (recording_entry_get_base_path (entry.get ()), ==, cet_path.c_str ());
  assert_text (metafile_on (volume_b, cet_path).c_str (), minimal_document ("MOVED").c_str ());
  assert_text (metafile_on (volume_a, utc_path).c_str (), minimal_document ("MOVED").c_str ());

  // Through the property, back onto the first volume.
  g_setenv ("TZ", "UTC0", TRUE);
  overwrite_metafile (volume_a, utc_path, "junk");
  g_object_set (entry.get (), "storage_id", VOLUME_A, nullptr);
  assert_text (metafile_on (volume_a, utc_path).c_str (), minimal_document ("MOVED").c_str ());
  g_assert_cmpstr (entry->storage_id, ==, VOLUME_A);
}

void
test_deleted_mark_stops_writes ()
{
  EntryPtr entry = entry_with_start ("DELETED");
  const std::string base_path = "20160101/00/DELETED";
  recording_entry_set_deleted (entry.get ());
  GTimeVal stop = at (START.tv_sec + 5, 0);
  g_assert_false (recording_entry_set_recording_stop_time (entry.get (), &stop));
  g_assert_false (recording_entry_add_video_stream_properties (entry.get (), "H264", 1, 1, 1, 1));
  assert_text (metafile_on (volume_a, base_path).c_str (), minimal_document ("DELETED").c_str ());
  g_assert_null (recording_entry_get_metafile_filename (entry.get ()));
  // The stop time is kept all the same.
  GTimeVal got = INVALID;
  g_assert_true (recording_entry_get_start_stop_times (entry.get (), nullptr, &got));
  g_assert_cmpint (got.tv_sec, ==, stop.tv_sec);
}

// The value of a string property; "(absent)" for NULL.
std::string
string_property (RecordingEntry *entry, const char *name)
{
  gchar *value = nullptr;
  g_object_get (entry, name, &value, nullptr);
  std::string text = or_text (value, "(absent)");
  g_free (value);
  return text;
}

void
test_properties ()
{
  EntryPtr entry (recording_entry_new ("PROPS", VOLUME_A, nullptr));
  assert_text (string_property (entry.get (), "recording_id"), "PROPS");
  assert_text (string_property (entry.get (), "storage_id"), VOLUME_A);
  g_assert_true (string_property (entry.get (), "event_name") == "(absent)");
  g_assert_true (string_property (entry.get (), "trigger_name") == "(absent)");

  // Written only while absent; the id never changes.
  g_object_set (entry.get (), "event_name", "ev1", "trigger_name", "tr1", "recording_id", "X",
                nullptr);
  g_object_set (entry.get (), "event_name", "ev2", "trigger_name", "tr2", nullptr);
  assert_text (string_property (entry.get (), "event_name"), "ev1");
  assert_text (string_property (entry.get (), "trigger_name"), "tr1");
  assert_text (string_property (entry.get (), "recording_id"), "PROPS");
  g_assert_cmpstr (entry->trigger_name, ==, "ev1");
  g_assert_cmpstr (entry->trigger_trigger, ==, "tr1");

  struct {
    const char *name, *nick, *blurb;
  } specs[] = {
    { "recording_id", "The recording id", "Unique identifier of the recording" },
    { "storage_id", "The storage id of the recording media",
      "The storage id of the recording media" },
    { "event_name", "The event name ", "The name of the event creating the recording" },
    { "trigger_name", "The trigger name ", "The name of the trigger creating the recording" },
  };
  GObjectClass *klass = G_OBJECT_GET_CLASS (entry.get ());
  for (const auto &s : specs) {
    GParamSpec *pspec = g_object_class_find_property (klass, s.name);
    g_assert_nonnull (pspec);
    g_assert_true (G_IS_PARAM_SPEC_STRING (pspec));
    g_assert_cmpstr (g_param_spec_get_nick (pspec), ==, s.nick);
    g_assert_cmpstr (g_param_spec_get_blurb (pspec), ==, s.blurb);
    g_assert_cmpint (pspec->flags & G_PARAM_READWRITE, ==, G_PARAM_READWRITE);
    g_assert_null (G_PARAM_SPEC_STRING (pspec)->default_value);
  }
}

void
test_signals ()
{
  struct {
    const char *name;
    GType arg;
    guint id;
  } signals[] = {
    { "stop_recording", G_TYPE_STRING, 0 },
    { "delete_recording_block", G_TYPE_POINTER, 0 },
  };
  auto *klass = static_cast<RecordingEntryClass *> (g_type_class_ref (TYPE_RECORDING_ENTRY));
  signals[0].id = klass->stop_recording_signal;
  signals[1].id = klass->delete_recording_block_signal;
  for (const auto &s : signals) {
    GSignalQuery query;
    g_signal_query (g_signal_lookup (s.name, TYPE_RECORDING_ENTRY), &query);
    g_assert_cmpuint (query.signal_id, ==, s.id);
    g_assert_cmpint (query.signal_flags, ==,
                     G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
    g_assert_true (query.return_type == G_TYPE_NONE);
    g_assert_cmpuint (query.n_params, ==, 1);
    g_assert_true (query.param_types[0] == s.arg);
  }
  g_type_class_unref (klass);

  EntryPtr entry (recording_entry_new ("SIGNALS", VOLUME_A, nullptr));
  GCharPtr reason;
  g_signal_connect (entry.get (), "stop_recording",
                    G_CALLBACK (+[] (RecordingEntry *, const gchar *why, gpointer data) {
                      static_cast<GCharPtr *> (data)->reset (g_strdup (why));
                    }),
                    &reason);
  g_signal_emit_by_name (entry.get (), "stop_recording", "immediate");
  g_assert_cmpstr (reason.get (), ==, "immediate");
}

void
test_finalize_releases_blocks ()
{
  RecordingEntry *entry = recording_entry_new ("FINAL", VOLUME_A, &START);
  GObject *block = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  gpointer watch = block;
  g_object_add_weak_pointer (block, &watch);
  // One reference for the list, one for the table, as the registry keeps them.
  g_hash_table_insert (entry->block_table, (gpointer) "B1", g_object_ref (block));
  g_queue_push_tail (&entry->blocks, block);
  int iterator_stand_in = 0;
  entry->iterators = g_list_prepend (entry->iterators, &iterator_stand_in);

  g_object_unref (entry);
  g_assert_null (watch);
}

void
debug_child ()
{
  recording_entry_debug (nullptr, "null caller");
  RecordingEntry *entry = recording_entry_new ("DEBUG", VOLUME_A, &START);
  recording_entry_add_trigger_data (entry, "n", "t", "y");
  recording_entry_debug (entry, "full caller");
  g_object_unref (entry);
  RecordingEntry *untimed = recording_entry_new ("UNTIMED", VOLUME_A, nullptr);
  recording_entry_debug (untimed, "untimed caller");
  g_object_unref (untimed);
}

void
test_debug_dump ()
{
  if (g_test_subprocess ()) {
    debug_child ();
    return;
  }
  g_test_trap_subprocess (nullptr, 0, (GTestSubprocessFlags) 0);
  g_test_trap_assert_passed ();
  const char *rule = "-----------------------\n";
  std::string expected =
      std::string (rule) + "Debug from: null caller\n" + rule + "RecordingEntry: is NULL\n" + rule
      + "Debug from: full caller\n" + rule + "RecordingEntry: 0x*\n"
      + "  Id :'DEBUG'\n  group id:'(null)'\n  storage :'entry-volume-a'\n"
        "  recording path :'(null)'\n  start time :'2016-01-01T00:30:00Z'\n"
        "  stop time :'Invalid'\n  source  :'(null)'\n  event name  :'n'\n"
        "  trigger name  :'t'\n  trigger type  :'y'\n  Recording blocks in: \n"
        "    Hash: 0\n    List: 0\n  Iterators: 0\n"
      + rule + rule + "Debug from: untimed caller\n" + rule + "RecordingEntry: 0x*\n"
      + "  Id :'UNTIMED'\n  group id:'(null)'\n  storage :'entry-volume-a'\n"
        "  recording path :'(null)'\n  start time :'Invalid'\n  stop time :'Invalid'\n"
        "  source  :'(null)'\n  event name  :'(null)'\n  trigger name  :'(null)'\n"
        "  trigger type  :'(null)'\n  Recording blocks in: \n    Hash: 0\n    List: 0\n"
        "  Iterators: 0\n"
      + rule;
  g_test_trap_assert_stdout (expected.c_str ());
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_setenv ("TZ", "UTC0", TRUE);

  GObject *volume_manager = nullptr;
  if (!g_test_subprocess ()) {
    init_lib_storage_manager ();
    volume_manager = G_OBJECT (g_object_new (TYPE_VOLUME_MANAGER, nullptr));
    volume_a = test_volume_new (VOLUME_A);
    volume_b = test_volume_new (VOLUME_B);
  }

  g_test_add_func ("/recording-entry/new/preconditions", test_new_preconditions);
  g_test_add_func ("/recording-entry/new/derives-id-and-writes-nothing",
                   test_new_derives_id_and_writes_nothing);
  g_test_add_func ("/recording-entry/start-time-rules", test_start_time_rules);
  g_test_add_func ("/recording-entry/stop-time-rules", test_stop_time_rules);
  g_test_add_func ("/recording-entry/start-without-text-refused", test_start_without_text_refused);
  g_test_add_func ("/recording-entry/stop-without-text-written-empty",
                   test_stop_without_text_written_empty);
  g_test_add_func ("/recording-entry/metafile-holds-every-field", test_metafile_holds_every_field);
  g_test_add_func ("/recording-entry/stream-properties-accepted-once",
                   test_stream_properties_accepted_once);
  g_test_add_func ("/recording-entry/storage-change-rewrites-on-new-volume",
                   test_storage_change_rewrites_on_new_volume);
  g_test_add_func ("/recording-entry/deleted-mark-stops-writes", test_deleted_mark_stops_writes);
  g_test_add_func ("/recording-entry/properties", test_properties);
  g_test_add_func ("/recording-entry/signals", test_signals);
  g_test_add_func ("/recording-entry/finalize-releases-blocks", test_finalize_releases_blocks);
  g_test_add_func ("/recording-entry/debug-dump", test_debug_dump);
  int result = g_test_run ();

  if (volume_manager != nullptr) {
    test_volume_free (volume_b);
    test_volume_free (volume_a);
    g_object_unref (volume_manager);
    uninit_lib_storage_manager ();
  }
  return result;
}
