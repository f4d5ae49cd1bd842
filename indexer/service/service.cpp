// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported object: the generated skeleton with one handler per
// method, all answering from the volumes' stores.
#include "service/service.h"

#include "service/handlers.h"
#include "util/glib_ptr.h"

namespace indexer {

// Connects the generated skeleton to the handlers and puts it on the bus. A method call makes the
// skeleton emit a signal, whose handler gets the shared context as user data and replies from the
// volumes. service_new connects the handlers before it exports, and the destructor undoes this in
// reverse.
struct Service::Impl {
  // Handlers hold its address, so it must stay in place: Impl is on the heap and only its pointer
  // moves into Service.
  ServiceContext context;
  GObjectPtr<IndexerDb> skeleton;
};

namespace {

struct Handler {
  const char *signal;
  GCallback callback;
};

// The names must match the generated signals letter for letter, "utcfrom" included. G_CALLBACK
// drops the parameter types, so the compiler does not notice a handler whose signature differs.
const Handler HANDLERS[] = {
  { "handle-get-recording-information", G_CALLBACK (handle_get_recording_information) },
  { "handle-get-recording-group-information", G_CALLBACK (handle_get_recording_group_information) },
  { "handle-remove-recording", G_CALLBACK (handle_remove_recording) },
  { "handle-get-recording-blocks-information-by-range",
    G_CALLBACK (handle_get_recording_blocks_information_by_range) },
  { "handle-get-recording-group-blocks-information-after-time",
    G_CALLBACK (handle_get_recording_group_blocks_information_after_time) },
  { "handle-get-recording-group-utcfrom-relative-time",
    G_CALLBACK (handle_get_recording_group_utc_from_relative_time) },
  { "handle-get-recording-group-relative-time-from-utc",
    G_CALLBACK (handle_get_recording_group_relative_time_from_utc) },
  { "handle-get-recording-estimated-size-by-range",
    G_CALLBACK (handle_get_recording_estimated_size_by_range) },
};

}  // namespace

std::unique_ptr<Service>
service_new (GDBusConnection *connection, VolumeDirectory &volumes, const std::string &access_group,
             GError **error)
{
  auto impl = std::make_unique<Service::Impl> (
      Service::Impl{ ServiceContext{ volumes, access_group },
                     GObjectPtr<IndexerDb> (indexer_db_skeleton_new ()) });
  for (const Handler &h : HANDLERS)
    g_signal_connect (impl->skeleton.get (), h.signal, h.callback, &impl->context);
  // Exported last, so no call can arrive before its handler is connected. On failure no Service
  // exists yet, so its destructor does not unexport an object that was never exported.
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (impl->skeleton.get ()),
                                         connection, SERVICE_OBJECT_PATH, error))
    return nullptr;
  // The constructor is private, which rules out make_unique; this function is a friend.
  return std::unique_ptr<Service> (new Service (std::move (impl)));
}

std::unique_ptr<Service>
service_new (GDBusConnection *connection, VolumeDirectory &volumes, GError **error)
{
  return service_new (connection, volumes, RECINDEX_ACCESS_GROUP, error);
}

Service::Service (std::unique_ptr<Impl> impl) : impl_ (std::move (impl)) {}

Service::~Service ()
{
  GDBusInterfaceSkeleton *skeleton = G_DBUS_INTERFACE_SKELETON (impl_->skeleton.get ());
  g_dbus_interface_skeleton_unexport (skeleton);
  // The skeleton may live on if something else holds a reference, so the handlers are cut off
  // before the context they point to is destroyed.
  g_signal_handlers_disconnect_by_data (skeleton, &impl_->context);
}

}  // namespace indexer
