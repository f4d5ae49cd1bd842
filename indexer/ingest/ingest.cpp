// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/ingest.h"

#include <malloc.h>

#include "ingest/apply_event.h"
#include "ingest/volume_batch.h"
#include "reconcile/reconcile.h"
#include "reconcile/running_blocks.h"
#include "util/glib_ptr.h"

namespace indexer {

namespace {

// How many recordings' volumes are remembered; older ones are looked up
// in the open databases again when one of their events comes.
constexpr gsize REMEMBERED_RECORDINGS = 4096;

// A burst large enough that its buffers are worth giving back, and how
// long the ingest must be quiet before they are.
constexpr gsize TRIM_AFTER_EVENTS = 10000;
constexpr guint TRIM_WHEN_QUIET_MS = 1000;
// How long the ingest must be quiet before the write-ahead logs are cut:
// a lone block's events, a second apart, should not each pay for it.
constexpr guint TRUNCATE_LOGS_WHEN_QUIET_MS = 2000;

void
trim_heap (gsize events)
{
  malloc_trim (0);
  g_debug ("Returned the free heap after ingesting %" G_GSIZE_FORMAT " events", events);
}

// How often a long pass lets the other volumes' events in when no answer
// waits for them: they keep flowing, and the queue does not fill up
// behind the pass.
constexpr gint64 SERVE_OTHERS_EVERY_US = 50 * 1000;

// Beside the count (MaxPendingEvents), what the waiting events may hold:
// events whose texts are each up to 4096 bytes must not turn the count
// into hundreds of megabytes.
constexpr gsize MAX_PENDING_BYTES = 16 << 20;
// The most often a flood of dropped events is reported.
constexpr guint DROP_REPORT_INTERVAL_MS = 5000;

// What a waiting event holds, near enough: its own size and its texts.
gsize
event_bytes (const RecordingEvent &e)
{
  gsize bytes = sizeof e;
  for (const std::string *text :
       { &e.recording_id, &e.storage_id, &e.group_id, &e.source, &e.trigger_name,
         &e.trigger_trigger, &e.trigger_type, &e.base_path, &e.stream_kind, &e.stream_encoding,
         &e.stream_properties, &e.block_id, &e.block_directory })
    bytes += text->capacity ();
  return bytes;
}

std::string
dropped_name (const RecordingEvent &event, const std::string &storage_id)
{
  return recording_event_describe (event) + " for volume '"
         + (storage_id.empty () ? "(unknown)" : storage_id) + "'";
}

}  // namespace

// The open transactions of one drain, one per volume, committed together
// when the batch is full, before a volume changes and at the end.
class Ingest::Batches {
public:
  explicit Batches (gsize limit) : limit_ (limit) {}
  ~Batches () { commit_all (); }

  VolumeBatch &for_store (const std::shared_ptr<indexer::Store> &store)
  {
    if (count_ >= limit_)
      commit_all ();
    count_++;
    std::unique_ptr<VolumeBatch> &open = open_[store.get ()];
    if (open == nullptr)
      open = std::make_unique<VolumeBatch> (store);
    return *open;
  }

  void commit_all ()
  {
    for (auto &[key, batch] : open_)
      batch->commit ();
    open_.clear ();
    count_ = 0;
  }

private:
  gsize limit_;
  gsize count_ = 0;
  std::map<indexer::Store *, std::unique_ptr<VolumeBatch>> open_;
};

Ingest::Ingest (const IngestSettings &settings)
    : settings_ (settings),
      queue_ (thread_.context (), settings.batch_delay_ms, settings.batch_size,
              settings.queue_capacity, [this] () { drain (); }),
      heap_trim_ (thread_.context (), TRIM_WHEN_QUIET_MS, TRIM_AFTER_EVENTS, trim_heap),
      log_truncation_ (thread_.context (), TRUNCATE_LOGS_WHEN_QUIET_MS, 1,
                       [this] (gsize) { truncate_logs (); }),
      drops_ (thread_.context (), DROP_REPORT_INTERVAL_MS),
      volumes_ (settings.placement, settings.longest_block_us,
                [this] (const std::string &id) { between_slices (id); }),
      retention_ (settings.retention)
{
  g_mutex_init (&volumes_lock_);
}

Ingest::~Ingest ()
{
  stop ();
  g_mutex_clear (&volumes_lock_);
}

void
Ingest::start ()
{
  intake_ = std::make_unique<EventIntake> (&queue_);
  // The announcer and retention run on the ingest thread only, beside the
  // database writes.
  thread_.run ([this] () {
    announce_ready ();
    start_retention_timer ();
  });
}

// On the ingest thread.
void
Ingest::start_retention_timer ()
{
  retention_timer_ = g_timeout_source_new_seconds (retention_.config ().check_interval_seconds);
  g_source_set_callback (retention_timer_, on_retention_timer, this, nullptr);
  g_source_attach (retention_timer_, thread_.context ());
}

// On the ingest thread.
void
Ingest::stop_retention_timer ()
{
  if (retention_timer_ == nullptr)
    return;
  g_source_destroy (retention_timer_);
  g_source_unref (retention_timer_);
  retention_timer_ = nullptr;
}

void
Ingest::reload_retention (const RetentionConfig &config)
{
  thread_.run ([this, &config] () {
    if (stopped_)
      return;
    bool interval_changed =
        config.check_interval_seconds != retention_.config ().check_interval_seconds;
    retention_.set_config (config);
    if (interval_changed) {
      stop_retention_timer ();
      start_retention_timer ();
    }
    for (const std::string &id : volumes_.ready ())
      check_retention (id);
  });
}

gboolean
Ingest::on_retention_timer (gpointer self)
{
  auto *ingest = static_cast<Ingest *> (self);
  for (const std::string &id : ingest->volumes_.ready ()) {
    ingest->settle_abandoned_on (id);
    ingest->check_retention (id);
  }
  ingest->log_truncation_.note (1);
  return G_SOURCE_CONTINUE;
}

// Before retention: a recording ended here goes with its last block in
// the same check. One without blocks left has nothing for retention to
// take it with, so it is removed here as a stopped recording would be.
void
Ingest::settle_abandoned_on (const std::string &storage_id)
{
  const OpenVolume *volume = volumes_.find (storage_id);
  if (volume == nullptr || volume->store->read_only ())
    return;
  const gint64 now = g_get_monotonic_time ();
  const gint64 longest = settings_.longest_block_us;
  auto active = [this, now, longest] (const std::string &id) {
    auto found = last_event_us_.find (id);
    return found != last_event_us_.end () && now - found->second <= longest;
  };
  SettleSummary summary;
  GError *raw = nullptr;
  if (!settle_abandoned (*volume->store, volume->mount_path, active, g_get_real_time (), &summary,
                         &raw)) {
    GErrorPtr error (raw);
    g_warning ("Volume '%s': settling abandoned blocks and recordings failed: %s",
               storage_id.c_str (), error->message);
    return;
  }
  // A read-only card keeps them: nothing is deleted on it.
  for (const std::string &id : summary.ended_without_blocks) {
    if (volume->read_only)
      break;
    GError *raw_removal = nullptr;
    if (!retention_.remove_recording (*volume->store, volume->mount_path, id, &raw_removal)) {
      GErrorPtr error (raw_removal);
      g_warning ("Volume '%s': recording '%s' without a producer or blocks not removed: %s",
                 storage_id.c_str (), id.c_str (), error->message);
    }
  }
}

// On the ingest thread, with no batch open: nothing else writes then.
void
Ingest::truncate_logs ()
{
  for (const std::shared_ptr<indexer::Store> &store : volumes_.stores ()) {
    GError *raw = nullptr;
    if (!store->read_only () && !store->truncate_log (&raw)) {
      GErrorPtr error (raw);
      g_warning ("Could not cut the write-ahead log of the index: %s", error->message);
    }
  }
}

// On the ingest thread, which alone changes the volume set.
void
Ingest::check_retention (const std::string &storage_id)
{
  const OpenVolume *volume = volumes_.find (storage_id);
  if (volume != nullptr && !volume->read_only)
    retention_.check (*volume->store, volume->mount_path, g_get_real_time ());
}

// Called from a method handler: the removal runs on the ingest thread, so
// it never races the writes and retention passes there.
bool
Ingest::remove_recording (indexer::Store &store, const std::string &recording_id, GError **error)
{
  bool removed = false;
  thread_.run ([&] () {
    drain ();
    const OpenVolume *volume = volumes_.find (store.volume_id ());
    if (volume != nullptr && volume->read_only) {
      g_set_error (error, INDEXER_STORE_ERROR, indexer::STORE_ERROR_FAILED,
                   "recording '%s' not removed: volume '%s' is read-only", recording_id.c_str (),
                   store.volume_id ().c_str ());
      return;
    }
    removed = volume == nullptr
                  ? indexer::VolumeDirectory::remove_recording (store, recording_id, error)
                  : retention_.remove_recording (store, volume->mount_path, recording_id, error);
  });
  return removed;
}

void
Ingest::stop ()
{
  if (stopped_)
    return;
  thread_.run ([this] () {
    stopped_ = true;
    stop_retention_timer ();
    announcer_.announce_paused ();
  });
  // Closed first: a delivery thread waiting for room must not hold up
  // the end of its subscription.
  queue_.close ();
  intake_.reset ();
  thread_.run ([this] () { stop_on_ingest_thread (); });
  thread_.stop ();
}

void
Ingest::stop_on_ingest_thread ()
{
  drain ();
  volumes_.close_all (&volumes_lock_);
}

std::shared_ptr<indexer::Store>
Ingest::find (const std::string &volume_id)
{
  MutexLock lock (&volumes_lock_);
  const OpenVolume *volume = volumes_.find (volume_id);
  return volume != nullptr ? volume->store : nullptr;
}

std::vector<std::shared_ptr<indexer::Store>>
Ingest::all ()
{
  MutexLock lock (&volumes_lock_);
  return volumes_.stores ();
}

void
Ingest::flush_pending (const std::string &storage_id)
{
  if (IngestThread::is_current ()) {
    drain ();
    return;
  }
  // Only what may concern this volume must be committed first: the
  // other volumes' events queued since are no reason to wait.
  const guint64 target = queue_.queued_for (storage_id);
  if (progress_.reached (storage_id, target))
    return;
  // A drain is asked for now rather than after the batch delay; if the
  // ingest thread is in a pass, it serves this volume between two slices.
  thread_.post ([this] () { drain (); });
  progress_.wait (storage_id, target);
}

void
Ingest::Backlog::pop_front ()
{
  if (++head_ < items_.size ())
    return;
  std::vector<Taken> ().swap (items_);
  head_ = 0;
}

void
Ingest::Backlog::swap (Backlog &other)
{
  items_.swap (other.items_);
  std::swap (head_, other.head_);
}

void
Ingest::take_queued ()
{
  std::vector<IngestItem> taken = queue_.take ();
  backlog_.reserve_more (taken.size ());
  for (IngestItem &item : taken)
    backlog_.push_back (Taken{ ++taken_, std::move (item) });
}

void
Ingest::drain ()
{
  const guint64 before = taken_;
  take_queued ();
  if (backlog_.empty () && !ready_changed_) {
    progress_.publish (taken_, {});
    return;
  }
  heap_trim_.note (taken_ - before);
  log_truncation_.note (taken_ - before);
  {
    Batches batches (settings_.batch_size);
    while (!backlog_.empty ()) {
      IngestItem item = std::move (backlog_.front ().item);
      backlog_.pop_front ();
      apply_item (std::move (item), batches);
    }
  }
  progress_.publish (taken_, {});
  // The first slice of the next pass serves the other volumes at once.
  last_served_us_ = 0;
  // With the finished blocks committed: the space they took is known.
  std::set<std::string> finished;
  finished.swap (finished_block_volumes_);
  if (!stopped_)
    for (const std::string &id : finished)
      check_retention (id);
  // Only now, with every batch committed, may the volumes be called ready.
  if (ready_changed_ && !stopped_) {
    ready_changed_ = false;
    announce_ready ();
  }
}

void
Ingest::announce_ready ()
{
  std::set<std::string> ready = volumes_.ready ();
  announcer_.announce_active (ready);
  if (settings_.on_ready_changed)
    settings_.on_ready_changed (ready);
}

void
Ingest::apply_item (IngestItem &&item, Batches &batches)
{
  if (auto *status = std::get_if<StorageStatus> (&item))
    apply_status (*status, batches);
  else
    apply_recording_event (std::move (std::get<RecordingEvent> (item)), batches);
}

// Called by a pass with no batch of this drain open (each pass starts
// after the batches were committed), and with @busy_id's own transaction
// possibly open: its store is neither written nor waited for here.
void
Ingest::between_slices (const std::string &busy_id)
{
  if (!IngestThread::is_current ())
    return;  // a pass run by someone else (a test, a tool): nothing to serve
  if (settings_.on_slice != nullptr)
    settings_.on_slice (busy_id);
  const gint64 now = g_get_monotonic_time ();
  if (!progress_.take_wanted () && now - last_served_us_ < SERVE_OTHERS_EVERY_US)
    return;
  last_served_us_ = now;
  serve_beside (busy_id);
}

// Applies, in order, the taken events of open volumes other than
// @busy_id; keeps the rest where they were. A storage status event stops
// it: what follows may depend on the volume it opens or closes.
void
Ingest::serve_beside (const std::string &busy_id)
{
  take_queued ();
  Backlog kept;
  {
    Batches batches (settings_.batch_size);
    bool behind_status = false;
    for (Taken &taken : backlog_) {
      auto *event = std::get_if<RecordingEvent> (&taken.item);
      behind_status = behind_status || event == nullptr;
      if (!behind_status) {
        const std::string storage_id = resolve_volume (*event, batches);
        if (!storage_id.empty () && storage_id != busy_id
            && volumes_.find (storage_id) != nullptr) {
          apply_recording_event (std::move (*event), batches);
          continue;
        }
      }
      kept.push_back (std::move (taken));
    }
  }
  backlog_.swap (kept);
  progress_.publish (taken_, held_back ());
  // What was kept is no longer in the queue, whose wake-ups would find it
  // empty: a drain once the pass is over takes it on.
  if (!backlog_.empty () && !backlog_drain_posted_) {
    backlog_drain_posted_ = true;
    thread_.post ([this] () {
      backlog_drain_posted_ = false;
      drain ();
    });
  }
}

CommitProgress::HeldBack
Ingest::held_back ()
{
  CommitProgress::HeldBack held;
  auto hold = [&held] (const std::string &volume_id, guint64 number) {
    held.emplace (volume_id, number);  // the first one is the oldest
  };
  // Everything about a volume being opened waits, even what came before.
  if (!opening_.empty ())
    hold (opening_, 0);
  for (const Taken &taken : backlog_) {
    auto *event = std::get_if<RecordingEvent> (&taken.item);
    if (event == nullptr) {
      hold ("", taken.number);
      break;  // everything behind it waits for all volumes anyway
    }
    auto known = recording_volumes_.find (event->recording_id);
    if (!event->storage_id.empty ())
      hold (event->storage_id, taken.number);
    else
      hold (known != recording_volumes_.end () ? known->second : "", taken.number);
  }
  return held;
}

void
Ingest::apply_status (const StorageStatus &status, Batches &batches)
{
  // A volume about to close keeps what was written to it.
  batches.commit_all ();
  VolumeSet::Change change = volumes_.apply (status, &volumes_lock_);
  if (change == VolumeSet::Change::NONE)
    return;
  ready_changed_ = true;
  if (change == VolumeSet::Change::OPENED) {
    // Answers about the volume wait until it is in line with its files.
    opening_ = status.storage_id;
    // Deletions half done first: reconcile would take their files for
    // blocks the index lacks. A read-only card is only read: no deletion
    // is finished on it, and an index on it stays as it is.
    const OpenVolume *volume = volumes_.find (status.storage_id);
    if (!volume->read_only)
      retention_.finish_pending (*volume->store, volume->mount_path);
    if (!volume->store->read_only ())
      reconcile (status.storage_id);
    opening_.clear ();
    replay_pending (status.storage_id, batches);
    replay_pending ("", batches);
  }
}

// Before the events that waited for the volume: those are newer than
// anything its files can say.
void
Ingest::reconcile (const std::string &storage_id)
{
  const OpenVolume *volume = volumes_.find (storage_id);
  if (volume == nullptr)
    return;
  ReconcileSummary summary;
  GError *raw = nullptr;
  auto seen = [this] (const std::string &id) { return last_event_us_.count (id) != 0; };
  // Once per service start: a card taken out and put back is reconciled.
  const bool rebuild = settings_.rebuild_volumes.erase (storage_id) != 0;
  bool ok = rebuild ? rebuild_volume (*volume->store, volume->mount_path, seen, &summary, &raw)
                    : reconcile_volume (*volume->store, volume->mount_path, seen, &summary, &raw);
  if (!ok) {
    GErrorPtr error (raw);
    g_warning ("Volume '%s': reconcile with its files failed: %s", storage_id.c_str (),
               error->message);
  }
}

void
Ingest::replay_pending (const std::string &storage_id, Batches &batches)
{
  auto found = pending_.find (storage_id);
  if (found == pending_.end ())
    return;
  std::deque<RecordingEvent> events = std::move (found->second);
  pending_.erase (found);
  pending_count_ -= events.size ();
  for (const RecordingEvent &event : events)
    pending_bytes_ -= event_bytes (event);
  if (!pending_full (0))
    drops_.room ();
  for (RecordingEvent &event : events)
    apply_recording_event (std::move (event), batches);
}

bool
Ingest::pending_full (gsize more_bytes) const
{
  return pending_count_ >= settings_.max_pending_events
         || pending_bytes_ + more_bytes > MAX_PENDING_BYTES;
}

void
Ingest::remember_volume (const std::string &recording_id, const std::string &storage_id)
{
  // Every block event of a recording comes through here: one look-up,
  // and no copy while the recording stays where it was.
  auto known = recording_volumes_.find (recording_id);
  if (known != recording_volumes_.end ()) {
    if (known->second != storage_id)
      known->second = storage_id;
    return;
  }
  recording_volumes_.emplace (recording_id, storage_id);
  recording_volume_order_.push_back (recording_id);
  if (recording_volume_order_.size () > REMEMBERED_RECORDINGS) {
    recording_volumes_.erase (recording_volume_order_.front ());
    recording_volume_order_.pop_front ();
  }
}

std::string
Ingest::resolve_volume (const RecordingEvent &event, Batches &batches)
{
  if (!event.storage_id.empty ()) {
    remember_volume (event.recording_id, event.storage_id);
    return event.storage_id;
  }
  auto known = recording_volumes_.find (event.recording_id);
  if (known != recording_volumes_.end ())
    return known->second;
  // A store's queries read only what was committed.
  batches.commit_all ();
  for (const std::shared_ptr<indexer::Store> &store : volumes_.stores ()) {
    indexer::Recording recording;
    if (store->recording (event.recording_id, &recording, nullptr)) {
      remember_volume (event.recording_id, store->volume_id ());
      return store->volume_id ();
    }
  }
  return "";
}

bool
Ingest::keep_pending (RecordingEvent &&event, const std::string &storage_id)
{
  gsize bytes = event_bytes (event);
  // An event whose recording no volume knows may never find one: it gives
  // way to an event whose volume is merely not open yet.
  auto unknown = pending_.find ("");
  while (pending_full (bytes) && !storage_id.empty () && unknown != pending_.end ()) {
    RecordingEvent &oldest = unknown->second.front ();
    drops_.dropped (dropped_name (oldest, ""), pending_count_);
    pending_bytes_ -= event_bytes (oldest);
    pending_count_--;
    unknown->second.pop_front ();
    if (unknown->second.empty ()) {
      pending_.erase (unknown);
      unknown = pending_.end ();
    }
  }
  if (pending_full (bytes)) {
    drops_.dropped (dropped_name (event, storage_id), pending_count_);
    return false;
  }
  pending_[storage_id].push_back (std::move (event));
  pending_count_++;
  pending_bytes_ += bytes;
  return true;
}

void
Ingest::apply_recording_event (RecordingEvent &&event, Batches &batches)
{
  std::string storage_id = resolve_volume (event, batches);
  const OpenVolume *volume = storage_id.empty () ? nullptr : volumes_.find (storage_id);
  if (volume == nullptr) {
    // Only a kept event's recording is remembered as seen: a flood of
    // dropped ones must not grow the set.
    std::string recording_id = event.recording_id;
    if (keep_pending (std::move (event), storage_id))
      last_event_us_[recording_id] = g_get_monotonic_time ();
    return;
  }
  last_event_us_[event.recording_id] = g_get_monotonic_time ();
  if (volume->read_only) {
    g_warning ("Ignored %s: volume '%s' is read-only", recording_event_describe (event).c_str (),
               storage_id.c_str ());
    return;
  }
  if (event.kind == RecordingEventKind::FINISHED_RECORDING_BLOCK)
    finished_block_volumes_.insert (storage_id);
  batches.for_store (volume->store).apply (storage_id, std::move (event));
}

}  // namespace indexer
