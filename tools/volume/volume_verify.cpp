// `verify`: what on a volume does not add up, from the files alone.
// Exit status 0 when nothing was found, 1 when something was, 2 when the
// volume could not be scanned at all.
#include <cstring>

#include "util/glib_ptr.h"
#include "volume_collect.h"
#include "volume_commands.h"
#include "volume_text.h"

namespace {

class Findings {
public:
  void problem (const std::string &path, const std::string &what)
  {
    g_print ("problem: %s: %s\n", terminal_safe (path).c_str (), what.c_str ());
    problems_++;
  }
  guint problems () const { return problems_; }

private:
  guint problems_ = 0;
};

void
check_block (const ScannedBlock &b, Findings &f)
{
  if (!b.has_metafile) {
    f.problem (b.path + MEDIA_EXTENSION, "media file without a block metafile");
    return;
  }
  if (!b.meta)
    f.problem (b.path + METAFILE_EXTENSION, "unreadable metafile: " + terminal_safe (b.failure));
  if (!b.has_media) {
    f.problem (b.path + METAFILE_EXTENSION, "block metafile without its media file");
    return;
  }
  // The library measures a finished block from its files: an empty media
  // file of a complete block is a block whose data is gone.
  if (b.meta && b.meta->status == BlockStatus::complete && b.media_length == 0)
    f.problem (b.path + MEDIA_EXTENSION, "size mismatch: complete block with an empty media file");
}

void
check_recording (const ScannedRecording &r, Findings &f)
{
  if (!r.has_metafile)
    f.problem (r.path, "recording directory without recording.xml");
  else if (!r.meta)
    f.problem (r.path + "/recording.xml", "unreadable metafile: " + terminal_safe (r.failure));
  for (const ScannedBlock &b : r.blocks)
    check_block (b, f);
}

std::string
describe (const WalkProblem &p)
{
  std::string what = walk_problem_kind_text (p.kind);
  if (p.error_number != 0)
    what += std::string (" (") + g_strerror (p.error_number) + ")";
  return what;
}

}  // namespace

int
volume_verify (const gchar *mount_path)
{
  Findings findings;
  guint recordings = 0, blocks = 0;
  ScanResult result;
  GError *raw = nullptr;
  bool ok = volume_scan (mount_path, [&] (ScannedRecording &r) {
    recordings++;
    blocks += r.blocks.size ();
    check_recording (r, findings);
  }, &result, &raw);
  if (!ok) {
    GErrorPtr error (raw);
    g_printerr ("recindex-volume: %s\n", error->message);
    return EXIT_COULD_NOT_RUN;
  }
  for (const WalkProblem &p : result.problems)
    findings.problem (p.path, describe (p));
  // Other programs' files and temporary files of failed writes are not the
  // recordings' problem; they are listed so nothing on the card goes unseen.
  for (const std::string &path : result.outside_layout)
    g_print ("note: %s: outside the recording layout\n", terminal_safe (path).c_str ());
  g_print ("%u recordings, %u blocks, %u problems\n", recordings, blocks, findings.problems ());
  return findings.problems () == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
}
