/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the indexer requests and the tests of the message layer need from
// inside it. C++ linkage: nothing here is exported.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include "gdbus_msg.h"

// A reply that holds @error (taken over) and no parameters, for a request
// that could not be sent. @msg may be NULL.
GdbusMsgResp *gdbus_msg_resp_new_error (GdbusMsg *msg, GError *error);

// A reply built from @value as if the indexer had answered with it: the
// leaves of @value, depth first. @value is taken over, floating or not.
// Lets converters be exercised without a bus.
GdbusMsgResp *gdbus_msg_resp_new_from_value (GdbusMsg *msg, GVariant *value);

// The number of uses a message has; read under the message lock.
guint gdbus_msg_use_count (GdbusMsg *msg);

// The signature the message was made with (owned by the message).
const gchar *gdbus_msg_signature (GdbusMsg *msg);

// The bus connection the messages share, or NULL while no message exists
// (transfer none; only good for comparing identities).
GDBusConnection *gdbus_msg_peek_connection (void);

// How many times the layer has connected to the bus in this process.
guint gdbus_msg_connection_count (void);
