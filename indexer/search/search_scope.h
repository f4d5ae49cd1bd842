/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which recordings a search covers: included sources, included
// recordings (empty: all) and the recording information filter.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "search/information_filter.h"

namespace indexer {

struct SearchScope {
  std::set<std::string> sources;
  std::set<std::string> recordings;
  std::unique_ptr<InformationFilter> filter;

  // Decided by the recording row alone, before its information is read.
  bool admits_row (const Recording &r) const
  {
    return (sources.empty () || sources.count (r.source) != 0)
           && (recordings.empty () || recordings.count (r.id) != 0);
  }
  bool needs_information () const { return filter != nullptr && !filter->is_empty (); }
  bool admits (const RecordingInformation &info) const
  {
    return filter == nullptr || filter->matches (info);
  }
};

}  // namespace indexer
