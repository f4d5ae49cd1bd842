/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Checks shared by the two metafile kinds: which children an element may
// have and in what order, and the value formats the library writes.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "markup_tree.h"
#include "metafile_records.h"
#include "parse_failure.h"

namespace indexer {

struct ChildRule {
  const gchar *name;
  bool required;
};

// Matches the children of @parent to @rules in order (each rule at most
// once; a name may stand in several rules). @slots gets one entry per
// rule: the child, or nullptr for an absent optional one.
bool match_children (const MarkupNode &parent, const std::vector<ChildRule> &rules,
                     std::vector<const MarkupNode *> *slots, ParseFailure *failure);

// The element has no attributes except @attribute (nullptr: none), which
// must be there; its value goes to @value.
bool check_attributes (const MarkupNode &node, const gchar *attribute, std::string *value,
                       ParseFailure *failure);

// An element holding only a value: no attributes, no children.
bool check_leaf (const MarkupNode &node, ParseFailure *failure);

// An element holding only elements: no attributes, and between its
// children nothing but the blanks the library indents with.
bool check_container (const MarkupNode &node, ParseFailure *failure);

// A leaf holding an identifier that is one path component.
bool read_identifier (const MarkupNode &node, std::string *id, ParseFailure *failure);
bool check_identifier (const MarkupNode &node, const gchar *what, const std::string &id,
                       ParseFailure *failure);

// A leaf holding a time, or the empty text of a time without one.
bool read_time (const MarkupNode *node, MetafileTime *time, ParseFailure *failure);

// A leaf holding a decimal as "%d" writes a 32-bit int.
bool read_int32 (const MarkupNode &node, gint32 *value, ParseFailure *failure);
bool parse_int32 (const gchar *text, gint32 *value);

// @text in quotes, control characters written as \\xNN, for messages.
std::string quoted (const std::string &text);

bool fail (ParseFailure *failure, const MarkupNode &node, std::string message);

}  // namespace indexer
