// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/event_records.h"

#include "service/string_records.h"

namespace indexer {

namespace {

void
append_text (std::string &out, std::string_view text)
{
  out.append (text.data (), text.size ());
  out.push_back ('\0');
}

// Every member of these tuples and arrays aligns to 1 byte: no padding.
// A tuple: its members, then the end offsets of its variable-sized
// members but the last member, in reverse order. An array of
// variable-sized elements: the elements, then the end of each, in order.
void
append_items (std::string &out, const std::vector<std::pair<std::string, std::string>> &items,
              std::vector<gsize> *ends)
{
  std::string pair;
  gsize start = out.size ();
  ends->clear ();
  for (const auto &[name, value] : items) {
    pair.clear ();
    append_text (pair, name);
    gsize name_end = pair.size ();
    append_text (pair, value);
    append_serialised_offset (pair, name_end, serialised_offset_size (pair.size (), 1));
    out += pair;
    ends->push_back (out.size () - start);
  }
  gsize size = serialised_offset_size (out.size () - start, ends->size ());
  for (gsize end : *ends)
    append_serialised_offset (out, end, size);
}

}  // namespace

void
EventRecords::add (std::string_view recording, std::string_view track, std::string_view time,
                   std::string_view topic,
                   const std::vector<std::pair<std::string, std::string>> &data, bool start_state)
{
  record_.clear ();
  gsize member_ends[5];
  gsize i = 0;
  for (std::string_view text : { recording, track, time, topic }) {
    append_text (record_, text);
    member_ends[i++] = record_.size ();
  }
  append_items (record_, data, &ends_);
  member_ends[i] = record_.size ();
  record_.push_back (start_state ? 1 : 0);
  gsize size = serialised_offset_size (record_.size (), G_N_ELEMENTS (member_ends));
  for (gsize k = G_N_ELEMENTS (member_ends); k > 0; k--)
    append_serialised_offset (record_, member_ends[k - 1], size);
  data_ += record_;
  record_ends_.push_back (data_.size ());
}

GVariant *
EventRecords::end ()
{
  gsize size = serialised_offset_size (data_.size (), record_ends_.size ());
  for (gsize end : record_ends_)
    append_serialised_offset (data_, end, size);
  GBytes *bytes = g_bytes_new (data_.data (), data_.size ());
  // Trusted: every text is checked UTF-8 without NUL, and the framing is
  // the serialiser's own.
  GVariant *value = g_variant_new_from_bytes (G_VARIANT_TYPE ("a(ssssa(ss)b)"), bytes, TRUE);
  g_bytes_unref (bytes);
  return value;
}

}  // namespace indexer
