/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Test and tool controls of the event library stand-in. Not part of the
 * platform interface: recindex itself never calls these. */
#pragma once

#include <glib.h>

#include "eventlib.h"

G_BEGIN_DECLS

/* Events travel in batches, as the signal "Events" (ay: the events packed
 * in send order, see event_wire.h) of interface org.recindex.EventBus1 at
 * /org/recindex/EventBus1 on the system bus. */

/* Stateful events. A declaration is stateful when one of its keys carries
 * the tag "state-instance" (event_declaration_add_key_tag()): that key's
 * value names the state's instance ("DiskID": one state per volume; a key
 * with a fixed value: one state per declaration). More than one tagged
 * key refuses the declaration. Then:
 *   - The stand-in keeps the last event of each instance while its
 *     producer lives (event_producer_free() forgets them), at most 1024
 *     instances per process; past that an event is sent, not kept.
 *   - A new subscription receives first the current state of every
 *     instance that its expression matches, from every live process, then
 *     live events, in order, each exactly once: a state sent while the
 *     subscription is being made arrives once, as a state or live.
 *   - States of a process that has gone (or freed its producer) are never
 *     replayed; its subscribers are told nothing new, and the next
 *     producer's states replace them.
 *   - An event without the tagged key is sent as a plain event.
 *   - A process answers state requests one at a time from a thread of its
 *     own, at most 256 waiting; past that a request is dropped (its asker
 *     goes on without those states after the D-Bus time-out), so a flood
 *     of requests cannot grow its memory.
 * Plain events are unchanged: a subscription gets those sent after it.
 * The states arrive on the delivery thread after event_consumer_subscribe()
 * returns; event_stand_in_flush() also waits for them. Recorders see live
 * events only. event_state.h has the wire side. */

/* Returns when every event this process has sent so far has been delivered
 * to this process's matching subscriptions and their callbacks have
 * returned, and every subscription made before the call has received its
 * states. Gives up with a warning only when nothing has moved for 20 s.
 * Must not be called from the delivery thread. */
void event_stand_in_flush (void);

/* The send queue of this process's bus. Sizes are the events' packed
 * texts, as the bound counts them. */
typedef struct {
  guint64 bound_bytes;  /* a send waits while this much is queued */
  guint64 queued_bytes; /* accepted, not yet written to the bus */
  guint64 queued_events;
  guint64 peak_bytes;    /* the most queued at once since the bus opened */
  guint waiting_senders; /* sends waiting for room now */
  guint64 sent_events;   /* written to the bus since it opened */
  guint64 sent_messages;
} EventQueueStats;

/* Returns: FALSE (and @stats untouched) when no bus with a connection is
 * open in this process. */
gboolean event_stand_in_get_queue_stats (EventQueueStats *stats);

/* While @hold is TRUE the sender thread writes nothing, as if the bus did
 * not read: sends fill the queue up to its bound and then wait. The last
 * close still sends everything. */
void event_stand_in_hold_sending (gboolean hold);

/* Makes event_producer_prepare_event() return NULL while @fail is TRUE. */
void event_stand_in_set_prepare_fails (gboolean fail);

/* Every declaration made by producers named @producer_name, in declaration
 * order, as text: one line per key, in the order the keys were added:
 *   "<key> value=<fixed value or empty> type=<n> tags=<t1,t2> key_nice=<..> value_nice=<..> ns=<..>\n"
 * and a line "--\n" after each declaration. Free with g_free(). */
gchar *event_stand_in_describe_declarations (const gchar *producer_name);

/* The calls made on the stand-in, oldest first, e.g.
 * "producer_new LIB_INDEXER", "consumer_new Recording Indexer listener",
 * "declare 2 state=DiskID" (a stateful declaration),
 * "subscribe 3 Category=Storage,EventName=StorageStatus", "unsubscribe 3",
 * "consumer_free Recording Indexer listener", "producer_free LIB_INDEXER".
 * Free with g_strfreev(). */
gchar **event_stand_in_call_log (void);
void event_stand_in_clear_call_log (void);

/* A recorder keeps a copy of every event that matches its key=value pairs
 * (from this or any other process), in arrival order. */
typedef struct _EventRecorder EventRecorder;

/* @first_key, value, key, value, ..., NULL. No pair matches every event. */
EventRecorder *event_recorder_new (const gchar *first_key, ...) G_GNUC_NULL_TERMINATED;
void event_recorder_free (EventRecorder *recorder);
/* Waits until at least @count events were recorded, at most @timeout_ms. */
gboolean event_recorder_wait (EventRecorder *recorder, guint count, guint timeout_ms);
guint event_recorder_count (EventRecorder *recorder);
/* Returns: (transfer none) (nullable): valid until the recorder is cleared or freed. */
const gchar *event_recorder_get_value (EventRecorder *recorder, guint index, const gchar *key);
/* Returns: (transfer full): the keys of event @index in the order they were set
 * (fixed values first). Free with g_strfreev(). */
gchar **event_recorder_get_keys (EventRecorder *recorder, guint index);
/* Returns: (transfer none) (nullable). */
const gchar *event_recorder_get_user_data (EventRecorder *recorder, guint index);
void event_recorder_clear (EventRecorder *recorder);

G_END_DECLS
