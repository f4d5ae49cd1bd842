/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The flat, positional view of a reply value: its leaves in depth-first
// order, read by position. For the message layer only; C++ linkage,
// nothing here is exported.
#pragma once

#include <glib.h>

#include <vector>

// Built once per reply from the value the call returned. A read is an index
// into a small table: no GVariant is made, type-checked or freed per read.
// A text is read in place, from the leaf that holds it; the table keeps a
// reference to each text leaf, so the text stays valid until the table goes
// (whatever becomes of the reply value's own form meanwhile).
class ReplyParameters {
public:
  ReplyParameters () = default;
  // Reads @value (borrowed) into the table.
  explicit ReplyParameters (GVariant *value);
  ~ReplyParameters ();
  ReplyParameters (const ReplyParameters &) = delete;
  ReplyParameters &operator= (const ReplyParameters &) = delete;

  guint size () const { return static_cast<guint> (leaves_.size ()); }
  // The text at @index; nullptr when absent or not of the type "s".
  const gchar *string (guint index) const;
  // The number at @index into *@out; false (and *@out untouched) when absent
  // or not of the type "x" / "i".
  bool int64 (guint index, gint64 *out) const;
  bool int32 (guint index, gint32 *out) const;

private:
  struct Leaf {
    char type;       // the leaf's type: one character, as leaves are basic
    GVariant *held;  // the text leaf, one reference; NULL for other types
    union {
      const gchar *text;  // "s": owned by @held
      gint64 int64;       // "x"
      gint32 int32;       // "i"
    };
  };

  void add (GVariant *value);
  void add_leaf (GVariant *leaf);
  const Leaf *leaf_of_type (guint index, char type) const;

  std::vector<Leaf> leaves_;
};
