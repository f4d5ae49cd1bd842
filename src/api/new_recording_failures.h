/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Why rec_indexer_new_recording gave NULL, said once per volume and cause
// at WARNING: a producer retrying on a full card every second would
// otherwise fill the log with the same line, or, at INFO, say nothing at
// the default verbosity.
//
// An episode of a volume is one cause seen on it. The first failure of an
// episode logs the WARNING, repeats of the same cause are traces
// (g_debug). The episode ends when a recording is made on the volume, when
// the volume manager announces it available or writable again, or when a
// failure of another cause starts a new one.
//
// Lock: the failure table's own mutex, taken last and briefly; the volume
// manager's handlers take it on the event library's thread.
#pragma once

#include <glib.h>

#include "volume_manager.h"

enum class NewRecordingFailure {
  NOT_USABLE,
  NOT_WRITABLE,
  START_TIME,
  METAFILE,
};

// Logs "Could not create <recording> on storage '@storage_id': @reason",
// at WARNING when it opens an episode, else as a trace. @recording_id may
// be NULL (an id derived from the start time).
void new_recording_failure_report (const gchar *recording_id, const gchar *storage_id,
                                   NewRecordingFailure cause, const gchar *reason);

// A recording was made on @storage_id: its episode, if any, is over.
void new_recording_failures_volume_ok (const gchar *storage_id);

// Between rec_indexer_init and rec_indexer_cleanup: the table exists and
// follows @vm's "availability_changed" and "writable_changed" signals.
void new_recording_failures_watch (VolumeManager *vm);
void new_recording_failures_unwatch (VolumeManager *vm);
