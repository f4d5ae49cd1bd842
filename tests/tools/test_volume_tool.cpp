// SPDX-License-Identifier: LGPL-2.1-or-later
// recindex-volume on trees the library itself recorded through its public
// interface: verify's exit status on a clean and on damaged trees, ls
// --json read back, and the timeline a well-formed document with one bar
// per block.
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "private_mounts.h"
#include "rec_indexer.h"
#include "volume_fixture.h"

namespace {

// Apart from the unusable mount, the tests build a small tree with record_tree, run the tool on
// its mount through run_tool, compare the result and free the volume. Recorded keeps the ids,
// start times and block paths noted while recording, so expectations do not come from the tool
// itself. The damage tests alter files between recording and running, and the JSON and SVG helpers
// read the output back. main has to set the tool path and initialise the library before the first
// test.
const gchar *tool_path = nullptr;

struct Recorded {
  std::string id;
  std::string group;  // empty: none
  GTimeVal start;
  std::vector<std::string> stems;  // the block files without extension
};

struct Run {
  int status;
  std::string out;
  std::string err;
};

Run
run_tool (const std::vector<std::string> &args)
{
  // The pointers are borrowed from tool_path and args, which outlive the spawn below.
  std::vector<const gchar *> argv = { tool_path };
  for (const std::string &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  // Without the search flag the first argument is taken as a path, not looked up in PATH. The
  // child inherits the environment, and with it the time zone set in main.
  g_assert_true (g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr, G_SPAWN_DEFAULT, nullptr,
                               nullptr, &out, &err, &wait_status, &error));
  g_assert_no_error (error);
  // The raw wait status also covers death by a signal. Checking it first makes a crash fail here
  // instead of passing for an exit code.
  g_assert_true (WIFEXITED (wait_status));
  Run r{ WEXITSTATUS (wait_status), out, err };
  g_free (out);
  g_free (err);
  // Takes the first argument for the log, so args must hold at least the subcommand.
  g_test_message ("recindex-volume %s -> %d\n%s%s", args.front ().c_str (), r.status,
                  r.out.c_str (), r.err.c_str ());
  return r;
}

void
write_media (const std::string &stem, gsize size)
{
  // The content is only filler. What the tests look at is the length, which check_blocks and the
  // size mismatch case depend on.
  std::string data (size, 'x');
  g_assert_true (g_file_set_contents ((stem + ".mkv").c_str (), data.data (), size, nullptr));
}

// A recording of @blocks one-minute blocks with a gap after the first,
// stopped, with media files written as a producer writes them.
Recorded
record (const gchar *storage_id, const gchar *group, glong start_s, int blocks)
{
  Recorded r;
  // The half second gives the start a fraction, which test_ls_json expects back in start_us. Later
  // blocks start on whole seconds.
  r.start = { start_s, 500000 };
  gchar *id = rec_indexer_get_new_recording_id ();
  r.id = id;
  r.group = group != nullptr ? group : "";
  RecordingEntry *entry =
      group != nullptr ? rec_indexer_new_recording_with_group (group, id, storage_id, &r.start)
                       : rec_indexer_new_recording (id, storage_id, &r.start);
  g_free (id);
  g_assert_nonnull (entry);
  // The texts carry the characters that XML and JSON must escape, so a missing escape shows up as
  // broken output or a changed value.
  g_assert_true (rec_indexer_add_trigger_data (entry, "Door & <1>", "io \"2\"", "it's"));
  g_assert_true (rec_indexer_add_video_stream_properties (entry, "h264", 1280, 720, 25, 1));
  GTimeVal at = r.start;
  // With a start at 01:00:00.5 and three blocks, the blocks run to 01:01, from 01:03 to 01:04 and
  // from 01:04 to 01:05. Only the first is followed by a gap, so the later ones touch.
  for (int i = 0; i < blocks; i++) {
    GTimeVal stop = { at.tv_sec + 60, 0 };
    gchar *block = rec_indexer_get_new_recording_block (entry, &at);
    g_assert_nonnull (block);
    gchar *stem = rec_indexer_get_recording_block_filename (entry, block);
    r.stems.push_back (stem);
    // The lengths differ by block, 4096, 4196, 4296, so that a mix-up between blocks is noticed.
    // check_blocks repeats the formula.
    write_media (stem, 4096 + 100 * i);
    g_assert_true (rec_indexer_set_recording_block_stop_time (entry, block, &stop));
    g_free (stem);
    g_free (block);
    at = { stop.tv_sec + (i == 0 ? 120 : 0), 0 };
  }
  // Here at is where a next block would have begun. With a single block that includes the gap, so
  // the recording stops two minutes after its block.
  g_assert_true (rec_indexer_set_recording_stop_time (entry, &at));
  g_object_unref (entry);
  return r;
}

// Owns the volume without a destructor: the test that made the tree has to call test_volume_free.
// Copies share the same volume.
struct Tree {
  TestVolume *volume;
  std::vector<Recorded> recordings;
  std::string mount () const { return test_volume_mount_path (volume); }
};

Tree
record_tree (const gchar *storage_id)
{
  Tree t{ test_volume_new (storage_id), {} };
  const gchar *id = test_volume_storage_id (t.volume);
  // The starts are 01:00, 02:00 and 02:01 UTC on 2016-01-01, and the last two recordings share a
  // group. The totals of 3 recordings and 6 blocks, the run counts, the time limits and the
  // indices in DAMAGES are written for exactly these calls, so changing one means revisiting them.
  t.recordings.push_back (record (id, nullptr, 1451610000, 3));
  t.recordings.push_back (record (id, "group <&> 'one'", 1451613600, 2));
  t.recordings.push_back (record (id, "group <&> 'one'", 1451613660, 1));
  return t;
}

void
test_verify_clean ()
{
  Tree t = record_tree ("verify-clean");
  Run r = run_tool ({ "verify", t.mount () });
  g_assert_cmpint (r.status, ==, 0);
  g_assert_nonnull (strstr (r.out.c_str (), "3 recordings, 6 blocks, 0 problems"));
  // stderr is a pipe here, not a terminal: no progress line.
  g_assert_cmpstr (r.err.c_str (), ==, "");
  test_volume_free (t.volume);
}

void
test_verify_unusable_mount ()
{
  Run r = run_tool ({ "verify", "/nonexistent/recindex-volume" });
  // Status 2 stands for a volume that could not be examined, apart from 1 for problems found and 0
  // for none.
  g_assert_cmpint (r.status, ==, 2);
  g_assert_nonnull (strstr (r.err.c_str (), "/nonexistent/recindex-volume"));
}

struct Damage {
  const char *name;
  // Damages the tree; returns the path (relative to the mount) that the
  // report must name, with ":LINE:" for a refused metafile.
  std::string (*apply) (const Tree &t, const std::string &outside);
  // Wording of the problem, searched for separately from the path.
  const char *says;
};

std::string
relative (const Tree &t, const std::string &path)
{
  // Expects a path below the mount; the extra 1 drops the slash, so "/m/20160101/07" under "/m"
  // becomes "20160101/07".
  return path.substr (t.mount ().size () + 1);
}

// Each entry must cause exactly one problem on a fresh tree, since the test also checks the total.
// The indices into recordings and stems follow the calls in record_tree.
const Damage DAMAGES[] = {
  { "media removed",
    [] (const Tree &t, const std::string &) {
      // The report has to name the metafile that is still there, not the media file that is gone.
      std::string stem = t.recordings[0].stems[1];
      g_assert_cmpint (unlink ((stem + ".mkv").c_str ()), ==, 0);
      return relative (t, stem + ".xml");
    },
    "block metafile without its media file" },
  { "block metafile removed",
    [] (const Tree &t, const std::string &) {
      // The reverse case: the media file stays behind and is the one to be named.
      std::string stem = t.recordings[1].stems[0];
      g_assert_cmpint (unlink ((stem + ".xml").c_str ()), ==, 0);
      return relative (t, stem + ".mkv");
    },
    "media file without a block metafile" },
  { "block metafile truncated",
    [] (const Tree &t, const std::string &) {
      std::string stem = t.recordings[2].stems[0];
      g_assert_true (
          g_file_set_contents ((stem + ".xml").c_str (), "<RecordingBlock Rec", -1, nullptr));
      return relative (t, stem + ".xml") + ":1:";
    },
    "unreadable metafile" },
  { "recording metafile with a bad time",
    [] (const Tree &t, const std::string &) {
      // Two steps up from a block file: first its block directory, then the recording's directory,
      // where recording.xml lies.
      gchar *block_dir = g_path_get_dirname (t.recordings[0].stems[0].c_str ());
      gchar *dir = g_path_get_dirname (block_dir);
      std::string path = std::string (dir) + "/recording.xml";
      g_free (dir);
      g_free (block_dir);
      gchar *text = nullptr;
      g_assert_true (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
      std::string s = text;
      g_free (text);
      // "<StartTime>" has 11 characters, so the replacement begins at the year. The 2016 becomes
      // "2016-13" with the rest of the old text behind it, which is well-formed XML but no time.
      s.replace (s.find ("<StartTime>2016") + 11, 4, "2016-13");
      g_assert_true (g_file_set_contents (path.c_str (), s.c_str (), -1, nullptr));
      return relative (t, path) + ":1: <StartTime>";
    },
    "not a time" },
  { "empty media of a complete block",
    [] (const Tree &t, const std::string &) {
      std::string stem = t.recordings[1].stems[1];
      // The file stays in place with length 0, while 4196 bytes were written for this second
      // block. That separates a wrong size from a missing file.
      g_assert_true (g_file_set_contents ((stem + ".mkv").c_str (), "", 0, nullptr));
      return relative (t, stem + ".mkv");
    },
    "size mismatch" },
  { "symlink out of the volume",
    [] (const Tree &t, const std::string &outside) {
      // The link goes in beside real block files, so the scan meets it while reading a directory
      // it does have to read.
      gchar *dir = g_path_get_dirname (t.recordings[0].stems[0].c_str ());
      std::string link = std::string (dir) + "/elsewhere";
      g_free (dir);
      g_assert_cmpint (symlink (outside.c_str (), link.c_str ()), ==, 0);
      return relative (t, link);
    },
    "symbolic link, not followed" },
  { "hour directory replaced by a symlink",
    [] (const Tree &t, const std::string &outside) {
      // The recordings begin in hours 01 and 02, so 07 is a free name: the link is added next to
      // the real hours. symlink would fail on a name that exists.
      std::string link = t.mount () + "/20160101/07";
      g_assert_cmpint (symlink (outside.c_str (), link.c_str ()), ==, 0);
      return relative (t, link);
    },
    "symbolic link, not followed" },
};

// A directory outside the volume that looks like a block directory: were
// a link followed, its files would show up in the report.
std::string
make_outside (const gchar *dir)
{
  std::string outside = std::string (dir) + "/outside";
  g_assert_cmpint (g_mkdir (outside.c_str (), 0755), ==, 0);
  // BEEF serves as a marker. It occurs in the name of a file outside the volume, so finding it in
  // a report means the tool has read past the boundary.
  g_assert_true (
      g_file_set_contents ((outside + "/20160101_010000_BEEF.mkv").c_str (), "x", 1, nullptr));
  return outside;
}

void
test_verify_damaged ()
{
  gchar *scratch = g_dir_make_tmp ("recindex-outside-XXXXXX", nullptr);
  std::string outside = make_outside (scratch);
  for (const Damage &d : DAMAGES) {
    g_test_message ("damage: %s", d.name);
    // A fresh tree for each case keeps the damages from adding up; only the outside directory is
    // shared.
    Tree t = record_tree ("verify-damaged");
    std::string path = d.apply (t, outside);
    Run r = run_tool ({ "verify", t.mount () });
    g_assert_cmpint (r.status, ==, 1);
    // The report names the file, and for a refused metafile its line.
    std::string line = "problem: " + path.substr (0, path.find (':'));
    g_assert_nonnull (strstr (r.out.c_str (), line.c_str ()));
    g_assert_nonnull (strstr (r.out.c_str (), path.c_str ()));
    g_assert_nonnull (strstr (r.out.c_str (), d.says));
    g_assert_null (strstr (r.out.c_str (), "BEEF"));
    // The comma and blank in front keep totals such as 11 from matching. A damage that set off a
    // second report would fail here.
    g_assert_nonnull (strstr (r.out.c_str (), ", 1 problems"));
    test_volume_free (t.volume);
  }
  // Contents go before their directories, since rmdir removes only empty ones.
  unlink ((outside + "/20160101_010000_BEEF.mkv").c_str ());
  g_rmdir (outside.c_str ());
  g_rmdir (scratch);
  g_free (scratch);
}

// A bind mount of a directory of the same file system inside the volume
// has the volume's device: verify tells it by its mount id, reports it
// and reads nothing in it.
void
test_verify_bind_mount ()
{
  // Leaves before anything is created, so there is nothing to clean up on this path.
  if (!test_private_mounts ("a real bind mount inside the volume"))
    return;
  gchar *scratch = g_dir_make_tmp ("recindex-outside-XXXXXX", nullptr);
  std::string outside = make_outside (scratch);
  Tree t = record_tree ("verify-bind");
  gchar *block_dir = g_path_get_dirname (t.recordings[0].stems[0].c_str ());
  // The mount covers the first recording's block directory, hiding its real files while the tool
  // runs and showing the marker file in their place.
  g_assert_cmpint (mount (outside.c_str (), block_dir, nullptr, MS_BIND, nullptr), ==, 0);
  Run r = run_tool ({ "verify", t.mount () });
  // Unmounts before the result is checked, so a failing assertion does not leave the mount behind,
  // and before the volume is freed, so that the cleanup meets the real directory again.
  g_assert_cmpint (umount (block_dir), ==, 0);
  g_assert_cmpint (r.status, ==, 1);
  std::string line = "problem: " + relative (t, block_dir) + ": a mount inside the volume";
  g_assert_nonnull (strstr (r.out.c_str (), line.c_str ()));
  g_assert_null (strstr (r.out.c_str (), "BEEF"));
  g_free (block_dir);
  test_volume_free (t.volume);
  unlink ((outside + "/20160101_010000_BEEF.mkv").c_str ());
  g_rmdir (outside.c_str ());
  g_rmdir (scratch);
  g_free (scratch);
}

JsonObject *
find_recording (JsonArray *recordings, const std::string &id)
{
  // Searches by id because the order of the recordings is not part of what the tests demand. The
  // object returned belongs to the parser's tree and must not be used after the parser is
  // released; null means no such id.
  for (guint i = 0; i < json_array_get_length (recordings); i++) {
    JsonObject *o = json_array_get_object_element (recordings, i);
    if (id == json_object_get_string_member (o, "id"))
      return o;
  }
  return nullptr;
}

void
check_blocks (JsonObject *recording, const Recorded &want)
{
  JsonArray *blocks = json_object_get_array_member (recording, "blocks");
  g_assert_cmpuint (json_array_get_length (blocks), ==, want.stems.size ());
  // Unlike recordings, blocks are compared by position, so the tool has to list them in the order
  // they were recorded.
  for (guint i = 0; i < want.stems.size (); i++) {
    JsonObject *b = json_array_get_object_element (blocks, i);
    // A block's id is the file name of its stem, without directory and extension.
    gchar *name = g_path_get_basename (want.stems[i].c_str ());
    g_assert_cmpstr (json_object_get_string_member (b, "id"), ==, name);
    g_free (name);
    g_assert_cmpstr (json_object_get_string_member (b, "status"), ==, "complete");
    g_assert_cmpint (json_object_get_int_member (b, "media_length"), ==, 4096 + 100 * i);
    // The first block has exactly 4096 bytes of media, so size must count more than the media file
    // alone to pass.
    g_assert_cmpint (json_object_get_int_member (b, "size"), >, 4096);
    g_assert_false (json_object_get_null_member (b, "stop_us"));
  }
}

void
test_ls_json ()
{
  Tree t = record_tree ("ls-json");
  Run r = run_tool ({ "ls", t.mount (), "--json" });
  g_assert_cmpint (r.status, ==, 0);
  JsonParser *parser = json_parser_new ();
  GError *error = nullptr;
  // The whole of standard output is parsed, so a stray line around the JSON would fail the test.
  g_assert_true (json_parser_load_from_data (parser, r.out.c_str (), -1, &error));
  g_assert_no_error (error);
  JsonObject *root = json_node_get_object (json_parser_get_root (parser));
  JsonArray *recordings = json_object_get_array_member (root, "recordings");
  // Equal counts together with each recorded id being found rule out missing and extra recordings.
  g_assert_cmpuint (json_array_get_length (recordings), ==, t.recordings.size ());
  for (const Recorded &want : t.recordings) {
    JsonObject *o = find_recording (recordings, want.id);
    g_assert_nonnull (o);
    // The cast comes before the multiplication, because glong may have 32 bits. The first
    // recording gives 1451610000 * 1000000 + 500000 = 1451610000500000.
    g_assert_cmpint (json_object_get_int_member (o, "start_us"), ==,
                     (gint64) want.start.tv_sec * G_USEC_PER_SEC + want.start.tv_usec);
    // A recording without a group must show JSON null, not an empty string.
    if (want.group.empty ())
      g_assert_true (json_object_get_null_member (o, "group"));
    else
      g_assert_cmpstr (json_object_get_string_member (o, "group"), ==, want.group.c_str ());
    // The three texts must come back exactly as record passed them in, after being escaped and
    // unescaped on the way through the metafile and the JSON.
    g_assert_cmpstr (json_object_get_string_member (o, "trigger_name"), ==, "Door & <1>");
    g_assert_cmpstr (json_object_get_string_member (o, "trigger"), ==, "io \"2\"");
    g_assert_cmpstr (json_object_get_string_member (o, "trigger_type"), ==, "it's");
    check_blocks (o, want);
  }
  g_assert_cmpuint (json_array_get_length (json_object_get_array_member (root, "problems")), ==, 0);
  g_object_unref (parser);

  // One recording asked for by id: only it.
  Run one = run_tool ({ "ls", t.mount (), "--json", "--recording", t.recordings[1].id });
  g_assert_cmpint (one.status, ==, 0);
  // The earlier root and recordings belonged to the parser just released, so both are fetched
  // again from the new one.
  parser = json_parser_new ();
  g_assert_true (json_parser_load_from_data (parser, one.out.c_str (), -1, nullptr));
  root = json_node_get_object (json_parser_get_root (parser));
  recordings = json_object_get_array_member (root, "recordings");
  g_assert_cmpuint (json_array_get_length (recordings), ==, 1);
  g_assert_nonnull (find_recording (recordings, t.recordings[1].id));
  g_object_unref (parser);
  test_volume_free (t.volume);
}

struct SvgCount {
  guint runs = 0;
  guint edges = 0;
  guint elements = 0;
  bool literal_escape = false;  // a "\x0a" where a tooltip's line break belongs
};

void
count_runs (GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values,
            gpointer data, GError **)
{
  auto *count = static_cast<SvgCount *> (data);
  count->elements++;
  // Names and values are parallel arrays ended by a null name; only the class attribute matters
  // here.
  for (guint i = 0; names[i] != nullptr; i++) {
    if (strcmp (names[i], "class") != 0)
      continue;
    // The blank in the prefix asks for a class list that starts with the word run and goes on, so
    // names such as "runs" are not counted.
    if (strcmp (name, "rect") == 0 && g_str_has_prefix (values[i], "run "))
      count->runs++;
    if (strcmp (name, "path") == 0 && strcmp (values[i], "edges") == 0)
      count->edges++;
  }
}

void
check_title_text (GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **)
{
  // GMarkup passes text with a length and no promise of a closing NUL, hence the bounded search.
  // It looks for the four characters backslash, x, 0, a in the text of whichever element it is
  // given.
  if (g_strstr_len (text, (gssize) length, "\\x0a") != nullptr)
    static_cast<SvgCount *> (data)->literal_escape = true;
}

std::string
svg_part (const std::string &document)
{
  if (!g_str_has_prefix (document.c_str (), "<!DOCTYPE html>"))
    return document;
  // The markup parser reads XML-like text, not HTML, so a page is cut down to the first picture.
  // The 6 is the length of "</svg>", keeping the closing tag.
  std::string body = document.substr (document.find ("<svg"));
  return body.substr (0, body.find ("</svg>") + 6);
}

SvgCount
parse_svg (const std::string &document)
{
  std::string body = svg_part (document);
  // Positional: element start, element end, text, passthrough, error. The unused callbacks stay
  // null.
  GMarkupParser parser = { count_runs, nullptr, check_title_text, nullptr, nullptr };
  SvgCount count;
  GMarkupParseContext *context =
      g_markup_parse_context_new (&parser, (GMarkupParseFlags) 0, &count, nullptr);
  GError *error = nullptr;
  g_assert_true (
      g_markup_parse_context_parse (context, body.c_str (), (gssize) body.size (), &error));
  // Parsing alone accepts a document that breaks off; ending the parse is what reports elements
  // left open.
  g_assert_true (g_markup_parse_context_end_parse (context, &error));
  g_assert_no_error (error);
  g_markup_parse_context_free (context);
  return count;
}

std::string
read_text (const std::string &path)
{
  gchar *text = nullptr;
  g_assert_true (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
  std::string s = text;
  g_free (text);
  return s;
}

// The blocks the HTML page draws from: the ids of every row's blocks.
guint
html_block_count (const std::string &document)
{
  const std::string open = "<script type=\"application/json\" id=\"blocks\">";
  gsize at = document.find (open);
  g_assert_cmpuint (at, !=, std::string::npos);
  // Moves from the start of the tag to the first character of the JSON, which then runs up to the
  // next closing script tag.
  at += open.size ();
  std::string json = document.substr (at, document.find ("</script>", at) - at);
  JsonParser *parser = json_parser_new ();
  GError *error = nullptr;
  g_assert_true (json_parser_load_from_data (parser, json.c_str (), -1, &error));
  g_assert_no_error (error);
  JsonArray *rows =
      json_object_get_array_member (json_node_get_object (json_parser_get_root (parser)), "rows");
  guint blocks = 0;
  // Each row holds an array named id with one entry per block, so the lengths add up to the number
  // of blocks on the page.
  for (guint i = 0; i < json_array_get_length (rows); i++)
    blocks += json_array_get_length (
        json_object_get_array_member (json_array_get_object_element (rows, i), "id"));
  g_object_unref (parser);
  return blocks;
}

// Each recording has a gap after its first block: five runs for six
// blocks, and the one run of two blocks wide enough to show its edge.
void
test_timeline ()
{
  Tree t = record_tree ("timeline");
  guint blocks = 0;
  for (const Recorded &r : t.recordings)
    blocks += r.stems.size ();
  gchar *dir = g_dir_make_tmp ("recindex-timeline-XXXXXX", nullptr);
  // The same option writes both formats; the tool picks one by the extension of the output name.
  for (const char *name : { "volume.svg", "volume.html" }) {
    std::string out = std::string (dir) + "/" + name;
    Run r = run_tool ({ "timeline", t.mount (), "-o", out });
    g_assert_cmpint (r.status, ==, 0);
    std::string document = read_text (out);
    bool html = g_str_has_suffix (name, ".html");
    g_assert_true (g_str_has_prefix (document.c_str (), html ? "<!DOCTYPE html>" : "<svg"));
    SvgCount count = parse_svg (document);
    // The recordings of three, two and one blocks give 2 + 2 + 1 runs. The only run with an inner
    // edge is 01:03 to 01:05 in the first recording.
    g_assert_cmpuint (count.runs, ==, 5);
    g_assert_cmpuint (count.edges, ==, 1);
    g_assert_false (count.literal_escape);
    // The picture joins touching blocks, but the page's data must still list each of the six.
    if (html)
      g_assert_cmpuint (html_block_count (document), ==, blocks);
    unlink (out.c_str ());
  }
  g_rmdir (dir);
  g_free (dir);
  test_volume_free (t.volume);
}

struct OutputCase {
  // Only the part that varies, so the table does not need the mount path, which is known at run
  // time.
  std::vector<std::string> args;  // after "timeline MOUNT"
  int status;
  const char *out;  // on stdout, or nullptr
  const char *err;  // on stderr, or nullptr
};

// Where the picture goes and which part of the volume it shows.
void
test_timeline_options ()
{
  Tree t = record_tree ("timeline-options");
  gchar *dir = g_dir_make_tmp ("recindex-timeline-XXXXXX", nullptr);
  std::string png = std::string (dir) + "/volume.png";
  const std::string &second = t.recordings[1].id;
  // The expected counts follow from record_tree: the group has 2 + 1 blocks, and 01:30 falls
  // between the first recording's end at 01:05 and the second's start at 02:00. An unknown group
  // is an empty picture with status 0, not an error.
  const OutputCase cases[] = {
    { { "-o", "-" }, 0, "<svg", nullptr },
    { { "-o", png }, 2, nullptr, "ends in neither .svg nor .html" },
    { { "-o", "-", "--from", "yesterday" },
      2,
      nullptr,
      "--from: 'yesterday' is not an ISO 8601 time" },
    { { "-o", "-", "--from", "2016-01-01T02:00:00Z", "--to", "2016-01-01T01:00:00Z" },
      2,
      nullptr,
      "--to must come after --from" },
    { { "-o", "-", "--recording", second }, 0, "1 recordings, 2 blocks", nullptr },
    { { "-o", "-", "--group", "group <&> 'one'" }, 0, "2 recordings, 3 blocks", nullptr },
    { { "-o", "-", "--group", "no such group" }, 0, "0 recordings, 0 blocks", nullptr },
    // Recording 0 (01:00 to 01:05) alone lies before 01:30.
    { { "-o", "-", "--to", "2016-01-01T01:30:00Z" }, 0, "1 recordings, 3 blocks", nullptr },
    { { "-o", "-", "--from", "2016-01-01T01:30:00Z" }, 0, "2 recordings, 3 blocks", nullptr },
  };
  for (const OutputCase &c : cases) {
    std::vector<std::string> args = { "timeline", t.mount () };
    args.insert (args.end (), c.args.begin (), c.args.end ());
    Run r = run_tool (args);
    g_assert_cmpint (r.status, ==, c.status);
    if (c.out != nullptr)
      g_assert_nonnull (strstr (r.out.c_str (), c.out));
    if (c.err != nullptr) {
      g_assert_nonnull (strstr (r.err.c_str (), c.err));
      // A usage error is one line and the way to the help.
      g_assert_nonnull (strstr (r.err.c_str (), "Try 'recindex-volume --help'"));
    }
  }
  // A refused output name must leave no file behind; a leftover would also keep the directory from
  // being removed.
  g_assert_false (g_file_test (png.c_str (), G_FILE_TEST_EXISTS));
  g_rmdir (dir);
  g_free (dir);
  test_volume_free (t.volume);
}

JsonObject *
parse_object (JsonParser *parser, const std::string &text)
{
  GError *error = nullptr;
  g_assert_true (json_parser_load_from_data (parser, text.c_str (), -1, &error));
  g_assert_no_error (error);
  // The object is owned by the parser, so the caller has to keep the parser until it has finished
  // with the object.
  return json_node_get_object (json_parser_get_root (parser));
}

// verify --json and ls --json report the same problems as verify's lines,
// and ls --json the tracks its table shows.
void
test_json_problems_and_tracks ()
{
  Tree t = record_tree ("json-problems");
  std::string stem = t.recordings[0].stems[1];
  // Removes the media of the first recording's middle block, which is reported under the path of
  // the remaining metafile.
  g_assert_cmpint (unlink ((stem + ".mkv").c_str ()), ==, 0);
  std::string path = relative (t, stem + ".xml");

  Run verify = run_tool ({ "verify", t.mount (), "--json" });
  g_assert_cmpint (verify.status, ==, 1);
  JsonParser *parser = json_parser_new ();
  JsonObject *root = parse_object (parser, verify.out);
  g_assert_cmpint (json_object_get_int_member (root, "recordings"), ==, 3);
  // The block without media still counts, so the total stays at 6.
  g_assert_cmpint (json_object_get_int_member (root, "blocks"), ==, 6);
  JsonArray *problems = json_object_get_array_member (root, "problems");
  g_assert_cmpuint (json_array_get_length (problems), ==, 1);
  JsonObject *p = json_array_get_object_element (problems, 0);
  g_assert_cmpstr (json_object_get_string_member (p, "path"), ==, path.c_str ());
  g_assert_cmpstr (json_object_get_string_member (p, "problem"), ==,
                   "block metafile without its media file");
  g_object_unref (parser);

  Run ls = run_tool ({ "ls", t.mount (), "--json" });
  // Unlike verify, ls succeeds on a damaged volume: it lists the problem in its output but keeps
  // status 0.
  g_assert_cmpint (ls.status, ==, 0);
  parser = json_parser_new ();
  root = parse_object (parser, ls.out);
  problems = json_object_get_array_member (root, "problems");
  g_assert_cmpuint (json_array_get_length (problems), ==, 1);
  g_assert_cmpstr (
      json_object_get_string_member (json_array_get_object_element (problems, 0), "path"), ==,
      path.c_str ());
  JsonObject *r =
      find_recording (json_object_get_array_member (root, "recordings"), t.recordings[0].id);
  JsonObject *video = json_object_get_object_member (r, "video");
  g_assert_cmpstr (json_object_get_string_member (video, "encoding"), ==, "h264");
  g_assert_cmpint (json_object_get_int_member (video, "width"), ==, 1280);
  g_assert_cmpint (json_object_get_int_member (video, "height"), ==, 720);
  // An exact comparison is fine here, because the rate recorded as 25 over 1 is a whole number
  // that a double holds exactly.
  g_assert_cmpfloat (json_object_get_double_member (video, "framerate"), ==, 25.0);
  // record adds only video properties, so the missing audio track must be null.
  g_assert_true (json_object_get_null_member (r, "audio"));
  g_object_unref (parser);
  test_volume_free (t.volume);
}

}  // namespace

int
main (int argc, char **argv)
{
  test_private_mount_namespace ();
  // Fixes the time zone for this process and for the tools it starts. The tests rely on the
  // directory name 20160101 and on times given in UTC.
  g_setenv ("TZ", "UTC", TRUE);
  g_test_init (&argc, &argv, nullptr);
  tool_path = g_getenv ("RECINDEX_VOLUME");
  g_assert_nonnull (tool_path);
  g_assert_true (rec_indexer_init ());

  g_test_add_func ("/tools/volume/verify-clean", test_verify_clean);
  g_test_add_func ("/tools/volume/verify-unusable-mount", test_verify_unusable_mount);
  g_test_add_func ("/tools/volume/verify-damaged", test_verify_damaged);
  g_test_add_func ("/tools/volume/verify-bind-mount", test_verify_bind_mount);
  g_test_add_func ("/tools/volume/ls-json", test_ls_json);
  g_test_add_func ("/tools/volume/timeline-runs-of-contiguous-blocks", test_timeline);
  g_test_add_func ("/tools/volume/timeline-options", test_timeline_options);
  g_test_add_func ("/tools/volume/json-problems-and-tracks", test_json_problems_and_tracks);
  // The result is kept so that the library can be cleaned up after the last test and before the
  // program returns.
  int rc = g_test_run ();

  g_assert_true (rec_indexer_cleanup ());
  return rc;
}
