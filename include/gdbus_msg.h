/* Shared, use-counted D-Bus messages and their flattened replies.
 *
 * A message names one method of one interface on one object of one bus
 * name on the system bus; each distinct method has one proxy in the
 * process. A reply holds either the call's error or the leaves of the
 * reply value, depth first, read by position.
 */
#pragma once

#include <glib.h>

#include "recindex_export.h"

G_BEGIN_DECLS

/**
 * GdbusMsg: (foreign)
 *
 * One method of one interface on one object of one bus name on the system
 * bus, shared by the whole process and counted by its uses; the first
 * message of the process connects to the system bus. Opaque; it has no
 * type of its own for bindings.
 */
typedef struct _GdbusMsg GdbusMsg;

/**
 * GdbusMsgResp: (foreign)
 *
 * The reply of one call: either the call's error, or the leaves of the
 * reply value, depth first, read by position with gdbus_msg_get_string()
 * and its siblings. Opaque; owned by the caller, freed with
 * gdbus_msg_resp_free().
 */
typedef struct _GdbusMsgResp GdbusMsgResp;

/**
 * gdbus_msg_new:
 * @bus_name: (nullable): the bus name; %NULL logs a critical and gives %NULL
 * @object_path: (nullable): the object path; likewise
 * @interface_name: (nullable): the interface; likewise
 * @method: (nullable): the method; likewise
 * @signature: (nullable): the arguments' GVariant signature; likewise
 *
 * The shared message for these names, with one more use. A bus or proxy
 * that cannot be reached is fatal (logged at GLib's ERROR level).
 *
 * Returns: (transfer full): the message; give its use up with
 *   gdbus_msg_destroy()
 */
RECINDEX_API GdbusMsg *gdbus_msg_new (const char *bus_name, const char *object_path,
                                      const char *interface_name, const char *method,
                                      const char *signature);

/**
 * gdbus_msg_destroy:
 * @msg: (nullable) (transfer full): a message; %NULL is ignored
 *
 * Gives up one use of the message; the last use closes its proxy (and the
 * last message the bus connection). Takes the message lock.
 */
RECINDEX_API void gdbus_msg_destroy (GdbusMsg *msg);

/**
 * gdbus_msg_send:
 * @msg: (nullable): the message; %NULL gives a reply holding an error
 * @...: the arguments of the message's signature, as g_variant_new() reads
 *   them (strings as const char *, "x" as gint64, "i" and "u" as 32-bit)
 *
 * Calls the method synchronously on the caller's thread, waiting for the
 * reply with D-Bus's default time-out.
 *
 * Returns: (transfer full): a new reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *gdbus_msg_send (GdbusMsg *msg, ...);

/**
 * gdbus_msg_send_failed:
 * @resp: (nullable): a reply; %NULL logs a critical and gives %TRUE
 *
 * Whether the call failed.
 *
 * Returns: %TRUE when the reply holds an error
 */
RECINDEX_API gboolean gdbus_msg_send_failed (GdbusMsgResp *resp);

/**
 * gdbus_msg_error:
 * @resp: (nullable): a reply; %NULL logs a critical and gives %NULL
 *
 * The text of the call's error.
 *
 * Returns: (transfer none) (nullable): the error text, owned by @resp, or
 *   %NULL when the call succeeded
 */
RECINDEX_API const gchar *gdbus_msg_error (GdbusMsgResp *resp);

/**
 * gdbus_msg_error_release:
 * @resp: (nullable): a reply; %NULL logs a critical and gives %NULL
 *
 * Hands the reply's error over to the caller; the reply holds none after.
 *
 * Returns: (transfer full) (nullable): the error, for g_error_free(), or
 *   %NULL
 */
RECINDEX_API GError *gdbus_msg_error_release (GdbusMsgResp *resp);

/**
 * gdbus_msg_get_nbr_parameters:
 * @resp: (nullable): a reply; %NULL logs a critical and gives 0
 *
 * The number of parameters to read by position.
 *
 * Returns: the number of leaves of the reply value
 */
RECINDEX_API guint gdbus_msg_get_nbr_parameters (GdbusMsgResp *resp);

/**
 * gdbus_msg_get_string:
 * @resp: a reply
 * @index: the position of the leaf, from 0
 *
 * Reads a string parameter; a parameter of another type reads as absent.
 *
 * Returns: (transfer none) (nullable): the string at @index, owned by
 *   @resp; %NULL when there is none or it is not a string
 */
RECINDEX_API const gchar *gdbus_msg_get_string (GdbusMsgResp *resp, guint index);

/**
 * gdbus_msg_get_int64:
 * @resp: a reply
 * @index: the position of the leaf, from 0
 * @out: (out): the value; untouched on failure
 *
 * Reads a 64-bit integer parameter.
 *
 * Returns: %TRUE when the leaf exists and has the type "x"
 */
RECINDEX_API gboolean gdbus_msg_get_int64 (GdbusMsgResp *resp, guint index, gint64 *out);

/**
 * gdbus_msg_get_int32:
 * @resp: a reply
 * @index: the position of the leaf, from 0
 * @out: (out): the value; untouched on failure
 *
 * Reads a 32-bit integer parameter.
 *
 * Returns: %TRUE when the leaf exists and has the type "i"
 */
RECINDEX_API gboolean gdbus_msg_get_int32 (GdbusMsgResp *resp, guint index, gint32 *out);

/**
 * gdbus_msg_resp_free:
 * @resp: (nullable) (transfer full): a reply; %NULL is ignored
 *
 * Frees the reply and everything it holds.
 */
RECINDEX_API void gdbus_msg_resp_free (GdbusMsgResp *resp);

/**
 * gdbus_holder_initialize:
 *
 * Makes the holder of the process's shared messages ready (counted: every
 * call needs a gdbus_holder_deinitialize()). Takes the holder lock.
 */
RECINDEX_API void gdbus_holder_initialize (void);

/**
 * gdbus_holder_deinitialize:
 *
 * Undoes one gdbus_holder_initialize(); the last one gives up the
 * holder's use of every message it holds. Takes the holder lock.
 */
RECINDEX_API void gdbus_holder_deinitialize (void);

/**
 * gdbus_holder_get:
 * @bus_name: the bus name
 * @object_path: the object path
 * @interface_name: the interface
 * @method: the method
 * @signature: the arguments' GVariant signature, for example "(ssss)"
 *
 * The message for these names, kept by the holder. The caller owns no use
 * of it and must not destroy it.
 *
 * Returns: (transfer none): the message, held by the holder until
 *   gdbus_holder_deinitialize()
 */
RECINDEX_API GdbusMsg *gdbus_holder_get (const char *bus_name, const char *object_path,
                                         const char *interface_name, const char *method,
                                         const char *signature);

G_END_DECLS
