// SPDX-License-Identifier: LGPL-2.1-or-later
// `ls`: the recordings of a volume and their blocks, as a table or as
// JSON for scripts, from the metafiles alone.
#include <json-glib/json-glib.h>

#include <cstdio>

#include "util/glib_ptr.h"
#include "volume_collect.h"
#include "volume_commands.h"
#include "volume_findings.h"
#include "volume_json.h"
#include "volume_text.h"

using indexer::BlockStatus;
using indexer::MetafileTime;
using indexer::RecordingMetafile;
using indexer::ScannedBlock;
using indexer::ScannedRecording;
using indexer::walk_problem_kind_text;
using indexer::WalkProblem;

namespace {

// Lists recordings in one pass over the volume, as text printed while the scan runs or as a JSON
// document printed after it. The scan's callback filters each recording, gathers its findings and
// passes it to the text or the JSON writer. The JSON writers share one builder, whose "recordings"
// array is opened before the scan and closed after it, so they may only append to it in between.
// Both forms take a block's status word from the same function, which tells a missing metafile
// from an unreadable one.
const gchar *
status_text (const ScannedBlock &b)
{
  if (!b.meta)
    return b.has_metafile ? "unreadable" : "no-metafile";
  return b.meta->status == BlockStatus::COMPLETE ? "complete" : "recording";
}

// Without an ID everything matches. Otherwise the scanned name or the ID inside the metafile will
// do, so a recording with an unreadable metafile can still be found by name.
bool
wanted (const ScannedRecording &r, const gchar *recording_id)
{
  return recording_id == nullptr || r.name == recording_id
         || (r.meta && r.meta->recording_id == recording_id);
}

// Prints one recording at once, without waiting for the rest of the scan. Strings from the volume
// go through terminal_safe; its temporary results live until the print call ends.
void
print_recording (const ScannedRecording &r)
{
  g_print ("recording %s  (%s)\n", terminal_safe (r.name).c_str (),
           terminal_safe (r.path).c_str ());
  if (!r.meta) {
    g_print ("  metafile: %s\n", r.has_metafile ? terminal_safe (r.failure).c_str () : "missing");
  } else {
    const RecordingMetafile &m = *r.meta;
    // Only a stop that is absent prints "(recording)"; one that is present but has no known time
    // prints "(no text)".
    g_print ("  start %s  stop %s\n", metafile_time_text (m.start).c_str (),
             m.stop.present ? metafile_time_text (m.stop).c_str () : "(recording)");
    g_print ("  group %s  source %s\n", m.group_id ? terminal_safe (*m.group_id).c_str () : "-",
             m.source ? terminal_safe (*m.source).c_str () : "-");
    g_print ("  trigger name '%s'  trigger '%s'  type '%s'\n",
             terminal_safe (m.trigger_name).c_str (), terminal_safe (m.trigger_trigger).c_str (),
             terminal_safe (m.trigger_type).c_str ());
    if (m.video)
      g_print ("  video %s %dx%d %.5f fps\n", terminal_safe (m.video->encoding).c_str (),
               m.video->width, m.video->height, m.video->framerate);
    if (m.audio)
      g_print ("  audio %s %d bit/s %d Hz\n", terminal_safe (m.audio->encoding).c_str (),
               m.audio->bitrate, m.audio->samplerate);
  }
  g_print ("  %-24s %-28s %-28s %-11s %12s\n", "BLOCK", "START", "STOP", "STATUS", "SIZE");
  for (const ScannedBlock &b : r.blocks) {
    // A dash stands both for a block without a readable metafile and for a time absent from it;
    // the status column tells them apart.
    std::string start = b.meta ? metafile_time_text (b.meta->start) : "-";
    std::string stop = b.meta ? metafile_time_text (b.meta->stop) : "-";
    g_print ("  %-24s %-28s %-28s %-11s %12" G_GUINT64_FORMAT "\n", terminal_safe (b.stem).c_str (),
             start.c_str (), stop.c_str (), status_text (b), b.size);
    if (!b.failure.empty ())
      g_print ("    %s\n", terminal_safe (b.failure).c_str ());
  }
}

// Appends one block to the array that add_recording_json holds open. The same keys are written
// whatever the block lacks, so a script need not test for their presence.
void
add_block_json (JsonBuilder *j, const ScannedBlock &b)
{
  json_builder_begin_object (j);
  json_add_string (j, "id", &b.stem);
  json_add_string (j, "path", &b.path);
  json_builder_set_member_name (j, "status");
  json_builder_add_string_value (j, status_text (b));
  json_add_time (j, "start", b.meta ? b.meta->start : MetafileTime ());
  json_add_time (j, "stop", b.meta ? b.meta->stop : MetafileTime ());
  json_builder_set_member_name (j, "media");
  json_builder_add_boolean_value (j, b.has_media);
  json_builder_set_member_name (j, "media_length");
  json_builder_add_int_value (j, (gint64) b.media_length);
  json_builder_set_member_name (j, "size");
  // JSON-GLib stores integers as signed 64-bit values, hence the cast from the unsigned size.
  json_builder_add_int_value (j, (gint64) b.size);
  json_add_string (j, "error", b.failure.empty () ? nullptr : &b.failure);
  json_builder_end_object (j);
}

// A null pointer means that no metafile could be read. That case and a metafile without the track
// both give null, so "video" and "audio" are present either way.
void
add_tracks_json (JsonBuilder *j, const RecordingMetafile *m)
{
  json_builder_set_member_name (j, "video");
  if (m != nullptr && m->video) {
    json_builder_begin_object (j);
    json_add_string (j, "encoding", &m->video->encoding);
    json_builder_set_member_name (j, "width");
    json_builder_add_int_value (j, m->video->width);
    json_builder_set_member_name (j, "height");
    json_builder_add_int_value (j, m->video->height);
    json_builder_set_member_name (j, "framerate");
    json_builder_add_double_value (j, m->video->framerate);
    json_builder_end_object (j);
  } else {
    json_builder_add_null_value (j);
  }
  json_builder_set_member_name (j, "audio");
  if (m != nullptr && m->audio) {
    json_builder_begin_object (j);
    json_add_string (j, "encoding", &m->audio->encoding);
    json_builder_set_member_name (j, "bitrate");
    json_builder_add_int_value (j, m->audio->bitrate);
    json_builder_set_member_name (j, "samplerate");
    json_builder_add_int_value (j, m->audio->samplerate);
    json_builder_end_object (j);
  } else {
    json_builder_add_null_value (j);
  }
}

// Appends one recording to the open "recordings" array and must leave the builder at the same
// depth, or the next recording would land inside this one.
void
add_recording_json (JsonBuilder *j, const ScannedRecording &r)
{
  json_builder_begin_object (j);
  json_add_string (j, "id", &r.name);
  json_add_string (j, "path", &r.path);
  // Points into the recording, so it holds only as long as the recording does; null replaces a
  // test of the optional at each member.
  const RecordingMetafile *m = r.meta ? &*r.meta : nullptr;
  // A missing metafile gives a null error with "metafile" false; an unreadable one gives its
  // failure text with "metafile" true.
  json_add_string (j, "error", r.meta ? nullptr : r.has_metafile ? &r.failure : nullptr);
  json_builder_set_member_name (j, "metafile");
  json_builder_add_boolean_value (j, r.has_metafile);
  json_add_time (j, "start", m ? m->start : MetafileTime ());
  json_add_time (j, "stop", m ? m->stop : MetafileTime ());
  json_add_string (j, "group", m && m->group_id ? &*m->group_id : nullptr);
  json_add_string (j, "source", m && m->source ? &*m->source : nullptr);
  // The trigger texts are not optional, so an empty one stays an empty string and null means that
  // no metafile was read.
  json_add_string (j, "trigger_name", m ? &m->trigger_name : nullptr);
  json_add_string (j, "trigger", m ? &m->trigger_trigger : nullptr);
  json_add_string (j, "trigger_type", m ? &m->trigger_type : nullptr);
  add_tracks_json (j, m);
  json_builder_set_member_name (j, "blocks");
  json_builder_begin_array (j);
  for (const ScannedBlock &b : r.blocks)
    add_block_json (j, b);
  json_builder_end_array (j);
  json_builder_end_object (j);
}

}  // namespace

int
volume_ls (const gchar *mount_path, const gchar *recording_id, bool json)
{
  // The builder is filled with the outer members in text mode too, but only JSON mode prints it.
  GObjectPtr<JsonBuilder> builder (json_builder_new ());
  JsonBuilder *j = builder.get ();
  json_builder_begin_object (j);
  json_builder_set_member_name (j, "recordings");
  json_builder_begin_array (j);
  guint shown = 0;
  std::vector<Finding> findings;
  ScanResult result;
  GError *raw = nullptr;
  bool ok = volume_scan (
      mount_path,
      [&] (ScannedRecording &r) {
        // Recordings that are filtered out add no findings either, though the walk's own problems
        // are still reported for the whole volume.
        if (!wanted (r, recording_id))
          return;
        shown++;
        findings_of_recording (r, findings);
        if (json)
          add_recording_json (j, r);
        else
          print_recording (r);
      },
      &result, &raw);
  // The unfinished JSON document is dropped with the builder, so a script sees no partial output,
  // just the message on stderr and status 2.
  if (!ok) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  // The array can close only now that the scan is over, and "problems" follows it because the
  // findings are complete only at this point.
  json_builder_end_array (j);
  json_add_problems (j, findings, result);
  json_builder_end_object (j);
  if (json) {
    json_print (j);
  } else {
    for (const WalkProblem &p : result.problems)
      g_print ("problem: %s: %s\n", terminal_safe (p.path).c_str (),
               walk_problem_kind_text (p.kind));
    if (recording_id != nullptr && shown == 0)
      g_printerr ("recindex-volume: no recording '%s' on %s\n", recording_id, mount_path);
  }
  // Problems do not change the status here. An ID that matched nothing gives 1, in JSON mode
  // without a message, while a listing without an ID gives 0 even when it is empty.
  return recording_id != nullptr && shown == 0 ? EXIT_PROBLEMS : EXIT_CLEAN;
}
