/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The wire format of the event library: many events packed into the one
// byte array of a single D-Bus signal.
//
// A batch is a version byte (1), then each event in send order:
//   u32 little-endian  number of key/value pairs
//   u8                 flags, bit 0: the event has user data
//   texts, each ending in NUL: producer, user data (empty when none),
//   key 1, value 1, ..., key n, value n
// Texts are UTF-8 and hold no NUL, so the NUL after each is unambiguous.
#pragma once

#include <glib.h>

#include <span>
#include <string>
#include <vector>

#include "eventlib_private.h"

namespace eventlib {

constexpr guint8 WIRE_VERSION = 1;

// One event as it lies in a received batch; every text points into the
// batch, which must outlive the view.
struct EventView {
  const gchar *producer = nullptr;
  const gchar *user_data = nullptr;     // nullptr: the event has none
  std::span<const gchar *const> pairs;  // key, value, key, value, ...

  // Returns: the value of @key, or nullptr.
  const gchar *value (const gchar *key) const;
};

// What the event takes in a batch, so a queue can count its room before
// it packs.
gsize packed_size (const _Event &event);
// Appends @event to @batch, which starts with the version byte.
void pack_event (std::string &batch, const _Event &event);

// The views of a parsed batch, valid while the batch and this object live.
struct ParsedBatch {
  std::vector<const gchar *> texts;
  std::vector<EventView> events;
};

// Returns: false (and why, in @error) when @data is not a well-formed
// batch; @parsed then holds nothing to deliver.
bool parse_batch (const guint8 *data, gsize size, ParsedBatch &parsed, std::string &error);

// A new event holding copies of the view's texts.
_Event event_from_view (const EventView &view);

}  // namespace eventlib
