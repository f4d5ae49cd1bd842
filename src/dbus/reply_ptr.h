/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Owner of an indexer reply, freed on every return path.
// Header only, C++ linkage: nothing here is exported.
#pragma once

#include "gdbus_msg.h"

#include <memory>

struct GdbusReplyDeleter {
  void operator() (GdbusMsgResp *r) const { gdbus_msg_resp_free (r); }
};
using ReplyPtr = std::unique_ptr<GdbusMsgResp, GdbusReplyDeleter>;
