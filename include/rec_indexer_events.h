/* The event producer and the six recording events. */
#pragma once

#include <glib.h>
#include <eventlib.h>

#include "recindex_export.h"

G_BEGIN_DECLS

typedef enum {
  REC_INDEXER_EVENT_CREATE_RECORDING = 0,
  REC_INDEXER_EVENT_ADD_RECORDING_STREAM = 1,
  REC_INDEXER_EVENT_STARTED_RECORDING = 2,
  REC_INDEXER_EVENT_FINISHED_RECORDING = 3,
  REC_INDEXER_EVENT_NEW_RECORDING_BLOCK = 4,
  REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK = 5,
} RecIndexerEvent;

/* NULL-terminated: the 18 key names of the recording events, from
 * "Category" to "Source". */
RECINDEX_API extern const gchar *event_properties[];

/* Creates the producer and consumer "LIB_INDEXER" and declares the six
 * events. Returns: TRUE. */
RECINDEX_API gboolean rec_indexer_start_event_server (void);
/* Returns: TRUE. */
RECINDEX_API gboolean rec_indexer_stop_event_server (void);
/* Returns: (transfer full) (nullable): a new event of @index (0 to 5; any
 * other index is fatal); NULL when the event library prepares none. */
RECINDEX_API Event *rec_indexer_get_event (gint index);
/* Sends and frees @event. Returns: TRUE. */
RECINDEX_API gboolean rec_indexer_send_event (gint index, Event *event);

G_END_DECLS
