/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A page of event results ("a(ssssa(ss)b)") written straight into
// GVariant's serialised form, as the service's block records are: built
// as a tree of GVariants, a page of a thousand events cost more than the
// walk over its blocks.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace indexer {

class EventRecords {
public:
  // Every text valid UTF-8 without NUL (reply_text() makes it so).
  void add (std::string_view recording, std::string_view track, std::string_view time,
            std::string_view topic, const std::vector<std::pair<std::string, std::string>> &data,
            bool start_state);
  // Returns: (transfer floating): the array; the builder is spent.
  GVariant *end ();

private:
  std::string data_;
  std::string record_;
  std::string items_;
  std::vector<gsize> record_ends_;
  std::vector<gsize> ends_;
};

}  // namespace indexer
