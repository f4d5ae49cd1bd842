// SPDX-License-Identifier: LGPL-2.1-or-later
// The block metafile: the block, its recording, its times and its status.
#include "metafile_parser.h"

#include <cstring>
#include <string_view>

#include "metafile_fields.h"
#include "metafile_time.h"
#include "util/path_safety.h"

namespace indexer {

namespace {

// These values index the slots that match_children fills, so they must keep the order of
// BLOCK_CHILDREN.
enum BlockChild { RECORDING, START, STOP, STATUS };

const std::vector<ChildRule> BLOCK_CHILDREN = {
  { "RecordingToken", true },
  { "StartTime", false },
  { "StopTime", false },
  { "Status", true },
};

// The library writes "Complete" exactly when it writes a stop time.
bool
read_status (const MarkupNode &node, const MetafileTime &stop, BlockStatus *status,
             ParseFailure *failure)
{
  if (!check_leaf (node, failure))
    return false;
  if (node.text == "Complete")
    *status = BlockStatus::COMPLETE;
  else if (node.text == "Recording")
    *status = BlockStatus::RECORDING;
  else
    return fail (failure, node,
                 "<Status> " + quoted (node.text) + " is neither Complete nor Recording");
  if ((*status == BlockStatus::COMPLETE) != stop.present)
    return fail (failure, node,
                 stop.present ? "<Status> Recording with a <StopTime>"
                              : "<Status> Complete without a <StopTime>");
  return true;
}

// The order of the chain matters. match_children fills the slots before any is used and guarantees
// that the two required ones are not null; START and STOP may be null, which read_time accepts.
// The status comes last because it is judged against the stop time already read.
bool
read_block (const MarkupNode &root, BlockMetafile *out, ParseFailure *failure)
{
  if (root.name != "RecordingBlock")
    return fail (failure, root, "<" + root.name + "> is not a block metafile");
  std::vector<const MarkupNode *> c;
  return check_attributes (root, "RecordingBlockToken", &out->block_id, failure)
         && check_identifier (root, "RecordingBlockToken", out->block_id, failure)
         && check_container (root, failure) && match_children (root, BLOCK_CHILDREN, &c, failure)
         && read_identifier (*c[RECORDING], &out->recording_id, failure)
         && read_time (c[START], &out->start, failure) && read_time (c[STOP], &out->stop, failure)
         && read_status (*c[STATUS], out->stop, &out->status, failure);
}

// The written form, read front to back: the library's literal pieces in
// their order and, between them, values of plain characters (printable
// ASCII that needs no escaping, no blank), so no entity, no other
// whitespace and no markup can hide in a value.
class WrittenForm {
public:
  WrittenForm (const gchar *text, gsize length) : rest_ (text, length) {}

  bool literal (std::string_view piece)
  {
    if (rest_.substr (0, piece.size ()) != piece)
      return false;
    rest_.remove_prefix (piece.size ());
    return true;
  }
  // The plain characters up to the next piece, which must follow them.
  bool value (std::string_view end, std::string *out)
  {
    gsize n = 0;
    while (n < rest_.size () && plain (rest_[n]))
      n++;
    if (n == 0)
      return false;
    out->assign (rest_.data (), n);
    rest_.remove_prefix (n);
    return literal (end);
  }
  // An element holding a time, if it comes next.
  bool time (std::string_view open, std::string_view close, MetafileTime *out)
  {
    if (!literal (open))
      return true;
    std::string text;
    if (!value (close, &text))
      return false;
    out->present = true;
    out->us = metafile_time_parse (text.c_str ());
    return out->us.has_value ();
  }
  bool at_end () const { return rest_.empty (); }

private:
  static bool plain (char c) { return c > ' ' && c < 0x7f && std::strchr ("<>&\"'", c) == nullptr; }
  std::string_view rest_;
};

}  // namespace

bool
block_metafile_parse_written_form (const gchar *text, gsize length, BlockMetafile *out)
{
  WrittenForm form (text, length);
  BlockMetafile m;
  std::string status;
  if (!form.literal ("<RecordingBlock RecordingBlockToken=\"")
      || !form.value ("\" ><RecordingToken>", &m.block_id)
      || !form.value ("</RecordingToken>", &m.recording_id)
      || !form.time ("<StartTime>", "</StartTime>", &m.start)
      || !form.time ("<StopTime>", "</StopTime>", &m.stop) || !form.literal ("<Status>")
      || !form.value ("</Status></RecordingBlock>", &status) || !form.at_end ())
    return false;
  if (!path_is_single_component (m.block_id.c_str ())
      || !path_is_single_component (m.recording_id.c_str ()))
    return false;
  if (status == "Complete" && m.stop.present)
    m.status = BlockStatus::COMPLETE;
  else if (status == "Recording" && !m.stop.present)
    m.status = BlockStatus::RECORDING;
  else
    return false;
  *out = std::move (m);
  return true;
}

bool
block_metafile_parse (const gchar *text, gsize length, BlockMetafile *out, ParseFailure *failure)
{
  // What the library writes needs no markup parser: the usual file is
  // read in one pass over its bytes, anything else by the full reader.
  return block_metafile_parse_written_form (text, length, out)
         || block_metafile_parse_markup (text, length, out, failure);
}

bool
block_metafile_parse_markup (const gchar *text, gsize length, BlockMetafile *out,
                             ParseFailure *failure)
{
  MarkupNode root;
  BlockMetafile parsed;
  if (!markup_tree_parse (text, length, &root, failure) || !read_block (root, &parsed, failure))
    return false;
  *out = std::move (parsed);
  return true;
}

}  // namespace indexer
