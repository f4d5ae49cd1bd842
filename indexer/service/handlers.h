/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the service's handlers share: the volumes they answer from, the
// choice of a volume for a request, and one handler per method (each in
// the file named for its method), connected by service.cpp.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "indexer-db-generated.h"
#include "service/service.h"

namespace indexer {

struct ServiceContext {
  VolumeDirectory &volumes;
  // Beside root, the members of this group may call the methods that
  // delete (caller_access.h).
  std::string access_group;
};

// The store of @storage_id, which the method requires: nullptr after
// answering InvalidArgs (empty) or NotFound (not open), naming @argument.
std::shared_ptr<Store> required_volume (ServiceContext &context, GDBusMethodInvocation *call,
                                        const char *argument, const char *storage_id);

// Runs @query on the store of @storage_id or, when it is "", on every
// open volume until one answers. Returns the store that answered, or
// nullptr with @error set: the first failure that was not NOT_FOUND, else
// NOT_FOUND (which names @what when no volume holds it).
using StoreQuery = std::function<bool (Store &store, GError **error)>;
std::shared_ptr<Store> query_volumes (ServiceContext &context, const char *storage_id,
                                      const char *what, const StoreQuery &query, GError **error);

// @error, a failed query for @id, as the reply; but a NOT_FOUND for an
// id whose events an open volume received and could not commit answers
// Failed, saying the index is behind, so "not yet" is not "not there".
gboolean reply_query_error (ServiceContext &context, GDBusMethodInvocation *call, const char *id,
                            const GError *error);

gboolean handle_get_recording_information (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                           const gchar *recording_id, const gchar *storage_id,
                                           gpointer user_data);
gboolean handle_get_recording_group_information (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                                 const gchar *group_id, const gchar *storage_id,
                                                 gpointer user_data);
gboolean handle_remove_recording (IndexerDb *skeleton, GDBusMethodInvocation *call,
                                  const gchar *recording_id, gpointer user_data);
gboolean handle_get_recording_blocks_information_by_range (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *recording_id,
    const gchar *storage_id, const gchar *from, const gchar *to, gpointer user_data);
gboolean handle_get_recording_group_blocks_information_after_time (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *group_id,
    const gchar *storage_id, const gchar *from, guint count, gpointer user_data);
gboolean handle_get_recording_group_utc_from_relative_time (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *group_id,
    const gchar *storage_id, gint64 from_seconds, gint from_microseconds, gint64 to_seconds,
    gint to_microseconds, gpointer user_data);
gboolean handle_get_recording_group_relative_time_from_utc (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *group_id,
    const gchar *storage_id, const gchar *from, const gchar *to, gpointer user_data);
gboolean handle_get_recording_estimated_size_by_range (
    IndexerDb *skeleton, GDBusMethodInvocation *call, const gchar *storage_id,
    const gchar *recording_id, const gchar *start, const gchar *stop, gpointer user_data);

}  // namespace indexer
