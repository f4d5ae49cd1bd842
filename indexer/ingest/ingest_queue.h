/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Hands events from the event library's delivery thread to the thread
// that owns the databases (the one running @context), in arrival order.
//
// The queue wakes its consumer once per batch: a batch delay after the
// first event of an empty queue, or at once when a batch is full, so a
// burst of thousands of blocks costs a few transactions and a lone event
// waits at most the delay. It is bounded: a producer faster than the
// databases waits in push() (it is the event library's delivery thread,
// so the bus buffers meanwhile) instead of growing the process without
// limit.
//
// Lock order: docs/lock-order.md (the queue's lock is taken alone).
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ingest/recording_event.h"
#include "ingest/storage_status.h"
#include "util/thread_safety.h"

namespace indexer {

using IngestItem = std::variant<StorageStatus, RecordingEvent>;

class IngestQueue {
public:
  // @drain runs on @context whenever there is something to take.
  IngestQueue (GMainContext *context, guint delay_ms, gsize batch_size, gsize capacity,
               std::function<void ()> drain);
  ~IngestQueue ();
  IngestQueue (const IngestQueue &) = delete;
  IngestQueue &operator= (const IngestQueue &) = delete;

  // Any thread. Waits while the queue holds @capacity items, unless closed;
  // after close() the item is dropped.
  void push (IngestItem &&item);
  // Everything queued so far, oldest first; called on @context's thread.
  std::vector<IngestItem> take ();
  // How many items were ever queued (dropped ones not counted): the
  // n-th item taken is the n-th queued, so a caller can wait for the
  // consumer to have dealt with everything queued before it asked.
  guint64 queued () const;
  // How many items had been queued when the newest that may concern
  // @volume_id was: an event naming it, a storage status, or an event
  // without a volume (its volume is known only when it is applied). An
  // answer about @volume_id need not wait for the items queued after
  // that. "" (any volume): queued().
  guint64 queued_for (const std::string &volume_id) const;
  // Releases waiting pushers and refuses later items.
  void close ();

private:
  void schedule_locked (guint delay_ms) REQUIRES (lock_);
  void note_volume_locked (const IngestItem &item) REQUIRES (lock_);
  static gboolean on_wake (gpointer self);

  GMainContext *context_;
  guint delay_ms_;
  gsize batch_size_;
  gsize capacity_;
  std::function<void ()> drain_;
  mutable GMutex lock_;
  GCond space_;
  guint64 queued_ GUARDED_BY (lock_) = 0;
  std::vector<IngestItem> items_ GUARDED_BY (lock_);
  // The position of the newest item naming each volume, and of the
  // newest that may concern every volume. The ids come from producers:
  // past VOLUME_MARKS of them the marks start again, every item queued
  // so far counting for every volume.
  static constexpr gsize VOLUME_MARKS = 64;
  std::unordered_map<std::string, guint64> last_for_volume_ GUARDED_BY (lock_);
  guint64 last_for_every_volume_ GUARDED_BY (lock_) = 0;
  GSource *timer_ GUARDED_BY (lock_) = nullptr;  // the pending wake-up after the delay
  GSource *now_ GUARDED_BY (lock_) = nullptr;    // the pending wake-up of a full batch
  bool closed_ GUARDED_BY (lock_) = false;
};

}  // namespace indexer
