/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The running totals the schema's triggers keep (volume_totals: rows and
// the bytes of the complete blocks), checked against the tables
// themselves when a volume's index opens.
#pragma once

#include <glib.h>

#include <string>

#include "store/database.h"

namespace indexer {

// Counts and sums the tables and compares with the totals; totals that
// differ are logged (WARNING, naming the volume and both figures) and
// set to what the tables hold. False with @error when SQLite fails.
bool volume_totals_verify (Database &db, const std::string &volume_id, GError **error);

}  // namespace indexer
