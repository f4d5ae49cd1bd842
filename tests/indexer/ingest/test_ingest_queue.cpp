// SPDX-License-Identifier: LGPL-2.1-or-later
// The hand-over from the event delivery thread to the database thread:
// a lone event waits for the batch delay, a full batch is taken at once,
// order is kept, closing releases a producer waiting for room, and an
// answer about one volume waits only for the items that may concern it.
#include <glib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "assert_text.h"
#include "ingest/ingest_queue.h"

using indexer::IngestItem;
using indexer::IngestQueue;
using indexer::RecordingEvent;

namespace {

constexpr guint TIMEOUT_MS = 5000;
constexpr guint NEVER_MS = 600000;  // a batch delay no test waits for

RecordingEvent
event (int n)
{
  RecordingEvent e;
  e.recording_id = "REC" + std::to_string (n);
  return e;
}

struct Drained {
  GMainLoop *loop;
  IngestQueue *queue = nullptr;
  std::vector<std::string> ids;
  guint wanted = 0;
  int drains = 0;
};

void
drain_into (Drained *d)
{
  d->drains++;
  for (IngestItem &item : d->queue->take ())
    d->ids.push_back (std::get<RecordingEvent> (item).recording_id);
  if (d->ids.size () >= d->wanted)
    g_main_loop_quit (d->loop);
}

gboolean
give_up (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

// Runs the loop until @d has what it wants or the time-out passed.
void
run_until_drained (Drained *d)
{
  guint timer = g_timeout_add (TIMEOUT_MS, give_up, d->loop);
  g_main_loop_run (d->loop);
  g_source_remove (timer);
}

void
test_lone_event_waits_for_the_delay ()
{
  Drained d{ g_main_loop_new (nullptr, FALSE) };
  IngestQueue queue (g_main_context_default (), 20, 1000, 1000, [&d] () { drain_into (&d); });
  d.queue = &queue;
  d.wanted = 1;
  std::thread producer ([&queue] () { queue.push (event (1)); });
  producer.join ();
  run_until_drained (&d);
  g_assert_cmpuint (d.ids.size (), ==, 1);
  g_assert_cmpint (d.drains, ==, 1);
  g_main_loop_unref (d.loop);
}

void
test_full_batch_is_taken_at_once_in_order ()
{
  Drained d{ g_main_loop_new (nullptr, FALSE) };
  // The delay would outlast the test: only the full batch can wake it.
  IngestQueue queue (g_main_context_default (), NEVER_MS, 50, 1000, [&d] () { drain_into (&d); });
  d.queue = &queue;
  d.wanted = 50;
  std::thread producer ([&queue] () {
    for (int i = 0; i < 50; i++)
      queue.push (event (i));
  });
  producer.join ();
  run_until_drained (&d);
  g_assert_cmpuint (d.ids.size (), ==, 50);
  for (int i = 0; i < 50; i++)
    assert_text (d.ids[i], "REC" + std::to_string (i));
  g_main_loop_unref (d.loop);
}

void
test_full_queue_holds_the_producer_until_taken_or_closed ()
{
  GMainContext *context = g_main_context_new ();
  IngestQueue queue (context, NEVER_MS, 1000, 2, [] () {});
  queue.push (event (1));
  queue.push (event (2));
  std::atomic<int> pushed{ 0 };
  std::thread producer ([&] () {
    queue.push (event (3));
    pushed = 1;
    queue.push (event (4));
    queue.push (event (5));
    pushed = 2;
  });
  // Taking makes room: the third arrives after the first two.
  gint64 deadline = g_get_monotonic_time () + (gint64) TIMEOUT_MS * 1000;
  std::vector<IngestItem> first = queue.take ();
  while (pushed.load () < 1 && g_get_monotonic_time () < deadline)
    g_usleep (1000);
  g_assert_cmpint (pushed.load (), >=, 1);
  g_assert_cmpuint (first.size (), ==, 2);
  // Closing releases the producer however full the queue is.
  queue.close ();
  producer.join ();
  g_assert_cmpint (pushed.load (), ==, 2);
  g_main_context_unref (context);
}

RecordingEvent
event_on (const char *volume)
{
  RecordingEvent e = event (0);
  e.storage_id = volume;
  return e;
}

// What an answer about a volume waits for: the newest item naming it, a
// storage status or an event naming no volume; not the other volumes'.
void
test_queued_for_a_volume ()
{
  IngestQueue queue (g_main_context_default (), NEVER_MS, 1000, 1000, [] () {});
  struct Step {
    IngestItem item;
    guint64 a, b, c, any;  // queued_for ("A"), ("B"), ("C"), ("") once it is queued
  };
  const Step steps[] = {
    { event_on ("A"), 1, 0, 0, 1 },
    { event_on ("B"), 1, 2, 0, 2 },
    { event_on ("B"), 1, 3, 0, 3 },
    { event_on (""), 4, 4, 4, 4 },  // its volume is known only when applied
    { event_on ("A"), 5, 4, 4, 5 },
    { indexer::StorageStatus{ "B", "/mnt/b", true, false, true, false }, 6, 6, 6, 6 },
    { event_on ("B"), 6, 7, 6, 7 },
  };
  for (const Step &step : steps) {
    queue.push (IngestItem (step.item));
    g_assert_cmpuint (queue.queued_for ("A"), ==, step.a);
    g_assert_cmpuint (queue.queued_for ("B"), ==, step.b);
    g_assert_cmpuint (queue.queued_for (""), ==, step.any);
    g_assert_cmpuint (queue.queued_for ("C"), ==, step.c);
  }
  // Taking changes nothing: taken is not yet committed.
  g_assert_cmpuint (queue.take ().size (), ==, G_N_ELEMENTS (steps));
  g_assert_cmpuint (queue.queued_for ("A"), ==, 6);
  g_assert_cmpuint (queue.queued_for ("B"), ==, 7);
}

// The volume ids come from producers: past the bound of ids it keeps
// apart, every item queued so far counts for every volume.
void
test_queued_for_many_volumes ()
{
  IngestQueue queue (g_main_context_default (), NEVER_MS, 1000, 1000, [] () {});
  queue.push (event_on ("A"));
  queue.push (event_on ("B"));
  // 64 ids kept apart: A, B and 62 others.
  for (int i = 0; i < 62; i++)
    queue.push (event_on (("V" + std::to_string (i)).c_str ()));
  g_assert_cmpuint (queue.queued (), ==, 64);
  g_assert_cmpuint (queue.queued_for ("A"), ==, 1);
  g_assert_cmpuint (queue.queued_for ("B"), ==, 2);
  g_assert_cmpuint (queue.queued_for ("V61"), ==, 64);
  queue.push (event_on ("A"));  // a known id: still kept apart
  g_assert_cmpuint (queue.queued_for ("A"), ==, 65);
  g_assert_cmpuint (queue.queued_for ("B"), ==, 2);
  queue.push (event_on ("V62"));  // one id more
  g_assert_cmpuint (queue.queued_for ("B"), ==, 66);
  g_assert_cmpuint (queue.queued_for ("Z"), ==, 66);
  queue.push (event_on ("B"));  // marks start again
  g_assert_cmpuint (queue.queued_for ("B"), ==, 67);
  g_assert_cmpuint (queue.queued_for ("A"), ==, 66);
  queue.take ();
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  g_test_add_func ("/indexer-queue/lone-event-waits-for-the-delay",
                   test_lone_event_waits_for_the_delay);
  g_test_add_func ("/indexer-queue/full-batch-is-taken-at-once-in-order",
                   test_full_batch_is_taken_at_once_in_order);
  g_test_add_func ("/indexer-queue/full-queue-holds-the-producer-until-taken-or-closed",
                   test_full_queue_holds_the_producer_until_taken_or_closed);
  g_test_add_func ("/indexer-queue/queued-for-a-volume", test_queued_for_a_volume);
  g_test_add_func ("/indexer-queue/queued-for-many-volumes", test_queued_for_many_volumes);
  return g_test_run ();
}
