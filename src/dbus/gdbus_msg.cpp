// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared, use-counted D-Bus messages over GIO proxies, and their flattened
// replies.
//
// Locks: the message lock guards the message table and the bus connection;
// the holder lock guards the holder table. The holder lock is never taken
// while the message lock is held; destroying the holder table takes the
// message lock inside the holder lock. Both are taken last in the library's
// lock order and held briefly. Sending takes no lock: proxies may be called
// from several threads at once.
#include "gdbus_msg.h"

#include <gio/gio.h>

#include "dbus/gdbus_msg_private.h"
#include "dbus/reply_parameters.h"
#include "dbus/request_trace.h"
#include "util/debug_trace.h"
#include "util/glib_ptr.h"
#include "util/glib_strfunc.h"

// Callers asking for the same bus name, object path, interface and method share one message, found
// by key in a table; each gdbus_msg_new adds a use that one gdbus_msg_destroy gives back. The
// first message opens the bus connection and the last one destroyed closes the layer's hold on it.
// gdbus_msg_send blocks for the answer and wraps reply or error in a response, whose leaves the
// typed getters read by index until gdbus_msg_resp_free. The holder keeps one use of each message
// requested through it, so proxies survive between requests.
struct _GdbusMsg {
  gchar *key;
  gchar *method;
  gchar *signature;
  // Changed and read under message_lock; the message is freed when it reaches 0.
  guint use_count;
  GDBusProxy *proxy;
};

struct _GdbusMsgResp {
  GdbusMsg *msg;  // not owned
  GVariant *reply;
  GErrorPtr error;
  ReplyParameters parameters;  // the leaves of @reply, read by position
};

namespace {

GMutex message_lock;
GHashTable *
    message_table GUARDED_BY (message_lock);  // key -> GdbusMsg *, exists while a message does
GDBusConnection *connection GUARDED_BY (message_lock);
guint connections_made GUARDED_BY (message_lock);

GMutex holder_lock;
GHashTable *holder_table GUARDED_BY (holder_lock);  // GdbusMsg * -> the same, one use each
guint holder_init_count GUARDED_BY (holder_lock);

// GIO refuses malformed names with a precondition, without an error.
const char *
reason (const GError *error)
{
  return error != nullptr ? error->message : "invalid arguments";
}

GDBusConnection *
connect_system_bus_locked () REQUIRES (message_lock)
{
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr)
    g_error ("Failed to connect to DBus: %s", reason (error));
  connections_made++;
  return bus;
}

GDBusProxy *
create_proxy_locked (const char *bus_name, const char *object_path, const char *interface_name)
    REQUIRES (message_lock)
{
  GError *error = nullptr;
  GDBusProxy *proxy = g_dbus_proxy_new_sync (
      connection,
      static_cast<GDBusProxyFlags> (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                                    | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION),
      nullptr, bus_name, object_path, interface_name, nullptr, &error);
  if (proxy == nullptr)
    g_error ("Failed to create proxy %s-%s-%s: %s", bus_name, object_path, interface_name,
             reason (error));
  return proxy;
}

void
message_free (GdbusMsg *msg)
{
  g_free (msg->key);
  g_free (msg->method);
  g_free (msg->signature);
  g_object_unref (msg->proxy);
  g_free (msg);
}

void
release_table_and_connection_locked () REQUIRES (message_lock)
{
  g_hash_table_unref (message_table);
  message_table = nullptr;
  g_object_unref (connection);
  connection = nullptr;
}

// Takes over @reply and @error.
GdbusMsgResp *
resp_new (GdbusMsg *msg, GVariant *reply, GError *error)
{
  return new _GdbusMsgResp{ msg, reply, GErrorPtr (error), ReplyParameters (reply) };
}

void
holder_destroy_value (gpointer msg)
{
  gdbus_msg_destroy (static_cast<GdbusMsg *> (msg));
}

}  // namespace

GdbusMsg *
gdbus_msg_new (const char *bus_name, const char *object_path, const char *interface_name,
               const char *method, const char *signature)
{
  g_return_val_if_fail (bus_name != NULL, NULL);
  g_return_val_if_fail (object_path != NULL, NULL);
  g_return_val_if_fail (interface_name != NULL, NULL);
  g_return_val_if_fail (method != NULL, NULL);
  g_return_val_if_fail (signature != NULL, NULL);

  MutexLock lock (&message_lock);
  GCharPtr key (g_strdup_printf ("%s:%s:%s:%s", bus_name, object_path, interface_name, method));
  if (message_table == nullptr) {
    connection = connect_system_bus_locked ();
    message_table = g_hash_table_new (g_str_hash, g_str_equal);
  }
  auto *found = static_cast<GdbusMsg *> (g_hash_table_lookup (message_table, key.get ()));
  if (found != nullptr) {
    found->use_count++;
    return found;
  }
  GdbusMsg *msg = g_new0 (GdbusMsg, 1);
  msg->key = key.release ();
  msg->method = g_strdup (method);
  msg->signature = g_strdup (signature);
  msg->use_count = 1;
  msg->proxy = create_proxy_locked (bus_name, object_path, interface_name);
  g_hash_table_insert (message_table, msg->key, msg);
  return msg;
}

void
gdbus_msg_destroy (GdbusMsg *msg)
{
  if (msg == nullptr)
    return;
  MutexLock lock (&message_lock);
  if (--msg->use_count > 0)
    return;
  g_hash_table_remove (message_table, msg->key);
  message_free (msg);
  if (g_hash_table_size (message_table) == 0)
    release_table_and_connection_locked ();
}

GdbusMsgResp *
gdbus_msg_send (GdbusMsg *msg, ...)
{
  g_return_val_if_fail (
      msg != NULL,
      gdbus_msg_resp_new_error (
          nullptr, g_error_new_literal (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "No message")));

  va_list ap;
  va_start (ap, msg);
  GVariant *args = g_variant_ref_sink (g_variant_new_va (msg->signature, nullptr, &ap));
  va_end (ap);

  GError *error = nullptr;
  const gint64 started_us = debug_trace_enabled () ? g_get_monotonic_time () : 0;
  GVariant *reply = g_dbus_proxy_call_sync (msg->proxy, msg->method, args, G_DBUS_CALL_FLAGS_NONE,
                                            -1, nullptr, &error);
  GdbusMsgResp *resp = resp_new (msg, reply, error);
  if (debug_trace_enabled ())
    gdbus_trace_request (msg->method, args, reply, error, resp->parameters.size (), started_us);
  g_variant_unref (args);
  return resp;
}

gboolean
gdbus_msg_send_failed (GdbusMsgResp *resp)
{
  g_return_val_if_fail (resp != NULL, TRUE);
  return resp->error != nullptr;
}

const gchar *
gdbus_msg_error (GdbusMsgResp *resp)
{
  g_return_val_if_fail (resp != NULL, NULL);
  return resp->error != nullptr ? resp->error->message : nullptr;
}

GError *
gdbus_msg_error_release (GdbusMsgResp *resp)
{
  g_return_val_if_fail (resp != NULL, NULL);
  return resp->error.release ();
}

guint
gdbus_msg_get_nbr_parameters (GdbusMsgResp *resp)
{
  g_return_val_if_fail (resp != NULL, 0);
  return resp->parameters.size ();
}

const gchar *
gdbus_msg_get_string (GdbusMsgResp *resp, guint index)
{
  return resp != nullptr ? resp->parameters.string (index) : nullptr;
}

gboolean
gdbus_msg_get_int64 (GdbusMsgResp *resp, guint index, gint64 *out)
{
  g_return_val_if_fail (out != NULL, FALSE);
  return resp != nullptr && resp->parameters.int64 (index, out);
}

gboolean
gdbus_msg_get_int32 (GdbusMsgResp *resp, guint index, gint32 *out)
{
  g_return_val_if_fail (out != NULL, FALSE);
  return resp != nullptr && resp->parameters.int32 (index, out);
}

void
gdbus_msg_resp_free (GdbusMsgResp *resp)
{
  if (resp == nullptr)
    return;
  // The table's text leaves go with it, before the value they belong to.
  GVariant *reply = resp->reply;
  delete resp;
  if (reply != nullptr)
    g_variant_unref (reply);
}

void
gdbus_holder_initialize (void)
{
  MutexLock lock (&holder_lock);
  if (holder_table == nullptr)
    holder_table =
        g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, holder_destroy_value);
  holder_init_count++;
}

void
gdbus_holder_deinitialize (void)
{
  MutexLock lock (&holder_lock);
  // Zero is tested before the decrement, so a surplus call cannot wrap the count. After two
  // initializations the first call goes from 2 to 1 and keeps the table.
  if (holder_init_count == 0 || --holder_init_count > 0)
    return;
  g_clear_pointer (&holder_table, g_hash_table_destroy);
}

GdbusMsg *
gdbus_holder_get (const char *bus_name, const char *object_path, const char *interface_name,
                  const char *method, const char *signature)
{
  GdbusMsg *msg = gdbus_msg_new (bus_name, object_path, interface_name, method, signature);
  if (msg == nullptr)
    return nullptr;
  MutexLock lock (&holder_lock);
  // A request before gdbus_holder_initialize() still gets a held message
  // rather than one whose only use nobody owns.
  if (holder_table == nullptr)
    holder_table =
        g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, holder_destroy_value);
  g_hash_table_replace (holder_table, msg, msg);
  return msg;
}

GdbusMsgResp *
gdbus_msg_resp_new_error (GdbusMsg *msg, GError *error)
{
  return resp_new (msg, nullptr, error);
}

GdbusMsgResp *
gdbus_msg_resp_new_from_value (GdbusMsg *msg, GVariant *value)
{
  return resp_new (msg, value != nullptr ? g_variant_take_ref (value) : nullptr, nullptr);
}

guint
gdbus_msg_use_count (GdbusMsg *msg)
{
  MutexLock lock (&message_lock);
  return msg->use_count;
}

const gchar *
gdbus_msg_signature (GdbusMsg *msg)
{
  return msg->signature;
}

GDBusConnection *
gdbus_msg_peek_connection (void)
{
  MutexLock lock (&message_lock);
  return connection;
}

guint
gdbus_msg_connection_count (void)
{
  MutexLock lock (&message_lock);
  return connections_made;
}
