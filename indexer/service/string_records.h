/* SPDX-License-Identifier: LGPL-2.1-or-later */
// An array of records of texts ("a(sss...)"), written straight into
// GVariant's serialised form. Building the same reply as a tree of
// GVariants and serialising it cost several times the database query.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace indexer {

// GVariant's framing offsets, for writers of its serialised form: the
// width of the offsets of a container whose content is @body bytes with
// @count offsets (the smallest that can address the whole, as GVariant's
// serialiser chooses it), and one offset appended little-endian.
gsize serialised_offset_size (gsize body, gsize count);
void append_serialised_offset (std::string &out, gsize value, gsize size);

class StringRecords {
public:
  // @type: the array's type, e.g. "a(sssssss)"; every record has as many
  // fields as its tuple has "s".
  explicit StringRecords (const char *type);

  void reserve (gsize bytes) { data_.reserve (bytes); }
  // @fields: valid UTF-8 without NUL (reply_text() makes it so).
  void add (std::initializer_list<std::string_view> fields);
  // Returns: (transfer floating): the array; the builder is spent.
  GVariant *end ();

private:
  const char *type_;
  gsize width_;
  std::string data_;
  std::vector<gsize> record_ends_;
  std::vector<gsize> field_ends_;
};

}  // namespace indexer
