// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/recording_cursor.h"

namespace indexer {

namespace {

// Hands out the matching recordings of the volumes one at a time. Each next() resumes from the
// members the last call left: the volume, the page, the place in it and the id the next page
// starts after. When a volume runs out these are reset together, so the next volume is read from
// its first id.
constexpr guint PAGE = 64;

}  // namespace

RecordingCursor::RecordingCursor (std::vector<std::unique_ptr<IndexRows>> volumes,
                                  SearchScope scope, gint64 now_us)
    : volumes_ (std::move (volumes)), scope_ (std::move (scope)), now_us_ (now_us)
{
}

std::vector<std::string>
RecordingCursor::volume_ids () const
{
  std::vector<std::string> ids;
  for (const auto &v : volumes_)
    ids.push_back (v->volume_id ());
  return ids;
}

bool
RecordingCursor::next (RecordingInformation *out, bool *end, GError **error)
{
  *end = false;
  while (volume_ < volumes_.size ()) {
    IndexRows &rows = *volumes_[volume_];
    if (page_next_ == page_.size ()) {
      if (page_was_last_) {
        volume_++;
        after_.clear ();
        page_.clear ();
        page_next_ = 0;
        page_was_last_ = false;
        continue;
      }
      if (!rows.recordings_after (after_, PAGE, &page_, error))
        return false;
      page_next_ = 0;
      // A short page is the last: 130 recordings come as 64, 64 and 2, while 128 need a third,
      // empty page.
      page_was_last_ = page_.size () < PAGE;
      if (!page_.empty ())
        after_ = page_.back ().id;
      continue;
    }
    const Recording &r = page_[page_next_++];
    if (!scope_.admits_row (r))
      continue;
    if (!recording_information (rows, r, now_us_, out, error))
      return false;
    if (scope_.admits (*out))
      return true;
  }
  *end = true;
  return true;
}

}  // namespace indexer
