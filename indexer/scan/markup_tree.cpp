// SPDX-License-Identifier: LGPL-2.1-or-later
#include "markup_tree.h"

#include <cstring>

#include "util/glib_ptr.h"

namespace indexer {

namespace {

constexpr gsize CHILDREN_RESERVED = 9;

struct TreeBuilder {
  MarkupNode *root;
  std::vector<MarkupNode *> open;  // the path from the root to the current element
  bool root_seen = false;
};

gint
current_line (GMarkupParseContext *context)
{
  gint line = 0;
  g_markup_parse_context_get_position (context, &line, nullptr);
  return line;
}

void
on_start (GMarkupParseContext *context, const gchar *name, const gchar **attribute_names,
          const gchar **attribute_values, gpointer user_data, GError **error)
{
  auto *b = static_cast<TreeBuilder *> (user_data);
  MarkupNode *node = nullptr;
  if (b->open.empty ()) {
    // GMarkup takes a second top-level element; a metafile has one.
    if (b->root_seen) {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "element <%s> after the end of the document", name);
      return;
    }
    node = b->root;
    b->root_seen = true;
  } else {
    // Room for every child of the largest element the library writes,
    // so the siblings are not moved as they come.
    if (b->open.back ()->children.empty ())
      b->open.back ()->children.reserve (CHILDREN_RESERVED);
    b->open.back ()->children.emplace_back ();
    node = &b->open.back ()->children.back ();
  }
  node->name = name;
  node->line = current_line (context);
  for (gsize i = 0; attribute_names[i] != nullptr; i++)
    node->attributes.emplace_back (attribute_names[i], attribute_values[i]);
  b->open.push_back (node);
}

void
on_end (GMarkupParseContext *, const gchar *, gpointer user_data, GError **)
{
  static_cast<TreeBuilder *> (user_data)->open.pop_back ();
}

void
on_text (GMarkupParseContext *, const gchar *text, gsize length, gpointer user_data, GError **)
{
  auto *b = static_cast<TreeBuilder *> (user_data);
  // Text outside the root element is whitespace (GMarkup refuses anything
  // else there) and carries nothing.
  if (!b->open.empty ())
    b->open.back ()->text.append (text, length);
}

void
on_passthrough (GMarkupParseContext *, const gchar *, gsize, gpointer, GError **error)
{
  g_set_error_literal (
      error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
      "comment, processing instruction or CDATA section, which metafiles never hold");
}

// GMarkup starts some messages with "Error on line N[ char M]: "; the
// line is reported on its own already.
std::string
without_position (const gchar *message)
{
  const gchar *colon =
      g_str_has_prefix (message, "Error on line ") ? strstr (message, ": ") : nullptr;
  return colon != nullptr ? colon + 2 : message;
}

const GMarkupParser TREE_PARSER = { on_start, on_end, on_text, on_passthrough, nullptr };

}  // namespace

bool
markup_tree_parse (const gchar *text, gsize length, MarkupNode *root, ParseFailure *failure)
{
  *root = MarkupNode ();
  TreeBuilder builder{ root, {}, false };
  GMarkupParseContext *context =
      g_markup_parse_context_new (&TREE_PARSER, (GMarkupParseFlags) 0, &builder, nullptr);
  GError *raw = nullptr;
  bool ok = g_markup_parse_context_parse (context, text, (gssize) length, &raw)
            && g_markup_parse_context_end_parse (context, &raw);
  if (!ok) {
    GErrorPtr error (raw);
    failure->line = current_line (context);
    failure->message = without_position (error->message);
  }
  g_markup_parse_context_free (context);
  return ok;
}

}  // namespace indexer
