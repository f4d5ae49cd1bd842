// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks every metafile on a volume as a reader of the library's own format
// would: each "*.xml" must parse as one complete document with the root
// element of its kind, the identity that its place names, and every child
// the writer always puts in. An empty or cut file fails the parse.
//   reliability-metafile-check DIRECTORY
// Prints one line "checked xml=N recordings=N blocks=N bad=N temps=N"
// (temps: "*.temp" files left), names every bad file on stderr, and exits
// 0 when no file is bad, 1 otherwise (2: the directory cannot be read).
#include <glib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Counts {
  guint xml = 0;
  guint recordings = 0;
  guint blocks = 0;
  guint bad = 0;
  guint temps = 0;
};

// What the parser saw of one document: the root, its token attribute and
// the element paths below it ("StartTime", "CustomAttributes/TriggerName").
struct Document {
  std::string root;
  std::string token;
  std::set<std::string> paths;
  std::vector<std::string> stack;
  std::string status;
  std::string text;
  gint roots = 0;
};

const gchar *
token_attribute (const std::string &root)
{
  if (root == "Recording")
    return "RecordingToken";
  if (root == "RecordingBlock")
    return "RecordingBlockToken";
  return nullptr;
}

void
on_start (GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
          gpointer data, GError **)
{
  auto *doc = static_cast<Document *> (data);
  doc->text.clear ();
  if (doc->stack.empty ()) {
    doc->roots++;
    doc->root = element;
    const gchar *wanted = token_attribute (doc->root);
    for (gsize i = 0; wanted != nullptr && names[i] != nullptr; i++) {
      if (strcmp (names[i], wanted) == 0)
        doc->token = values[i];
    }
  } else {
    std::string path;
    for (gsize i = 1; i < doc->stack.size (); i++)
      path += doc->stack[i] + "/";
    doc->paths.insert (path + element);
  }
  doc->stack.emplace_back (element);
}

void
on_end (GMarkupParseContext *, const gchar *element, gpointer data, GError **)
{
  auto *doc = static_cast<Document *> (data);
  if (doc->stack.size () == 2 && strcmp (element, "Status") == 0)
    doc->status = doc->text;
  doc->stack.pop_back ();
}

void
on_text (GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **)
{
  static_cast<Document *> (data)->text.append (text, length);
}

bool
has_all (const Document &doc, std::initializer_list<const char *> paths, std::string &why)
{
  for (const char *p : paths) {
    if (doc.paths.count (p) == 0) {
      why = std::string ("no ") + p + " element";
      return false;
    }
  }
  return true;
}

// @dir_name: the directory holding the file, whose name is the recording id.
bool
recording_is_complete (const Document &doc, const std::string &dir_name, std::string &why)
{
  if (doc.token != dir_name) {
    why = "RecordingToken '" + doc.token + "' is not its directory '" + dir_name + "'";
    return false;
  }
  return has_all (doc,
                  { "RecordingGroup", "SourceToken", "StartTime", "Content", "Application",
                    "CustomAttributes", "CustomAttributes/TriggerTrigger",
                    "CustomAttributes/TriggerName", "CustomAttributes/TriggerType" },
                  why);
}

bool
block_is_complete (const Document &doc, const std::string &stem, std::string &why)
{
  if (doc.token != stem) {
    why = "RecordingBlockToken '" + doc.token + "' is not its file name '" + stem + "'";
    return false;
  }
  if (!has_all (doc, { "RecordingToken", "StartTime", "Status" }, why))
    return false;
  bool stopped = doc.paths.count ("StopTime") != 0;
  if (doc.status != (stopped ? "Complete" : "Recording")) {
    why = "Status '" + doc.status + "' does not match the StopTime element";
    return false;
  }
  return true;
}

bool
parse (const gchar *text, gsize length, Document &doc, std::string &why)
{
  static const GMarkupParser parser = { on_start, on_end, on_text, nullptr, nullptr };
  GMarkupParseContext *context =
      g_markup_parse_context_new (&parser, (GMarkupParseFlags) 0, &doc, nullptr);
  GError *error = nullptr;
  bool ok = g_markup_parse_context_parse (context, text, (gssize) length, &error)
            && g_markup_parse_context_end_parse (context, &error);
  g_markup_parse_context_free (context);
  if (!ok) {
    why = error->message;
    g_error_free (error);
    return false;
  }
  if (doc.roots != 1) {
    why = "not one root element";
    return false;
  }
  return true;
}

bool
check_file (const std::string &path, const std::string &dir_name, const std::string &stem,
            Counts &counts, std::string &why)
{
  gchar *text = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents (path.c_str (), &text, &length, &error)) {
    why = error->message;
    g_error_free (error);
    return false;
  }
  Document doc;
  bool ok = length > 0 && parse (text, length, doc, why);
  g_free (text);
  if (length == 0)
    why = "empty";
  if (!ok)
    return false;
  if (doc.root == "Recording") {
    counts.recordings++;
    return stem == "recording" && recording_is_complete (doc, dir_name, why);
  }
  if (doc.root == "RecordingBlock") {
    counts.blocks++;
    return block_is_complete (doc, stem, why);
  }
  why = "root element '" + doc.root + "'";
  return false;
}

void
walk (const std::string &dir, Counts &counts)
{
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (d == nullptr)
    return;
  gchar *base = g_path_get_basename (dir.c_str ());
  std::string dir_name (base);
  g_free (base);
  while (const gchar *name = g_dir_read_name (d)) {
    std::string path = dir + "/" + name;
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK))
      continue;
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)) {
      walk (path, counts);
    } else if (g_str_has_suffix (name, ".temp")) {
      counts.temps++;
    } else if (g_str_has_suffix (name, ".xml")) {
      counts.xml++;
      std::string stem (name, strlen (name) - strlen (".xml"));
      std::string why;
      if (!check_file (path, dir_name, stem, counts, why)) {
        counts.bad++;
        g_printerr ("bad metafile %s: %s\n", path.c_str (), why.c_str ());
      }
    }
  }
  g_dir_close (d);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc != 2) {
    g_printerr ("usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  if (!g_file_test (argv[1], G_FILE_TEST_IS_DIR)) {
    g_printerr ("%s: '%s' is not a directory\n", argv[0], argv[1]);
    return 2;
  }
  Counts counts;
  walk (argv[1], counts);
  g_print ("checked xml=%u recordings=%u blocks=%u bad=%u temps=%u\n", counts.xml,
           counts.recordings, counts.blocks, counts.bad, counts.temps);
  return counts.bad == 0 ? 0 : 1;
}
