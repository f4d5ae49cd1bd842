/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Event library interface of the device platform.
 *
 * This is the interface recindex uses to reach the device's event bus; in
 * this tree it is implemented by a small stand-in (platform/eventlib) that
 * carries events as D-Bus signals on the system bus. A device build links
 * the device's own event library instead.
 *
 * Ownership: event_producer_declare(), event_consumer_subscribe() and
 * event_producer_send_event_async() copy what they keep; the caller frees
 * the declaration, the expression and the event right after the call.
 * Callbacks own the event they are given and end with event_free().
 *
 * Bad input: a NULL handle or text fails a GLib precondition (critical);
 * an unknown id, an undeclared key or an expression without pairs logs a
 * warning. Either way the call returns FALSE, NULL or -1. Freeing NULL
 * does nothing.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _EventProducer EventProducer;
typedef struct _EventConsumer EventConsumer;
typedef struct _EventDeclaration EventDeclaration;
typedef struct _SubscribeExpression SubscribeExpression;
typedef struct _Event Event;

/* Runs on the event library's delivery thread; owns @event. */
typedef void (*EventCallback) (Event *event, gpointer user_data);

EventProducer *event_producer_new (const gchar *name);
void event_producer_free (EventProducer *producer);

EventDeclaration *event_declaration_new (gint version);
void event_declaration_free (EventDeclaration *declaration);
gboolean event_declaration_add_key_value (EventDeclaration *d, const gchar *key, const gchar *value,
                                          gint type);
gboolean event_declaration_add_key (EventDeclaration *d, const gchar *key, gint type);
gboolean event_declaration_set_nice_names (EventDeclaration *d, const gchar *key,
                                           const gchar *key_nice_name,
                                           const gchar *value_nice_name);
gboolean event_declaration_add_key_tag (EventDeclaration *d, const gchar *key, const gchar *tag);
gboolean event_declaration_set_name_space (EventDeclaration *d, const gchar *key,
                                           const gchar *name_space);

/* Returns: the declaration id, or -1. */
gint event_producer_declare (EventProducer *producer, EventDeclaration *d);
/* Returns: (transfer full) (nullable): a new event carrying the
 * declaration's fixed values; free with event_free(). */
Event *event_producer_prepare_event (EventProducer *producer, gint declaration_id);
/* Copies @value. */
gboolean event_set_value (Event *event, const gchar *key, const gchar *value);
/* Copies @user_data. */
gboolean event_set_user_data (Event *event, const gchar *user_data);
/* Copies @event; delivery happens later, never inside this call. The
 * stand-in waits here while its send queue is at its bound (1 MiB of
 * events not yet written to the bus) until there is room again; a send
 * from the delivery thread never waits. */
gboolean event_producer_send_event_async (EventProducer *producer, Event *event);
void event_free (Event *event);

EventConsumer *event_consumer_new (const gchar *name);
/* Waits until no callback of @consumer is running, unless called from the
 * delivery thread itself. */
void event_consumer_free (EventConsumer *consumer);
SubscribeExpression *subscribe_expression_new (void);
void subscribe_expression_free (SubscribeExpression *e);
gboolean subscribe_expression_add_key_value (SubscribeExpression *e, const gchar *key,
                                             const gchar *value);
gboolean subscribe_expression_set_name_space (SubscribeExpression *e, const gchar *key,
                                              const gchar *name_space);
/* Returns: the subscription id, or -1. */
gint event_consumer_subscribe (EventConsumer *consumer, SubscribeExpression *e,
                               EventCallback callback, gpointer user_data);
/* Waits until no callback of the subscription is running, unless called
 * from the delivery thread itself. */
gboolean event_consumer_unsubscribe (EventConsumer *consumer, gint subscription_id, GError **error);
/* Returns: (transfer none) (nullable): owned by @event. */
const gchar *event_get_value (Event *event, const gchar *key);
/* Returns: (transfer full) (nullable): free with g_free(). */
gchar *event_get_user_data (Event *event);

G_END_DECLS
