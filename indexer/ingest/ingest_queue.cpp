// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ingest/ingest_queue.h"

#include "util/glib_ptr.h"

namespace indexer {

IngestQueue::IngestQueue (GMainContext *context, guint delay_ms, gsize batch_size, gsize capacity,
                          std::function<void ()> drain)
    : context_ (g_main_context_ref (context)), delay_ms_ (delay_ms), batch_size_ (batch_size),
      capacity_ (capacity), drain_ (std::move (drain))
{
  g_mutex_init (&lock_);
  g_cond_init (&space_);
}

IngestQueue::~IngestQueue ()
{
  close ();
  for (GSource *source : { timer_, now_ }) {
    if (source != nullptr) {
      g_source_destroy (source);
      g_source_unref (source);
    }
  }
  g_cond_clear (&space_);
  g_mutex_clear (&lock_);
  g_main_context_unref (context_);
}

void
IngestQueue::schedule_locked (guint delay_ms)
{
  GSource **slot = delay_ms == 0 ? &now_ : &timer_;
  if (*slot != nullptr)
    return;
  *slot = delay_ms == 0 ? g_idle_source_new () : g_timeout_source_new (delay_ms);
  g_source_set_priority (*slot, G_PRIORITY_DEFAULT);
  g_source_set_callback (*slot, on_wake, this, nullptr);
  g_source_attach (*slot, context_);
}

gboolean
IngestQueue::on_wake (gpointer data)
{
  auto *self = static_cast<IngestQueue *> (data);
  {
    MutexLock lock (&self->lock_);
    // Both wake-ups are spent: one drain takes everything.
    for (GSource **slot : { &self->timer_, &self->now_ }) {
      if (*slot != nullptr) {
        g_source_destroy (*slot);
        g_source_unref (*slot);
        *slot = nullptr;
      }
    }
  }
  // Called with the lock released: take() acquires the same mutex, which is not recursive.
  self->drain_ ();
  return G_SOURCE_REMOVE;
}

void
IngestQueue::push (IngestItem &&item)
{
  MutexLock lock (&lock_);
  while (!closed_ && items_.size () >= capacity_)
    g_cond_wait (&space_, &lock_);
  if (closed_)
    return;
  queued_++;
  note_volume_locked (item);
  items_.push_back (std::move (item));
  if (items_.size () == 1)
    schedule_locked (delay_ms_);
  if (items_.size () >= batch_size_)
    schedule_locked (0);
}

std::vector<IngestItem>
IngestQueue::take ()
{
  std::vector<IngestItem> taken;
  // Sized for a batch up front: growing it would move every queued event
  // again, on the delivery thread, while holding the lock.
  taken.reserve (batch_size_);
  MutexLock lock (&lock_);
  std::swap (taken, items_);
  // The swap frees the whole capacity at once, so every waiting pusher is woken, not just one.
  g_cond_broadcast (&space_);
  return taken;
}

guint64
IngestQueue::queued () const
{
  MutexLock lock (&lock_);
  return queued_;
}

void
IngestQueue::note_volume_locked (const IngestItem &item)
{
  const auto *event = std::get_if<RecordingEvent> (&item);
  if (event == nullptr || event->storage_id.empty ()) {
    last_for_every_volume_ = queued_;
    return;
  }
  auto mark = last_for_volume_.find (event->storage_id);
  if (mark != last_for_volume_.end ()) {
    mark->second = queued_;
  } else if (last_for_volume_.size () < VOLUME_MARKS) {
    last_for_volume_.emplace (event->storage_id, queued_);
  } else {
    last_for_volume_.clear ();
    last_for_every_volume_ = queued_;
  }
}

guint64
IngestQueue::queued_for (const std::string &volume_id) const
{
  MutexLock lock (&lock_);
  if (volume_id.empty ())
    return queued_;
  auto mark = last_for_volume_.find (volume_id);
  return mark != last_for_volume_.end () ? MAX (mark->second, last_for_every_volume_)
                                         : last_for_every_volume_;
}

void
IngestQueue::close ()
{
  MutexLock lock (&lock_);
  closed_ = true;
  g_cond_broadcast (&space_);
}

}  // namespace indexer
