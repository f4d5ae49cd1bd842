// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk over a volume's tree and the inventory built on it, on small
// trees made by hand in a temporary directory: what is visited, what is
// reported, and that nothing behind a link or in the service's directory
// is ever read.
#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metafile/metafile_texts.h"
#include "util/glib_ptr.h"
#include "volume_inventory.h"

using indexer::InventorySink;
using indexer::ScannedBlock;
using indexer::ScannedRecording;
using indexer::volume_inventory;
using indexer::walk_problem_kind_text;
using indexer::WalkProblem;

namespace {

// Builds small volume trees on disk, runs volume_inventory over them and checks what its sink was
// told. A case fills a Volume through its add methods or put; scan then runs the inventory into a
// Recorder, whose lists the case compares with what it laid out. Files are made under absolute
// paths but reported relative to the mount, so the two have to be converted before they can be
// compared. A Volume deletes its tree when it goes out of scope.
const char *const REC_A = "20160101_010000_1A2B_0A1B2C3D4E5F";
const char *const REC_B = "20160101_013000_3C4D_0A1B2C3D4E5F";
const char *const BLOCK_A1 = "20160101_010000_0001";
const char *const BLOCK_A2 = "20160101_010100_0002";
const char *const BLOCK_B1 = "20160101_013000_0003";

// Parents are made first, so one call can name a deep path; a directory that is already there
// counts as success, and an existing file is replaced.
void
put (const std::string &path, const std::string &text)
{
  GCharPtr dir (g_path_get_dirname (path.c_str ()));
  g_assert_cmpint (g_mkdir_with_parents (dir.get (), 0775), ==, 0);
  g_assert_true (g_file_set_contents (path.c_str (), text.data (), (gssize) text.size (), nullptr));
}

// Only the id varies. Start and stop are fixed at 01:00:00 and 01:02:00 UTC on 2016-01-01, even
// for REC_B, whose name says 01:30, so the cases rest on ids and not on times.
std::string
recording_text (const char *id)
{
  RecordingMetafileFields f = {};
  f.recording_id = id;
  f.start_time = { 1451610000, 0 };
  f.stop_time = { 1451610120, 0 };
  gsize length = 0;
  GCharPtr text (recording_metafile_text (f, &length));
  return text.get ();
}

// Both ids are free, so a case can write a metafile that disagrees with the place it is put in.
std::string
block_text (const char *block, const char *recording)
{
  BlockMetafileFields f = { block, recording, { 1451610000, 0 }, { 1451610060, 0 } };
  gsize length = 0;
  GCharPtr text (block_metafile_text (f, &length));
  return text.get ();
}

// Owns the tree of one case. As outside lies beside mount, its files can be reached from the mount
// only through a link. Pass it by reference: the destructor of a copy would delete the tree under
// the original.
struct Volume {
  std::string root;  // holds mount/ and outside/
  std::string mount;
  std::string outside;

  Volume ()
  {
    GCharPtr dir (g_dir_make_tmp ("recindex-walk-XXXXXX", nullptr));
    root = dir.get ();
    mount = root + "/mount";
    outside = root + "/outside";
    g_assert_cmpint (g_mkdir (mount.c_str (), 0775), ==, 0);
    // What a followed link would find: a block of its own.
    put (outside + "/secret.xml", block_text ("SECRET", REC_A));
    // The same block one level deeper, since links at different levels need different trees: as a
    // block directory, outside offers secret.xml directly; as a recording directory, it offers
    // 20160101_01/SECRET.xml.
    put (outside + "/20160101_01/SECRET.xml", block_text ("SECRET", REC_A));
  }
  ~Volume ()
  {
    // rm removes the links themselves and leaves their targets alone. It has to be able to list
    // the directories, so a case that takes permissions away must give them back first.
    GCharPtr command (g_strdup_printf ("rm -rf '%s'", root.c_str ()));
    g_assert_cmpint (system (command.get ()), ==, 0);
  }

  std::string recording_dir (const char *hour, const char *id) const
  {
    return mount + "/20160101/" + hour + "/" + id;
  }
  void add_recording (const char *hour, const char *id) const
  {
    put (recording_dir (hour, id) + "/recording.xml", recording_text (id));
  }
  // The hour picks both the hour directory and the block directory, so "01" gives 01 and
  // 20160101_01. A null media leaves out the .mkv, while an empty string would make one of zero
  // bytes.
  void add_block (const char *hour, const char *recording, const char *block,
                  const char *media = "media") const
  {
    std::string stem = recording_dir (hour, recording) + "/20160101_" + hour + "/" + block;
    put (stem + ".xml", block_text (block, recording));
    if (media != nullptr)
      put (stem + ".mkv", media);
  }
};

// Copies what the sink methods are handed, so a case can still look at it after volume_inventory
// has returned.
class Recorder : public InventorySink {
public:
  void recording (ScannedRecording &r) override { recordings.push_back (r); }
  void problem (const WalkProblem &p) override { problems.push_back (p); }
  void outside_layout (const std::string &path) override { outside.push_back (path); }

  std::vector<ScannedRecording> recordings;
  std::vector<WalkProblem> problems;
  std::vector<std::string> outside;

  // The result points into the recordings vector, so it holds only while the Recorder lives and
  // receives no more recordings. Null means no recording has that name.
  const ScannedRecording *find (const char *name) const
  {
    for (const ScannedRecording &r : recordings)
      if (r.name == name)
        return &r;
    return nullptr;
  }
  bool has_problem (WalkProblem::Kind kind, const std::string &path) const
  {
    for (const WalkProblem &p : problems)
      if (p.kind == kind && p.path == path)
        return true;
    return false;
  }
  // Problem paths are not searched, so a link reported as LINKED.xml is no mention, whereas a
  // block made from it would be.
  bool mentions (const char *text) const
  {
    for (const ScannedRecording &r : recordings)
      for (const ScannedBlock &b : r.blocks)
        if (b.path.find (text) != std::string::npos || b.failure.find (text) != std::string::npos)
          return true;
    return false;
  }
};

Recorder
scan (const Volume &v)
{
  Recorder r;
  GError *error = nullptr;
  // Success means the walk reached its end, not that it met no trouble: links, fifos and
  // unreadable directories arrive as problems while the call still returns true.
  g_assert_true (volume_inventory (v.mount.c_str (), r, &error));
  g_assert_no_error (error);
  for (const WalkProblem &p : r.problems)
    g_test_message ("problem: %s: %s", p.path.c_str (), walk_problem_kind_text (p.kind));
  for (const std::string &p : r.outside)
    g_test_message ("outside the layout: %s", p.c_str ());
  return r;
}

void
test_layout ()
{
  Volume v;
  v.add_recording ("01", REC_A);
  v.add_block ("01", REC_A, BLOCK_A1);
  v.add_block ("01", REC_A, BLOCK_A2);
  v.add_recording ("01", REC_B);
  v.add_block ("01", REC_B, BLOCK_B1, nullptr);
  // The service's directory holds a tree of its own that is not ours to read.
  put (v.mount + "/.recindex/20160101/01/R/recording.xml", "not a metafile");
  // Expected back as "DCIM" alone: a foreign directory is reported once, without the photo inside
  // it.
  put (v.mount + "/DCIM/photo.jpg", "x");
  put (v.recording_dir ("01", REC_A) + "/recording.temp", "half");
  put (v.recording_dir ("01", REC_A) + "/20160101_01/" + BLOCK_A1 + ".temp", "half");

  Recorder r = scan (v);
  g_assert_cmpuint (r.problems.size (), ==, 0);
  // This count covers .recindex too: if its tree were walked, R would turn up as a third
  // recording.
  g_assert_cmpuint (r.recordings.size (), ==, 2);
  const ScannedRecording *a = r.find (REC_A);
  g_assert_nonnull (a);
  g_assert_true (a->meta.has_value ());
  const std::string a_path = std::string ("20160101/01/") + REC_A;
  g_assert_cmpstr (a->path.c_str (), ==, a_path.c_str ());
  // Blocks are read by index, so their order by stem is checked as well; recordings are looked up
  // by name, so theirs is not.
  g_assert_cmpuint (a->blocks.size (), ==, 2);
  g_assert_cmpstr (a->blocks[0].stem.c_str (), ==, BLOCK_A1);
  g_assert_cmpstr (a->blocks[1].stem.c_str (), ==, BLOCK_A2);
  for (const ScannedBlock &b : a->blocks) {
    g_assert_true (b.meta.has_value ());
    g_assert_true (b.has_media);
    g_assert_cmpuint (b.media_length, ==, 5);
    g_assert_cmpuint (b.size, >, 0);
  }
  const ScannedRecording *b = r.find (REC_B);
  g_assert_nonnull (b);
  g_assert_cmpuint (b->blocks.size (), ==, 1);
  g_assert_true (b->blocks[0].meta.has_value ());
  g_assert_false (b->blocks[0].has_media);
  // A block without its .mkv is still listed with its metafile, but with a size of zero.
  g_assert_cmpuint (b->blocks[0].size, ==, 0);

  std::vector<std::string> outside = r.outside;
  std::sort (outside.begin (), outside.end ());
  const std::string rec_a = std::string ("20160101/01/") + REC_A;
  std::vector<std::string> expected = {
    "DCIM",
    rec_a + "/20160101_01/" + BLOCK_A1 + ".temp",
    rec_a + "/recording.temp",
  };
  std::sort (expected.begin (), expected.end ());
  g_assert_cmpuint (outside.size (), ==, expected.size ());
  for (gsize i = 0; i < expected.size (); i++)
    g_assert_cmpstr (outside[i].c_str (), ==, expected[i].c_str ());
}

void
test_links_not_followed ()
{
  Volume v;
  v.add_recording ("01", REC_A);
  v.add_block ("01", REC_A, BLOCK_A1);
  std::string rec_a = v.recording_dir ("01", REC_A);
  struct Link {
    std::string at;  // relative to the mount
    std::string target;
  };
  // One link for each directory level, then one posing as a metafile and one beside the media.
  // symlink makes no parents, so the recording and its block must exist first. The substr cuts off
  // the mount and its slash, leaving a path that starts with 20160101/01/.
  const Link links[] = {
    { "20160102", v.outside },                                           // a date directory
    { "20160101/02", v.outside },                                        // an hour directory
    { "20160101/01/R_LINK", v.outside },                                 // a recording directory
    { rec_a.substr (v.mount.size () + 1) + "/20160101_02", v.outside },  // a block directory
    { rec_a.substr (v.mount.size () + 1) + "/20160101_01/LINKED.xml", v.outside + "/secret.xml" },
    { rec_a.substr (v.mount.size () + 1) + "/20160101_01/" + BLOCK_A1 + ".mkv.lnk", "/dev/zero" },
  };
  for (const Link &l : links)
    g_assert_cmpint (symlink (l.target.c_str (), (v.mount + "/" + l.at).c_str ()), ==, 0);

  Recorder r = scan (v);
  for (const Link &l : links) {
    g_test_message ("link %s", l.at.c_str ());
    g_assert_true (r.has_problem (WalkProblem::Kind::SYMLINK, l.at));
  }
  // With each link found above, an equal count rules out double reports and problems from behind a
  // link.
  g_assert_cmpuint (r.problems.size (), ==, G_N_ELEMENTS (links));
  // The walk went on past them, and read nothing behind them.
  const ScannedRecording *a = r.find (REC_A);
  g_assert_nonnull (a);
  g_assert_cmpuint (a->blocks.size (), ==, 1);
  g_assert_true (a->blocks[0].meta.has_value ());
  g_assert_false (r.mentions ("SECRET"));
  g_assert_false (r.mentions ("LINKED"));
}

void
test_special_file_not_opened ()
{
  Volume v;
  v.add_recording ("01", REC_A);
  v.add_block ("01", REC_A, BLOCK_A1);
  // It has a metafile's name and place, so only its file type can keep the scan from opening it.
  std::string fifo = v.recording_dir ("01", REC_A) + "/20160101_01/" + BLOCK_A2 + ".xml";
  g_assert_cmpint (mkfifo (fifo.c_str (), 0644), ==, 0);
  // Opening the fifo for reading would block the scan forever.
  Recorder r = scan (v);
  std::string rel = fifo.substr (v.mount.size () + 1);
  g_assert_true (r.has_problem (WalkProblem::Kind::SPECIAL_FILE, rel));
  const ScannedRecording *a = r.find (REC_A);
  g_assert_nonnull (a);
  g_assert_cmpuint (a->blocks.size (), ==, 1);
  g_assert_cmpstr (a->blocks[0].stem.c_str (), ==, BLOCK_A1);
}

struct Misplaced {
  const char *name;
  const char *block_in_file;      // the block id the metafile names
  const char *recording_in_file;  // the recording it names
  const char *says;
};

// A metafile that parses but does not name the place it lies in is not
// taken for a block of that place.
void
test_misplaced_metafiles ()
{
  // Each row has one wrong id and one right one, so a single check must catch it. In the first,
  // the file named after BLOCK_A1 claims block 20160101_010000_9999 but the right recording.
  const Misplaced cases[] = {
    { "block id is not the file name", "20160101_010000_9999", REC_A, "is not its file's name" },
    { "recording is not the directory", BLOCK_A1, REC_B, "is not the recording it lies in" },
  };
  for (const Misplaced &c : cases) {
    g_test_message ("case: %s", c.name);
    Volume v;
    v.add_recording ("01", REC_A);
    std::string stem = v.recording_dir ("01", REC_A) + "/20160101_01/" + BLOCK_A1;
    put (stem + ".xml", block_text (c.block_in_file, c.recording_in_file));
    put (stem + ".mkv", "media");
    Recorder r = scan (v);
    const ScannedRecording *a = r.find (REC_A);
    g_assert_nonnull (a);
    // A refused metafile does not drop the block: it is listed with an empty meta and the reason
    // in failure.
    g_assert_cmpuint (a->blocks.size (), ==, 1);
    const ScannedBlock &b = a->blocks[0];
    g_assert_false (b.meta.has_value ());
    std::string head = stem.substr (v.mount.size () + 1) + ".xml:1: ";
    g_assert_true (g_str_has_prefix (b.failure.c_str (), head.c_str ()));
    g_assert_nonnull (strstr (b.failure.c_str (), c.says));
  }

  // The recording metafile names its directory too.
  Volume v;
  put (v.recording_dir ("01", REC_A) + "/recording.xml", recording_text (REC_B));
  Recorder r = scan (v);
  const ScannedRecording *a = r.find (REC_A);
  g_assert_nonnull (a);
  // True although the metafile was refused, so has_metafile does not tell whether meta holds a
  // value.
  g_assert_true (a->has_metafile);
  g_assert_false (a->meta.has_value ());
  g_assert_nonnull (strstr (a->failure.c_str (), "is not its directory's name"));
}

// As root, the scan runs as an unprivileged user, since the permission
// bits do not stop root; it takes root back afterwards to clean up.
void
scan_unreadable (const Volume &v)
{
  bool root = geteuid () == 0;
  if (root) {
    // The group goes first, since without root's user id the process may no longer change it. The
    // way back is the reverse. Only the effective ids are switched, so the saved user id lets the
    // process become root again.
    g_assert_cmpint (setegid (65534), ==, 0);
    g_assert_cmpint (seteuid (65534), ==, 0);
  }
  Recorder r = scan (v);
  if (root) {
    g_assert_cmpint (seteuid (0), ==, 0);
    g_assert_cmpint (setegid (0), ==, 0);
  }
  const std::string rec_b = std::string ("20160101/01/") + REC_B;
  g_assert_true (r.has_problem (WalkProblem::Kind::UNREADABLE, rec_b));
  g_assert_cmpuint (r.problems.size (), ==, 1);
  g_assert_cmpint (r.problems[0].error_number, ==, EACCES);
  // The scan went on with the readable recording.
  const ScannedRecording *a = r.find (REC_A);
  g_assert_nonnull (a);
  g_assert_cmpuint (a->blocks.size (), ==, 1);
  g_assert_true (a->blocks[0].meta.has_value ());
  g_assert_null (r.find (REC_B));
}

// In a subprocess of its own, so the changed identity never leaks into
// the other cases.
void
test_unreadable_directory ()
{
  if (!g_test_subprocess ()) {
    // Starts this same case again in a child, where g_test_subprocess is true and the body below
    // runs. The limit is in microseconds, so this is 10 seconds.
    g_test_trap_subprocess (nullptr, 10 * G_USEC_PER_SEC, (GTestSubprocessFlags) 0);
    g_test_trap_assert_passed ();
    return;
  }
  Volume v;
  v.add_recording ("01", REC_A);
  v.add_block ("01", REC_A, BLOCK_A1);
  v.add_recording ("01", REC_B);
  // g_dir_make_tmp gives access to the owner alone, so another user could not even reach the
  // mount. This must come before the lock below, which it would otherwise undo.
  GCharPtr command (g_strdup_printf ("chmod -R a+rX '%s'", v.root.c_str ()));
  g_assert_cmpint (system (command.get ()), ==, 0);
  std::string locked = v.recording_dir ("01", REC_B);
  g_assert_cmpint (g_chmod (locked.c_str (), 0), ==, 0);
  scan_unreadable (v);
  // Without this, rm in the destructor could not list the directory when run as an ordinary user,
  // and its assert would fail.
  g_assert_cmpint (g_chmod (locked.c_str (), 0755), ==, 0);
}

void
test_mount_missing ()
{
  Recorder r;
  GError *error = nullptr;
  // Unlike a bad entry inside the tree, a missing root fails the whole call, and the error names
  // the path.
  g_assert_false (volume_inventory ("/nonexistent/recindex-walk", r, &error));
  g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
  g_assert_nonnull (strstr (error->message, "/nonexistent/recindex-walk"));
  g_error_free (error);
}

}  // namespace

int
main (int argc, char **argv)
{
  // The child of the unreadable case comes through here too; g_test_init reads from its arguments
  // which case to run.
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/scan/walk/layout", test_layout);
  g_test_add_func ("/scan/walk/links-not-followed", test_links_not_followed);
  g_test_add_func ("/scan/walk/special-file-not-opened", test_special_file_not_opened);
  g_test_add_func ("/scan/walk/misplaced-metafiles", test_misplaced_metafiles);
  g_test_add_func ("/scan/walk/unreadable-directory", test_unreadable_directory);
  g_test_add_func ("/scan/walk/mount-missing", test_mount_missing);
  return g_test_run ();
}
