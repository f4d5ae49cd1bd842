// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer database service's methods, as the library calls them.
//
// A request that lacks a text it must send is not sent at all: GVariant
// cannot carry a NULL string, and an empty one would ask the indexer a
// different question. The caller gets a reply that holds the reason.
#include "dbus_indexer.h"

#include <gio/gio.h>

#include "dbus/gdbus_msg_private.h"
#include "rec_indexer_time.h"
#include "util/glib_ptr.h"
#include "util/or_text.h"
#include "util/time_text.h"

namespace {

// Serves both as the D-Bus method name and in the error text of a request that is not sent.
constexpr const char *BLOCKS_BY_RANGE = "GetRecordingBlocksInformationByRange";
constexpr const char *GROUP_BLOCKS_AFTER_TIME = "GetRecordingGroupBlocksInformationAfterTime";
constexpr const char *GROUP_INFORMATION = "GetRecordingGroupInformation";
constexpr const char *GROUP_UTC_FROM_RELATIVE = "GetRecordingGroupUTCFromRelativeTime";
constexpr const char *GROUP_RELATIVE_FROM_UTC = "GetRecordingGroupRelativeTimeFromUTC";

// The number of blocks asked for per group request.
constexpr guint32 GROUP_BLOCK_COUNT = 20;

// The holder owns the use, so requests send the message without destroying it.
GdbusMsg *
indexer_message (const char *method, const char *signature)
{
  return gdbus_holder_get (INDEXER_DBUS_NAME, INDEXER_DBUS_PATH, INDEXER_DBUS_INTERFACE, method,
                           signature);
}

// Runs before any message is looked up, so a refused request makes no proxy or connection. The
// error reads, for example, "GetRecordingGroupInformation not sent: no group id".
GdbusMsgResp *
not_sent (const char *method, const char *missing)
{
  return gdbus_msg_resp_new_error (nullptr, g_error_new (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                                         "%s not sent: no %s", method, missing));
}

// Relative times travel field by field; every invalid one as -1, -1.
gint64
relative_seconds (const GTimeVal &time)
{
  // The whole time is tested, here and for the microseconds, so both fields turn to -1 together.
  // The cast matters because glong can be 32 bits wide while "x" reads 64.
  return rec_indexer_valid_time (time) ? static_cast<gint64> (time.tv_sec) : -1;
}

gint32
relative_microseconds (const GTimeVal &time)
{
  return rec_indexer_valid_time (time) ? static_cast<gint32> (time.tv_usec) : -1;
}

}  // namespace

GdbusMsgResp *
dbus_get_recording_blocks_information_by_range (const char *recording_id, const char *storage_id,
                                                const char *from, const char *to)
{
  if (recording_id == nullptr)
    return not_sent (BLOCKS_BY_RANGE, "recording id");
  if (storage_id == nullptr)
    return not_sent (BLOCKS_BY_RANGE, "storage id");
  if (from == nullptr || to == nullptr)
    return not_sent (BLOCKS_BY_RANGE, "time range");
  return gdbus_msg_send (indexer_message (BLOCKS_BY_RANGE, "(ssss)"), recording_id, storage_id,
                         from, to);
}

GdbusMsgResp *
dbus_get_recording_group_blocks_information_after_time (const char *group_id,
                                                        const char *storage_id, const char *from)
{
  if (group_id == nullptr)
    return not_sent (GROUP_BLOCKS_AFTER_TIME, "group id");
  if (storage_id == nullptr)
    return not_sent (GROUP_BLOCKS_AFTER_TIME, "storage id");
  if (from == nullptr)
    return not_sent (GROUP_BLOCKS_AFTER_TIME, "start time");
  return gdbus_msg_send (indexer_message (GROUP_BLOCKS_AFTER_TIME, "(sssu)"), group_id, storage_id,
                         from, GROUP_BLOCK_COUNT);
}

GdbusMsgResp *
dbus_get_recording_group_information (const char *group_id, const char *storage_id)
{
  if (group_id == nullptr)
    return not_sent (GROUP_INFORMATION, "group id");
  return gdbus_msg_send (indexer_message (GROUP_INFORMATION, "(ss)"), group_id,
                         or_text (storage_id, ""));
}

GdbusMsgResp *
dbus_recording_group_convert_relative_to_utc (const char *group_id, const char *storage_id,
                                              GTimeVal relative_from, GTimeVal relative_to)
{
  if (group_id == nullptr)
    return not_sent (GROUP_UTC_FROM_RELATIVE, "group id");
  return gdbus_msg_send (indexer_message (GROUP_UTC_FROM_RELATIVE, "(ssxixi)"), group_id,
                         or_text (storage_id, ""), relative_seconds (relative_from),
                         relative_microseconds (relative_from), relative_seconds (relative_to),
                         relative_microseconds (relative_to));
}

GdbusMsgResp *
dbus_recording_group_convert_utc_to_relative (const char *group_id, const char *storage_id,
                                              GTimeVal from, GTimeVal to)
{
  if (group_id == nullptr)
    return not_sent (GROUP_RELATIVE_FROM_UTC, "group id");
  // An end without a time (or one no text can express) is open: "".
  GCharPtr from_text = time_text (from);
  GCharPtr to_text = time_text (to);
  return gdbus_msg_send (indexer_message (GROUP_RELATIVE_FROM_UTC, "(ssss)"), group_id,
                         or_text (storage_id, ""), or_text (from_text.get (), ""),
                         or_text (to_text.get (), ""));
}
