/* SPDX-License-Identifier: LGPL-2.1-or-later */
// One recording event as the ingest understands it: the six events of
// category "Recording", read from the bus, checked and turned into typed
// values. Nothing here touches a database or the event library, so the
// checks can be exercised with texts no bus would carry.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace indexer {

enum class RecordingEventKind {
  CREATE_RECORDING,
  ADD_RECORDING_STREAM,
  STARTED_RECORDING,
  FINISHED_RECORDING,
  NEW_RECORDING_BLOCK,
  FINISHED_RECORDING_BLOCK,
};

// Times are microseconds since the epoch, UTC. Texts the producer sends as
// a blank for "none" ("Source", "RecordingPath") are empty here.
struct RecordingEvent {
  RecordingEventKind kind = RecordingEventKind::CREATE_RECORDING;
  std::string recording_id;
  std::string storage_id;  // empty for the events that do not carry "DiskID"
  std::string group_id;
  std::string source;
  std::string trigger_name;
  std::string trigger_trigger;
  std::string trigger_type;
  std::string base_path;
  std::string stream_kind;
  std::string stream_encoding;
  std::string stream_properties;
  std::string block_id;
  std::string block_directory;
  gint64 start_us = -1;
  gint64 stop_us = -1;
  gint64 file_size = 0;
};

// The longest text a key may hold; a longer one is refused rather than
// stored, so one bad producer cannot bloat the database.
constexpr gsize RECORDING_EVENT_MAX_TEXT = 4096;

// Reads the value of a key, nullptr when the event does not have it.
using EventValueLookup = std::function<const gchar *(const gchar *key)>;

// The name of @kind as the events carry it in "EventName".
const gchar *recording_event_name (RecordingEventKind kind);

// Reads and checks the event named @event_name. Returns false when it is
// not one of the six or a key is missing or unusable; @problem then says
// which event and which key, in one line for a WARNING.
bool recording_event_parse (const gchar *event_name, const EventValueLookup &lookup,
                            RecordingEvent *event, std::string *problem);

}  // namespace indexer
