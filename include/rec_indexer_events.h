/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event producer and the six recording events. */
#pragma once

#include <eventlib.h>
#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS

/**
 * RecIndexerEvent:
 * @REC_INDEXER_EVENT_CREATE_RECORDING: CreateRecording: a recording was
 *   opened and described
 * @REC_INDEXER_EVENT_ADD_RECORDING_STREAM: AddRecordingStream: a video or
 *   audio track was described
 * @REC_INDEXER_EVENT_STARTED_RECORDING: StartedRecording
 * @REC_INDEXER_EVENT_FINISHED_RECORDING: FinishedRecording: the recording's
 *   stop time was set
 * @REC_INDEXER_EVENT_NEW_RECORDING_BLOCK: NewRecordingBlock: a block was
 *   started
 * @REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK: FinishedRecordingBlock: a
 *   block was completed, with its size
 *
 * The indexes of the six recording events the library declares and sends
 * on the event bus.
 */
typedef enum {
  REC_INDEXER_EVENT_CREATE_RECORDING = 0,
  REC_INDEXER_EVENT_ADD_RECORDING_STREAM = 1,
  REC_INDEXER_EVENT_STARTED_RECORDING = 2,
  REC_INDEXER_EVENT_FINISHED_RECORDING = 3,
  REC_INDEXER_EVENT_NEW_RECORDING_BLOCK = 4,
  REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK = 5,
} RecIndexerEvent;

/**
 * event_properties:
 *
 * The 18 key names of the recording events, from "Category" to "Source",
 * followed by %NULL.
 */
RECINDEX_API extern const gchar *event_properties[];

/**
 * rec_indexer_start_event_server:
 *
 * Creates the event consumer and producer "LIB_INDEXER" and declares the
 * six recording events. Called by rec_indexer_init().
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean rec_indexer_start_event_server (void);

/**
 * rec_indexer_stop_event_server:
 *
 * Frees the producer and the consumer; no event may be prepared or sent
 * afterwards. Called by rec_indexer_cleanup().
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean rec_indexer_stop_event_server (void);

/**
 * rec_indexer_get_event:
 * @index: a #RecIndexerEvent, 0 to 5; any other index is a programming
 *   error, logged at GLib's fatal ERROR level ("Unknown event %d")
 *
 * Prepares a new event of the declaration @index, with its fixed values.
 *
 * Returns: (transfer full) (nullable) (type gpointer): the event, an
 *   #Event of the event library, for rec_indexer_send_event(); %NULL when
 *   the event library prepares none
 */
RECINDEX_API Event *rec_indexer_get_event (gint index);

/**
 * rec_indexer_send_event:
 * @index: not used
 * @event: (transfer full) (type gpointer): the event; freed here, must not
 *   be used afterwards
 *
 * Sends the event asynchronously and frees it: the caller never waits for
 * its delivery.
 *
 * Returns: %TRUE
 */
RECINDEX_API gboolean rec_indexer_send_event (gint index, Event *event);

G_END_DECLS
