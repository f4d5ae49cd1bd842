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

typedef struct _GdbusMsg GdbusMsg;
typedef struct _GdbusMsgResp GdbusMsgResp;

/* Returns: (transfer full): the message for these names with one more use;
 * give it up with gdbus_msg_destroy(). */
RECINDEX_API GdbusMsg *gdbus_msg_new (const char *bus_name, const char *object_path,
                                      const char *interface_name, const char *method,
                                      const char *signature);
RECINDEX_API void gdbus_msg_destroy (GdbusMsg *msg);
/* Calls the method synchronously with arguments for the message's
 * signature, as g_variant_new() reads them.
 * Returns: (transfer full): a new reply, never NULL; free with
 * gdbus_msg_resp_free(). */
RECINDEX_API GdbusMsgResp *gdbus_msg_send (GdbusMsg *msg, ...);
RECINDEX_API gboolean gdbus_msg_send_failed (GdbusMsgResp *resp);
/* Returns: (transfer none) (nullable): the error text, owned by @resp. */
RECINDEX_API const gchar *gdbus_msg_error (GdbusMsgResp *resp);
/* Returns: (transfer full) (nullable): the reply's error, now the caller's. */
RECINDEX_API GError *gdbus_msg_error_release (GdbusMsgResp *resp);
RECINDEX_API guint gdbus_msg_get_nbr_parameters (GdbusMsgResp *resp);
/* Returns: (transfer none) (nullable): the string at @index, owned by
 * @resp; NULL when absent or not a string. */
RECINDEX_API const gchar *gdbus_msg_get_string (GdbusMsgResp *resp, guint index);
RECINDEX_API gboolean gdbus_msg_get_int64 (GdbusMsgResp *resp, guint index, gint64 *out);
RECINDEX_API gboolean gdbus_msg_get_int32 (GdbusMsgResp *resp, guint index, gint32 *out);
RECINDEX_API void gdbus_msg_resp_free (GdbusMsgResp *resp);

RECINDEX_API void gdbus_holder_initialize (void);
RECINDEX_API void gdbus_holder_deinitialize (void);
/* Returns: (transfer none): the message, held by the holder until
 * gdbus_holder_deinitialize(). */
RECINDEX_API GdbusMsg *gdbus_holder_get (const char *bus_name, const char *object_path,
                                         const char *interface_name, const char *method,
                                         const char *signature);

G_END_DECLS
