// SPDX-License-Identifier: LGPL-2.1-or-later
#include "metafile_fields.h"

#include <cstring>

#include "metafile_time.h"
#include "util/path_safety.h"

namespace indexer {

// Checks elements of a parsed metafile tree and turns their text into values. The functions that
// take a ParseFailure return true, or false through fail, which stores the line of the node it is
// given and a message, so callers can chain them and stop at the first refusal. match_children
// pairs children with a rule table and hands back pointers into the tree, which hold only while
// that tree is neither changed nor destroyed. The value readers run check_leaf first, so text is
// converted only after attributes and child elements are ruled out.
bool
fail (ParseFailure *failure, const MarkupNode &node, std::string message)
{
  failure->line = node.line;
  failure->message = std::move (message);
  return false;
}

namespace {

std::string
tag (const gchar *name)
{
  return std::string ("<") + name + ">";
}

bool
known_name (const std::vector<ChildRule> &rules, const std::string &name)
{
  for (const ChildRule &r : rules)
    if (name == r.name)
      return true;
  return false;
}

bool
blanks_only (const std::string &text)
{
  // Only the space character counts as a blank, so a newline or tab between elements is refused.
  // Empty text also gives npos and passes.
  return text.find_first_not_of (' ') == std::string::npos;
}

}  // namespace

std::string
quoted (const std::string &text)
{
  std::string out = "'";
  // As unsigned char, bytes from 0x80 up, such as those of UTF-8 letters, fail the c < 0x20 test
  // and are kept. A signed char would make them negative and escape them.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      gchar code[8];
      g_snprintf (code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += (char) c;
    }
  }
  return out + "'";
}

bool
match_children (const MarkupNode &parent, const std::vector<ChildRule> &rules,
                std::vector<const MarkupNode *> *slots, ParseFailure *failure)
{
  slots->assign (rules.size (), nullptr);
  gsize next = 0;
  for (const MarkupNode &child : parent.children) {
    // Asked first so that a name found in no rule is reported as unknown, and one that has a rule
    // but comes too late as repeated or out of order.
    if (!known_name (rules, child.name))
      return fail (failure, child,
                   "unknown element " + tag (child.name.c_str ()) + " in "
                       + tag (parent.name.c_str ()));
    // The search starts after the last matched rule and never goes back. With rules A, B, B, C,
    // where both B are optional, the children A, B, C fill slots 0, 1 and 3, and slot 2 stays
    // nullptr.
    gsize at = next;
    while (at < rules.size () && child.name != rules[at].name)
      at++;
    if (at == rules.size ())
      return fail (failure, child,
                   "element " + tag (child.name.c_str ()) + " repeated or out of order in "
                       + tag (parent.name.c_str ()));
    for (gsize skipped = next; skipped < at; skipped++)
      if (rules[skipped].required)
        return fail (failure, child,
                     "missing element " + tag (rules[skipped].name) + " before "
                         + tag (child.name.c_str ()) + " in " + tag (parent.name.c_str ()));
    (*slots)[at] = &child;
    next = at + 1;
  }
  // Rules after the last matched child. For a parent without children this is the whole table,
  // since next is still 0.
  for (gsize at = next; at < rules.size (); at++)
    if (rules[at].required)
      return fail (failure, parent,
                   "missing element " + tag (rules[at].name) + " in " + tag (parent.name.c_str ()));
  return true;
}

bool
check_attributes (const MarkupNode &node, const gchar *attribute, std::string *value,
                  ParseFailure *failure)
{
  bool found = false;
  for (const auto &[name, text] : node.attributes) {
    // With a null @attribute the first attribute found is refused before @value is written, which
    // is why check_leaf can pass nullptr for both.
    if (attribute == nullptr || name != attribute)
      return fail (failure, node,
                   "unknown attribute " + quoted (name) + " of " + tag (node.name.c_str ()));
    *value = text;
    found = true;
  }
  if (attribute != nullptr && !found)
    return fail (failure, node,
                 std::string ("missing attribute '") + attribute + "' of "
                     + tag (node.name.c_str ()));
  return true;
}

bool
check_leaf (const MarkupNode &node, ParseFailure *failure)
{
  if (!check_attributes (node, nullptr, nullptr, failure))
    return false;
  if (!node.children.empty ())
    return fail (failure, node.children.front (),
                 "unknown element " + tag (node.children.front ().name.c_str ()) + " in "
                     + tag (node.name.c_str ()));
  return true;
}

bool
check_container (const MarkupNode &node, ParseFailure *failure)
{
  if (!blanks_only (node.text))
    return fail (failure, node,
                 "text " + quoted (node.text) + " in " + tag (node.name.c_str ())
                     + ", which holds only elements");
  return true;
}

bool
check_identifier (const MarkupNode &node, const gchar *what, const std::string &id,
                  ParseFailure *failure)
{
  if (!path_is_single_component (id.c_str ()))
    return fail (failure, node,
                 std::string (what) + " " + quoted (id) + " is not one path component");
  return true;
}

bool
read_identifier (const MarkupNode &node, std::string *id, ParseFailure *failure)
{
  if (!check_leaf (node, failure))
    return false;
  *id = node.text;
  return check_identifier (node, node.name.c_str (), *id, failure);
}

bool
read_time (const MarkupNode *node, MetafileTime *time, ParseFailure *failure)
{
  *time = MetafileTime ();
  if (node == nullptr)
    return true;
  if (!check_leaf (*node, failure))
    return false;
  // Set before the text is looked at, so an empty element ends up present without a value, while
  // an absent one keeps present false.
  time->present = true;
  if (node->text.empty ())
    return true;
  time->us = metafile_time_parse (node->text.c_str ());
  if (!time->us)
    return fail (failure, *node,
                 "<" + node->name + "> " + quoted (node->text)
                     + " is not a time as the library writes it");
  return true;
}

bool
parse_int32 (const gchar *text, gint32 *value)
{
  const gchar *digits = text[0] == '-' ? text + 1 : text;
  gsize length = std::strlen (digits);
  // "%d" writes no sign but "-", no leading zeros and no "-0".
  if (length == 0 || length > 10 || (digits[0] == '0' && (length > 1 || digits != text)))
    return false;
  // At most ten digits get here, so the sum stays below 10000000000 and cannot overflow 64 bits.
  gint64 magnitude = 0;
  for (gsize i = 0; i < length; i++) {
    if (!g_ascii_isdigit (digits[i]))
      return false;
    magnitude = magnitude * 10 + (digits[i] - '0');
  }
  // The sign is applied before the range check, so "-2147483648" passes while "2147483648" is
  // refused.
  gint64 v = digits != text ? -magnitude : magnitude;
  if (v < G_MININT32 || v > G_MAXINT32)
    return false;
  *value = (gint32) v;
  return true;
}

bool
read_int32 (const MarkupNode &node, gint32 *value, ParseFailure *failure)
{
  if (!check_leaf (node, failure))
    return false;
  if (!parse_int32 (node.text.c_str (), value))
    return fail (failure, node,
                 "<" + node.name + "> " + quoted (node.text) + " is not a 32-bit decimal");
  return true;
}

}  // namespace indexer
