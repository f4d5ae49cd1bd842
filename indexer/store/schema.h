/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The index's tables and the forward path from every older layout to the
// current one. Version 0 is an empty file.
#pragma once

#include <glib.h>

#include "store/database.h"

namespace indexer {

constexpr int SCHEMA_VERSION = 6;

// The version the database holds; -1 with @error when it cannot be read.
int schema_version (Database &db, GError **error);
// Brings @db from @from up to SCHEMA_VERSION in one transaction.
bool schema_migrate (Database &db, int from, GError **error);
// The SQL of one step (from @version - 1 to @version); for tests that
// build an older database the way an older service left it.
const char *schema_step_sql (int version);

}  // namespace indexer
