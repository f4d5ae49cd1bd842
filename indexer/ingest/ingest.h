/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The ingest: storage status events open and close volumes, the six
// recording events become rows, and the ready set is announced.
//
// Everything queued by the intake is applied on the ingest thread (which
// owns every database write), in arrival order for each volume, in one
// transaction per volume and batch (at most batch_size events), committed
// before the ready set is announced and before the service answers a
// method (flush_pending waits until what was queued before it and
// concerns its volume is committed). Events for a volume that is not open
// wait for it, up to a bound; the ones beyond it are dropped with a
// WARNING naming them.
//
// A long pass on one volume (reconcile, retention) stops between its
// slices, and the events of the other volumes that came meanwhile are
// committed there (serve_beside); the busy volume's own events, and
// everything behind a storage status event, wait for the pass to end.
// So an answer about one volume never waits for another volume's pass.
//
// Threads: start(), stop(), find(), all() and flush_pending() on the
// main thread; everything else on the ingest thread. Lock order:
// docs/lock-order.md.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ingest/commit_progress.h"
#include "ingest/drop_report.h"
#include "ingest/event_intake.h"
#include "ingest/ingest_queue.h"
#include "ingest/ingest_thread.h"
#include "ingest/status_announcer.h"
#include "ingest/volume_set.h"
#include "ingest/when_quiet.h"
#include "retention/retention.h"
#include "service/service.h"

namespace indexer {

struct IngestSettings {
  DatabasePlacement placement;
  gint64 longest_block_us = G_GINT64_CONSTANT (3600) * G_USEC_PER_SEC;
  guint batch_delay_ms = 50;
  guint batch_size = 8000;
  guint queue_capacity = 20000;
  guint max_pending_events = 10000;
  RetentionConfig retention;
  std::set<std::string> rebuild_volumes;  // made again from their files at their first opening
  // Benches and tests watch long passes with it: called on the ingest
  // thread at every slice boundary of a pass on @volume_id, before the
  // other volumes are served there.
  std::function<void (const std::string &volume_id)> on_slice;
  // Told every set of ready volumes the status event announces, on the
  // ingest thread, right after the announcement.
  std::function<void (const std::set<std::string> &ready)> on_ready_changed;
};

class Ingest : public indexer::VolumeDirectory {
public:
  explicit Ingest (const IngestSettings &settings);
  ~Ingest () override;
  Ingest (const Ingest &) = delete;
  Ingest &operator= (const Ingest &) = delete;

  // Subscribes to the events and announces the (empty) ready set: call
  // once the service answers.
  void start ();
  // "Paused", then everything received so far is committed, the
  // subscriptions end and every database is closed.
  void stop ();

  std::shared_ptr<indexer::Store> find (const std::string &volume_id) override;
  std::vector<std::shared_ptr<indexer::Store>> all () override;
  void flush_pending (const std::string &storage_id) override;
  // Retention's settings reloaded: the timer takes the new interval and
  // every open volume is checked with the new settings at once.
  void reload_retention (const RetentionConfig &config);
  bool remove_recording (indexer::Store &store, const std::string &recording_id,
                         GError **error) override;

private:
  class Batches;
  struct Taken {
    guint64 number;  // in queue order, from 1
    IngestItem item;
  };
  // Taken items, oldest first, in one vector read from its front: a
  // std::deque would allocate a node for every item (each is larger than
  // a node holds). Its room is given back whenever it runs empty.
  class Backlog {
  public:
    bool empty () const { return head_ == items_.size (); }
    Taken &front () { return items_[head_]; }
    void pop_front ();
    void push_back (Taken &&taken) { items_.push_back (std::move (taken)); }
    void reserve_more (gsize count) { items_.reserve (items_.size () + count); }
    std::vector<Taken>::iterator begin () { return items_.begin () + head_; }
    std::vector<Taken>::iterator end () { return items_.end (); }
    std::vector<Taken>::const_iterator begin () const { return items_.begin () + head_; }
    std::vector<Taken>::const_iterator end () const { return items_.end (); }
    void swap (Backlog &other);

  private:
    std::vector<Taken> items_;
    gsize head_ = 0;
  };

  void drain ();
  void take_queued ();
  void apply_item (IngestItem &&item, Batches &batches);
  // Between the slices of a long pass on @busy_id.
  void between_slices (const std::string &busy_id);
  void serve_beside (const std::string &busy_id);
  // What is left in backlog_, by volume, for CommitProgress.
  CommitProgress::HeldBack held_back ();
  void apply_status (const StorageStatus &status, Batches &batches);
  void apply_recording_event (RecordingEvent &&event, Batches &batches);
  std::string resolve_volume (const RecordingEvent &event, Batches &batches);
  void remember_volume (const std::string &recording_id, const std::string &storage_id);
  // False when the event was dropped (and reported) for want of room.
  bool keep_pending (RecordingEvent &&event, const std::string &storage_id);
  bool pending_full (gsize more_bytes) const;
  void replay_pending (const std::string &storage_id, Batches &batches);
  void reconcile (const std::string &storage_id);
  void check_retention (const std::string &storage_id);
  void start_retention_timer ();
  void stop_retention_timer ();
  static gboolean on_retention_timer (gpointer self);
  void truncate_logs ();
  void settle_abandoned_on (const std::string &storage_id);

  void stop_on_ingest_thread ();
  void announce_ready ();

  IngestSettings settings_;
  IngestThread thread_;  // stopped in stop(), before what it runs goes
  IngestQueue queue_;
  CommitProgress progress_;
  // Taken from the queue and not applied yet, oldest first (a drain works
  // through it; a pass on a busy volume leaves that volume's items here).
  Backlog backlog_;
  guint64 taken_ = 0;
  gint64 last_served_us_ = 0;
  bool backlog_drain_posted_ = false;
  std::string opening_;  // the volume whose opening passes run now
  WhenQuiet heap_trim_;
  // Every write (events, reconcile, retention) counts: the logs are cut
  // once the ingest has been quiet for a moment.
  WhenQuiet log_truncation_;
  DropReport drops_;  // on the ingest thread
  std::unique_ptr<EventIntake> intake_;
  StatusAnnouncer announcer_;
  // Written only on the ingest thread, under the lock; read there freely
  // and under the lock elsewhere.
  GMutex volumes_lock_;
  VolumeSet volumes_;
  bool ready_changed_ = false;
  bool stopped_ = false;

  // Which volume a recording is on, for the events that do not say
  // ("FinishedRecording", "AddRecordingStream", "FinishedRecordingBlock").
  std::unordered_map<std::string, std::string> recording_volumes_;
  std::deque<std::string> recording_volume_order_;

  // Every recording an event named since the service started, with the
  // monotonic time of its latest event: reconcile leaves the running
  // blocks of a recording seen since the start to its producer, and a
  // recording silent for longer than the longest block may have none.
  std::unordered_map<std::string, gint64> last_event_us_;

  Retention retention_;
  // Volumes with a block finished in the current drain: checked after it.
  std::set<std::string> finished_block_volumes_;
  GSource *retention_timer_ = nullptr;

  // Waiting for their volume; "" holds the events whose volume is not
  // known yet.
  std::map<std::string, std::deque<RecordingEvent>> pending_;
  gsize pending_count_ = 0;
  gsize pending_bytes_ = 0;  // what they hold (event_bytes)
};

}  // namespace indexer
