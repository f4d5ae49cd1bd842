/* SPDX-License-Identifier: LGPL-2.1-or-later */
// FAILED for a statement that did not run to its end.
#pragma once

#include <glib.h>

#include "store/statement.h"
#include "store/store_error.h"

namespace indexer {

inline bool
set_query_failed (GError **error, const Statement &s, const char *what)
{
  g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_FAILED, "index %s failed - %s", what,
               s.error_message ());
  return false;
}

}  // namespace indexer
