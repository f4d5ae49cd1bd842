/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A metafile as a small tree of elements, read with GMarkup. Metafiles are
// a few hundred bytes, so a tree per file keeps the checks that follow
// plain without costing memory that grows with the volume.
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include "parse_failure.h"

namespace indexer {

struct MarkupNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::string text;  // the element's own text, entities decoded
  std::vector<MarkupNode> children;
  gint line = 0;
};

// Reads @length bytes of @text into @root. Comments, processing
// instructions and CDATA sections are refused: the library writes none.
bool markup_tree_parse (const gchar *text, gsize length, MarkupNode *root, ParseFailure *failure);

}  // namespace indexer
