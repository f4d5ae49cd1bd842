/* SPDX-License-Identifier: LGPL-2.1-or-later */
// How recindex-search prints the search interface's values: as text for
// people, or as JSON (json-glib) for scripts. A listing is printed a
// page at a time as the pages arrive, so a long one never waits for its
// end nor sits in memory.
#pragma once

#include <gio/gio.h>

class SearchOutput {
public:
  explicit SearchOutput (bool json) : json_ (json) {}

  // GetRecordingSummary's reply "(ssu)".
  void summary (GVariant *reply);
  // One RecordingInformation "(s(sssss)sssa(sssss)s)", alone (info).
  void information (GVariant *info);
  // A listing: begin(), then items, then end().
  void begin_listing (const char *name);
  void recording_item (GVariant *info);
  void event_item (GVariant *event);
  void end_listing (const char *state);

private:
  bool json_;
  bool first_item_ = true;
  guint items_ = 0;
};
