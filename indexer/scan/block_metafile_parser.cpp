// SPDX-License-Identifier: LGPL-2.1-or-later
// The block metafile: the block, its recording, its times and its status.
#include "metafile_parser.h"

#include "metafile_fields.h"

namespace indexer {

namespace {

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
    *status = BlockStatus::complete;
  else if (node.text == "Recording")
    *status = BlockStatus::recording;
  else
    return fail (failure, node,
                 "<Status> " + quoted (node.text) + " is neither Complete nor Recording");
  if ((*status == BlockStatus::complete) != stop.present)
    return fail (failure, node,
                 stop.present ? "<Status> Recording with a <StopTime>"
                              : "<Status> Complete without a <StopTime>");
  return true;
}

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

}  // namespace

bool
block_metafile_parse (const gchar *text, gsize length, BlockMetafile *out, ParseFailure *failure)
{
  MarkupNode root;
  BlockMetafile parsed;
  if (!markup_tree_parse (text, length, &root, failure) || !read_block (root, &parsed, failure))
    return false;
  *out = std::move (parsed);
  return true;
}

}  // namespace indexer
