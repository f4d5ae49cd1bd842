/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Block identifiers that a recording does not have yet. The random number
// of an identifier only avoids the last ten issued by this process: a
// recording with many blocks in one second, several recordings at once or
// a restarted producer can draw a number its recording already used in
// that second, and the later block's files would replace the earlier one's.
// C++ linkage: nothing here is exported.
#pragma once

#include <glib.h>

// Whether the recording already has a block @block_id (asked by the drawer).
using BlockIdTaken = bool (*) (const gchar *block_id, gpointer user_data);

// At most this many draws for one block: with 65534 numbers per second a
// recording would need tens of thousands of blocks in one second to come
// near it.
constexpr guint BLOCK_ID_DRAWS = 1000;

// A block identifier as utils_create_block_id() makes it, drawn again while
// @taken says the recording has it; NULL when BLOCK_ID_DRAWS draws were all
// taken. @taken runs outside the identifier lock.
gchar *utils_create_untaken_block_id (const GTimeVal *time, BlockIdTaken taken, gpointer user_data);
