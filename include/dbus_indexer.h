/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The indexer database service's methods and their reply converters. */
#pragma once

#include <glib.h>

#include "gdbus_msg.h"
#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/**
 * INDEXER_DBUS_NAME:
 *
 * The bus name of the indexer database service on the system bus.
 */
#define INDEXER_DBUS_NAME "com.velk.Indexer"

/**
 * INDEXER_DBUS_PATH:
 *
 * The object path of the indexer database service.
 */
#define INDEXER_DBUS_PATH "/com/velk/Indexer/Db"

/**
 * INDEXER_DBUS_INTERFACE:
 *
 * The D-Bus interface of the indexer database service.
 */
#define INDEXER_DBUS_INTERFACE "com.velk.Indexer.Db"

/* Request functions: each is one synchronous D-Bus call on the caller's
 * thread. A request that cannot be sent (a text it needs is missing)
 * returns a reply holding an error that says why, and sends nothing. */

/**
 * dbus_get_recording_blocks_information_by_range:
 * @recording_id: (nullable): the recording
 * @storage_id: (nullable): its volume
 * @from: (nullable): the start of the range, ISO 8601 text in UTC
 * @to: (nullable): the end of the range, ISO 8601 text in UTC
 *
 * Asks for the recording's blocks in the range (records of 7 texts).
 *
 * Returns: (transfer full): the reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *dbus_get_recording_blocks_information_by_range (const char *recording_id,
                                                                           const char *storage_id,
                                                                           const char *from,
                                                                           const char *to);

/**
 * dbus_get_recording_group_blocks_information_after_time:
 * @group_id: (nullable): the recording group
 * @storage_id: (nullable): its volume
 * @from: (nullable): the time after which blocks are wanted, ISO 8601 text
 *
 * Asks for the next 20 blocks of the group's members (records of 9 texts).
 *
 * Returns: (transfer full): the reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *
dbus_get_recording_group_blocks_information_after_time (const char *group_id,
                                                        const char *storage_id, const char *from);

/**
 * dbus_get_recording_group_information:
 * @group_id: (nullable): the recording group
 * @storage_id: (nullable): its volume; %NULL is sent as ""
 *
 * Asks for the group's recording record.
 *
 * Returns: (transfer full): the reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *dbus_get_recording_group_information (const char *group_id,
                                                                 const char *storage_id);

/**
 * dbus_recording_group_convert_relative_to_utc:
 * @group_id: (nullable): the recording group
 * @storage_id: (nullable): its volume; %NULL is sent as ""
 * @relative_from: the start on the group's relative time line
 * @relative_to: the end on the relative time line
 *
 * Asks the service to convert a relative range to UTC (2 texts back).
 *
 * Returns: (transfer full): the reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *dbus_recording_group_convert_relative_to_utc (const char *group_id,
                                                                         const char *storage_id,
                                                                         GTimeVal relative_from,
                                                                         GTimeVal relative_to);

/**
 * dbus_recording_group_convert_utc_to_relative:
 * @group_id: (nullable): the recording group
 * @storage_id: (nullable): its volume; %NULL is sent as ""
 * @from: the start in UTC; the invalid time is sent as ""
 * @to: the end in UTC; the invalid time is sent as ""
 *
 * Asks the service to convert a UTC range to the group's relative time
 * line (seconds and microseconds of both ends back).
 *
 * Returns: (transfer full): the reply, never %NULL; free it with
 *   gdbus_msg_resp_free()
 */
RECINDEX_API GdbusMsgResp *dbus_recording_group_convert_utc_to_relative (const char *group_id,
                                                                         const char *storage_id,
                                                                         GTimeVal from,
                                                                         GTimeVal to);

/* Converters; none frees the reply. Reply values of the wrong type read as
 * absent. */

/**
 * dbus_to_recording_entry:
 * @reply: (nullable): a recording record reply; %NULL logs a critical
 *
 * Builds an entry from the indexer's recording record: ids, directory (an
 * unsafe recording path from the service is ignored and the directory
 * derived), trigger texts and times. No metafile is written, no event
 * sent.
 *
 * Returns: (transfer full) (nullable): the new entry; %NULL when the start
 *   time does not parse (logged as a warning) or the record names no volume
 */
RECINDEX_API RecordingEntry *dbus_to_recording_entry (GdbusMsgResp *reply);

/**
 * dbus_to_recording_block_list:
 * @entry: (nullable): the entry, whose lock the caller holds
 * @reply: (nullable): a reply of records of 7 texts
 *
 * Enters the reply's blocks into @entry; blocks with an unsafe block id or
 * directory name are skipped with a warning. A %NULL argument logs a
 * critical.
 */
RECINDEX_API void dbus_to_recording_block_list (RecordingEntry *entry, GdbusMsgResp *reply);

/**
 * dbus_to_recording_group_block_list:
 * @entry: (nullable): the group entry, whose lock the caller holds
 * @reply: (nullable): a reply of records of 9 texts
 *
 * Enters the reply's blocks into the group entry, each knowing its member
 * recording. A %NULL argument logs a critical.
 */
RECINDEX_API void dbus_to_recording_group_block_list (RecordingEntry *entry, GdbusMsgResp *reply);

/**
 * dbus_to_utc_time:
 * @reply: (nullable): a reply of 2 ISO 8601 texts
 * @from: (out caller-allocates): the start; the invalid time when its text
 *   does not parse
 * @to: (out caller-allocates): the end; likewise
 *
 * Reads the two ends of a relative-to-UTC conversion reply.
 *
 * Returns: %TRUE when the reply has exactly 2 parameters
 */
RECINDEX_API gboolean dbus_to_utc_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to);

/**
 * dbus_to_relative_time:
 * @reply: (nullable): a reply of "x", "i", "x", "i" (seconds and
 *   microseconds of both ends)
 * @from: (out caller-allocates): the start on the relative time line
 * @to: (out caller-allocates): the end on the relative time line
 *
 * Reads the two ends of a UTC-to-relative conversion reply; the seconds are
 * narrowed to the #GTimeVal field.
 *
 * Returns: %TRUE when the reply has exactly that shape
 */
RECINDEX_API gboolean dbus_to_relative_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to);

/**
 * dbus_to_int64:
 * @reply: a reply
 * @out: (out): the first parameter; untouched on failure
 *
 * Reads a size reply.
 *
 * Returns: %TRUE when the first parameter is an "x"
 */
RECINDEX_API gboolean dbus_to_int64 (GdbusMsgResp *reply, gint64 *out);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
