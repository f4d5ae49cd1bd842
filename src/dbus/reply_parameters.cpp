// SPDX-License-Identifier: LGPL-2.1-or-later
// The leaves of a reply value, depth first, in a table read by position.
//
// Replies of the indexer are mostly arrays of records of texts, and the
// converters read each field more than once: the value is walked once, and
// each read is then an index and a type test. Walking costs one child value
// per node, as any reader of the value pays; what the table saves is the
// type check and the fetch of the text through GVariant at every read.
#include "dbus/reply_parameters.h"

#include <cstring>

namespace {

// The type characters of the basic GVariant types, each a leaf.
constexpr char BASIC_TYPES[] = "bynqiuxthdsog";

bool
is_container (GVariant *value)
{
  switch (g_variant_classify (value)) {
  case G_VARIANT_CLASS_ARRAY:
  case G_VARIANT_CLASS_TUPLE:
  case G_VARIANT_CLASS_DICT_ENTRY:
  case G_VARIANT_CLASS_MAYBE:
  case G_VARIANT_CLASS_VARIANT:
    return true;
  default:
    return false;
  }
}

// The number of leaves of each element of an array whose elements are
// records of basic values ("a(sssssss)": 7), or 0 for any other value.
gsize
fixed_record_width (GVariant *value)
{
  const gchar *type = g_variant_get_type_string (value);
  if (type[0] != 'a' || type[1] != '(')
    return 0;
  gsize width = 0;
  for (const gchar *c = type + 2; *c != ')'; c++) {
    if (*c == '\0' || std::strchr (BASIC_TYPES, *c) == nullptr)
      return 0;
    width++;
  }
  return width;
}

}  // namespace

ReplyParameters::ReplyParameters (GVariant *value)
{
  if (value != nullptr)
    add (value);
}

ReplyParameters::~ReplyParameters ()
{
  for (const Leaf &leaf : leaves_)
    if (leaf.held != nullptr)
      g_variant_unref (leaf.held);
}

// @value is borrowed.
void
ReplyParameters::add (GVariant *value)
{
  if (!is_container (value)) {
    add_leaf (g_variant_ref (value));
    return;
  }
  gsize n = g_variant_n_children (value);
  // Records of such an array all have the same number of leaves, so the
  // table grows once for all of them.
  if (gsize width = fixed_record_width (value))
    leaves_.reserve (leaves_.size () + n * width);
  for (gsize i = 0; i < n; i++) {
    GVariant *child = g_variant_get_child_value (value, i);
    if (is_container (child)) {
      add (child);
      g_variant_unref (child);
    } else {
      add_leaf (child);
    }
  }
}

// Takes over @leaf: a text leaf stays held for its text, any other goes.
void
ReplyParameters::add_leaf (GVariant *leaf)
{
  Leaf entry;
  entry.type = static_cast<char> (g_variant_classify (leaf));
  entry.held = nullptr;
  entry.int64 = 0;
  switch (entry.type) {
  case G_VARIANT_CLASS_STRING:
    entry.held = leaf;
    entry.text = g_variant_get_string (leaf, nullptr);
    leaves_.push_back (entry);
    return;
  case G_VARIANT_CLASS_INT64:
    entry.int64 = g_variant_get_int64 (leaf);
    break;
  case G_VARIANT_CLASS_INT32:
    entry.int32 = g_variant_get_int32 (leaf);
    break;
  default:
    break;
  }
  leaves_.push_back (entry);
  g_variant_unref (leaf);
}

const ReplyParameters::Leaf *
ReplyParameters::leaf_of_type (guint index, char type) const
{
  if (index >= leaves_.size () || leaves_[index].type != type)
    return nullptr;
  return &leaves_[index];
}

const gchar *
ReplyParameters::string (guint index) const
{
  const Leaf *leaf = leaf_of_type (index, G_VARIANT_CLASS_STRING);
  return leaf != nullptr ? leaf->text : nullptr;
}

bool
ReplyParameters::int64 (guint index, gint64 *out) const
{
  const Leaf *leaf = leaf_of_type (index, G_VARIANT_CLASS_INT64);
  if (leaf == nullptr)
    return false;
  *out = leaf->int64;
  return true;
}

bool
ReplyParameters::int32 (guint index, gint32 *out) const
{
  const Leaf *leaf = leaf_of_type (index, G_VARIANT_CLASS_INT32);
  if (leaf == nullptr)
    return false;
  *out = leaf->int32;
  return true;
}
