/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Direct calls of the indexer service's methods, for the tests' waits and
// checks (the library's own calls are what the tests exercise; these only
// look at what the service holds).
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

// A call of @method of @interface on the service's object, on the system
// bus, waiting at most @timeout_ms: the reply tuple, or nullptr with @error.
GVariant *indexer_object_call (const char *interface, const char *method, GVariant *args,
                               int timeout_ms, GError **error);

// A call of the database interface (com.velk.Indexer.Db): the reply
// tuple, or nullptr with @error.
GVariant *service_call (const char *method, GVariant *args, GError **error);

// The recording record of GetRecordingInformation as texts; empty when
// the call failed.
std::vector<std::string> service_recording (const char *recording_id, const char *storage_id);

// Waits until the service has the recording with a stop time; false after
// @timeout_ms.
bool service_wait_recording_stopped (const char *recording_id, const char *storage_id,
                                     guint timeout_ms);

// Waits until the service lists the block of the recording as complete
// (its stop committed); false after @timeout_ms. An event and a method call
// reach the service on different threads: a call made after the event was
// sent may be answered before the service took the event in.
bool service_wait_block_complete (const char *recording_id, const char *storage_id,
                                  const char *block_id, guint timeout_ms);

// How many blocks the service lists for the recording over all time; -1
// when the call failed.
int service_block_count (const char *recording_id, const char *storage_id);
