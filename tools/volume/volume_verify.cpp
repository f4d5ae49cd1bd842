// SPDX-License-Identifier: LGPL-2.1-or-later
// `verify`: what on a volume does not add up, from the files alone, as
// lines or as JSON. Exit status 0 when nothing was found, 1 when something
// was, 2 when the volume could not be scanned at all.
#include "util/glib_ptr.h"
#include "volume_collect.h"
#include "volume_commands.h"
#include "volume_findings.h"
#include "volume_json.h"
#include "volume_text.h"

using indexer::ScannedRecording;
using indexer::WalkProblem;

namespace {

struct Verdict {
  guint recordings = 0;
  guint blocks = 0;
  std::vector<Finding> findings;
  ScanResult result;
  guint problems () const { return (guint) (findings.size () + result.problems.size ()); }
};

void
print_text (const Verdict &v)
{
  for (const Finding &f : v.findings)
    g_print ("problem: %s: %s\n", terminal_safe (f.path).c_str (), f.what.c_str ());
  for (const WalkProblem &p : v.result.problems) {
    Finding f = finding_of_walk_problem (p);
    g_print ("problem: %s: %s\n", terminal_safe (f.path).c_str (), f.what.c_str ());
  }
  // Other programs' files and temporary files of failed writes are not the
  // recordings' problem; they are listed so nothing on the card goes unseen.
  for (const std::string &path : v.result.outside_layout)
    g_print ("note: %s: outside the recording layout\n", terminal_safe (path).c_str ());
  g_print ("%u recordings, %u blocks, %u problems\n", v.recordings, v.blocks, v.problems ());
}

void
print_json (const Verdict &v)
{
  GObjectPtr<JsonBuilder> builder (json_builder_new ());
  JsonBuilder *j = builder.get ();
  json_builder_begin_object (j);
  json_builder_set_member_name (j, "recordings");
  json_builder_add_int_value (j, v.recordings);
  json_builder_set_member_name (j, "blocks");
  json_builder_add_int_value (j, v.blocks);
  json_add_problems (j, v.findings, v.result);
  json_builder_set_member_name (j, "notes");
  json_builder_begin_array (j);
  for (const std::string &path : v.result.outside_layout) {
    json_builder_begin_object (j);
    json_add_string (j, "path", &path);
    json_builder_set_member_name (j, "note");
    json_builder_add_string_value (j, "outside the recording layout");
    json_builder_end_object (j);
  }
  json_builder_end_array (j);
  json_builder_end_object (j);
  json_print (j);
}

}  // namespace

int
volume_verify (const gchar *mount_path, bool json)
{
  Verdict v;
  GError *raw = nullptr;
  bool ok = volume_scan (
      mount_path,
      [&] (ScannedRecording &r) {
        v.recordings++;
        v.blocks += r.blocks.size ();
        findings_of_recording (r, v.findings);
      },
      &v.result, &raw);
  if (!ok) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  if (json)
    print_json (v);
  else
    print_text (v);
  return v.problems () == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
}
