// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/string_records.h"

#include <cstring>

namespace indexer {

namespace {

gsize
tuple_width (const char *type)
{
  gsize width = 0;
  for (const char *c = type; *c != '\0'; c++)
    if (*c == 's')
      width++;
  return width;
}

}  // namespace

gsize
serialised_offset_size (gsize body, gsize count)
{
  if (body + count <= G_MAXUINT8)
    return 1;
  if (body + 2 * count <= G_MAXUINT16)
    return 2;
  if (body + 4 * count <= G_MAXUINT32)
    return 4;
  return 8;
}

// Framing offsets are little-endian whatever the host.
void
append_serialised_offset (std::string &out, gsize value, gsize size)
{
  for (gsize i = 0; i < size; i++)
    out.push_back (static_cast<char> ((value >> (8 * i)) & 0xff));
}

StringRecords::StringRecords (const char *type) : type_ (type), width_ (tuple_width (type))
{
  g_return_if_fail (g_str_has_prefix (type, "a(") && width_ + 3 == strlen (type));
}

// A tuple of texts: each text and its NUL, then the end offsets of all
// but the last text, in reverse order. An array of such tuples: the
// tuples, then the end offset of each tuple, in order.
void
StringRecords::add (std::initializer_list<std::string_view> fields)
{
  g_return_if_fail (fields.size () == width_);
  const gsize start = data_.size ();
  field_ends_.clear ();
  gsize i = 0;
  for (std::string_view f : fields) {
    data_.append (f.data (), f.size ());
    data_.push_back ('\0');
    if (++i < width_)
      field_ends_.push_back (data_.size () - start);
  }
  gsize size = serialised_offset_size (data_.size () - start, field_ends_.size ());
  for (auto end = field_ends_.rbegin (); end != field_ends_.rend (); ++end)
    append_serialised_offset (data_, *end, size);
  record_ends_.push_back (data_.size ());
}

namespace {

void
free_string (gpointer text)
{
  delete static_cast<std::string *> (text);
}

}  // namespace

GVariant *
StringRecords::end ()
{
  gsize size = serialised_offset_size (data_.size (), record_ends_.size ());
  for (gsize end : record_ends_)
    append_serialised_offset (data_, end, size);
  // The bytes take the buffer over rather than copy it.
  auto *data = new std::string (std::move (data_));
  GBytes *bytes = g_bytes_new_with_free_func (data->data (), data->size (), free_string, data);
  // Trusted: every text is checked UTF-8 without NUL, and the framing is
  // the serialiser's own.
  GVariant *value = g_variant_new_from_bytes (G_VARIANT_TYPE (type_), bytes, TRUE);
  g_bytes_unref (bytes);
  return value;
}

}  // namespace indexer
