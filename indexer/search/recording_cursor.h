/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The matches of a recording search, made as they are asked for: each
// volume's recordings in id order, a page at a time, with their
// information read and the scope applied.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "search/index_rows.h"
#include "search/recording_information.h"
#include "search/search_scope.h"

namespace indexer {

class RecordingCursor {
public:
  RecordingCursor (std::vector<std::unique_ptr<IndexRows>> volumes, SearchScope scope,
                   gint64 now_us);

  // The next match; *end when there is none. false with @error when the
  // index cannot be read.
  bool next (RecordingInformation *out, bool *end, GError **error);

  std::vector<std::string> volume_ids () const;

private:
  std::vector<std::unique_ptr<IndexRows>> volumes_;
  SearchScope scope_;
  gint64 now_us_;
  size_t volume_ = 0;
  std::vector<Recording> page_;
  size_t page_next_ = 0;
  bool page_was_last_ = false;
  std::string after_;
};

}  // namespace indexer
