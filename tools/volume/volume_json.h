/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The inspector's JSON output: members written the same way by every
// command, and the document printed on stdout.
#pragma once

#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "metafile_records.h"
#include "volume_findings.h"

// "NAME": the text, or null when @value is nullptr.
void json_add_string (JsonBuilder *j, const gchar *name, const std::string *value);
// "NAME": ISO 8601 text and "NAME_us": microseconds since the epoch (UTC),
// both null when the time is absent or could not be read.
void json_add_time (JsonBuilder *j, const gchar *name, const indexer::MetafileTime &time);
// "problems": [{"path": ..., "problem": ...}, ...]: every problem `verify`
// reports; those the walk met keep their "kind" and "error" as well.
void json_add_problems (JsonBuilder *j, const std::vector<Finding> &findings,
                        const ScanResult &result);
// The builder's document, pretty-printed, on stdout.
void json_print (JsonBuilder *j);
