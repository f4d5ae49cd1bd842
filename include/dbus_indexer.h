/* The indexer database service's methods and their reply converters. */
#pragma once

#include <glib.h>

#include "gdbus_msg.h"
#include "recindex_export.h"
#include "recording_entry.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

#define INDEXER_DBUS_NAME "com.velk.Indexer"
#define INDEXER_DBUS_PATH "/com/velk/Indexer/Db"
#define INDEXER_DBUS_INTERFACE "com.velk.Indexer.Db"

/* Request functions. Returns: (transfer full): the reply; free with
 * gdbus_msg_resp_free(). A request that cannot be sent returns a reply
 * holding an error that says why. */
RECINDEX_API GdbusMsgResp *dbus_get_recording_blocks_information_by_range (const char *recording_id,
                                                                          const char *storage_id,
                                                                          const char *from,
                                                                          const char *to);
RECINDEX_API GdbusMsgResp *dbus_get_recording_group_blocks_information_after_time (const char *group_id,
                                                                                  const char *storage_id,
                                                                                  const char *from);
RECINDEX_API GdbusMsgResp *dbus_get_recording_group_information (const char *group_id,
                                                                const char *storage_id);
RECINDEX_API GdbusMsgResp *dbus_recording_group_convert_relative_to_utc (const char *group_id,
                                                                        const char *storage_id,
                                                                        GTimeVal relative_from,
                                                                        GTimeVal relative_to);
RECINDEX_API GdbusMsgResp *dbus_recording_group_convert_utc_to_relative (const char *group_id,
                                                                        const char *storage_id,
                                                                        GTimeVal from,
                                                                        GTimeVal to);

/* Converters; none frees the reply. */
/* Returns: (transfer full) (nullable). */
RECINDEX_API RecordingEntry *dbus_to_recording_entry (GdbusMsgResp *reply);
/* The caller holds @entry's lock. */
RECINDEX_API void dbus_to_recording_block_list (RecordingEntry *entry, GdbusMsgResp *reply);
RECINDEX_API void dbus_to_recording_group_block_list (RecordingEntry *entry,
                                                      GdbusMsgResp *reply);
RECINDEX_API gboolean dbus_to_utc_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to);
RECINDEX_API gboolean dbus_to_relative_time (GdbusMsgResp *reply, GTimeVal *from, GTimeVal *to);
RECINDEX_API gboolean dbus_to_int64 (GdbusMsgResp *reply, gint64 *out);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
