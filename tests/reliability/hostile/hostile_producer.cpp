// SPDX-License-Identifier: LGPL-2.1-or-later
// hostile_producer: a producer that records on the volume "disk-a" as
// fast as it can (a recording with video, audio, trigger and three blocks,
// again and again) while another process floods the bus with hostile
// storage, indexer and deletion events. Counts, through subscriptions of
// its own, the events of each class that reached this process, and stops
// when the sender's end event arrives: then every earlier event has been
// handled by the library too (one delivery thread, in order).
// Prints "ready" once it listens, "progress <events counted>" every
// second, "end-handled <wall clock, us since the Epoch>" when the end event
// came, then at the end one line of counts:
//   "delivered storage <n> indexer <n> deletion <n> recordings <n> refused <n> stops <n>"
#include <glib-unix.h>
#include <glib.h>

#include <eventlib.h>
#include <rec_indexer.h>

#include <cstdio>
#include <string>

#include "wall_clock.h"

namespace {

struct Counters {
  gint storage = 0, indexer = 0, deletion = 0, stops = 0;
  gint64 recordings = 0, refused = 0;
};

Counters counters;
gint stopping = 0;
GMainLoop *loop = nullptr;

void
on_counted (Event *event, gpointer user_data)
{
  g_atomic_int_inc (static_cast<gint *> (user_data));
  event_free (event);
}

gboolean
quit_loop (gpointer)
{
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

void
on_end (Event *event, gpointer)
{
  // The wall clock, to set beside the moment the sender finished.
  printf ("end-handled %" G_GINT64_FORMAT "\n", g_get_real_time ());
  fflush (stdout);
  event_free (event);
  g_atomic_int_set (&stopping, 1);
  g_idle_add (quit_loop, nullptr);
}

void
on_stop_recording (RecordingEntry *, const gchar *, gpointer)
{
  g_atomic_int_inc (&counters.stops);
}

gint
subscribe (EventConsumer *consumer, const char *key, const char *value, EventCallback callback,
           gpointer user_data, const char *key2 = nullptr, const char *value2 = nullptr)
{
  SubscribeExpression *e = subscribe_expression_new ();
  subscribe_expression_add_key_value (e, key, value);
  if (key2 != nullptr)
    subscribe_expression_add_key_value (e, key2, value2);
  gint id = event_consumer_subscribe (consumer, e, callback, user_data);
  subscribe_expression_free (e);
  return id;
}

// One recording the way a producer makes it; any step may be refused
// while the volume is unusable, and the producer carries on.
void
record_once (gint64 n)
{
  std::string id = "HR" + std::to_string (n);
  GTimeVal start = wall_clock_now ();
  RecordingEntry *entry = rec_indexer_new_recording (id.c_str (), "disk-a", &start);
  if (entry == nullptr) {
    counters.refused++;
    // The volume is gone or refused: a producer waits for it to come back.
    g_usleep (2000);
    return;
  }
  counters.recordings++;
  gulong handler = rec_indexer_add_recording_entry_stop_recording_callback (
      entry, on_stop_recording, nullptr, nullptr);
  rec_indexer_add_trigger_data (entry, "motion", "io0", "Motion & <IO>");
  rec_indexer_add_source (entry, "camera 1");
  rec_indexer_add_video_stream_properties (entry, "H.264", 1920, 1080, 30000, 1001);
  rec_indexer_add_audio_stream_properties (entry, "AAC", 64000, 48000);
  for (int b = 0; b < 3; b++) {
    GTimeVal block_start = wall_clock_now ();
    gchar *block = rec_indexer_get_new_recording_block (entry, &block_start);
    if (block == nullptr)
      continue;
    GTimeVal block_stop = wall_clock_now ();
    rec_indexer_set_recording_block_stop_time (entry, block, &block_stop);
    g_free (block);
  }
  GTimeVal stop = wall_clock_now ();
  rec_indexer_set_recording_stop_time (entry, &stop);
  rec_indexer_remove_recording_entry_stop_recording_callback (entry, handler);
  g_object_unref (entry);
}

gpointer
record_until_stopped (gpointer)
{
  for (gint64 n = 0; !g_atomic_int_get (&stopping); n++)
    record_once (n);
  return nullptr;
}

// How far the handling has come, for the session's stall check: a
// producer that falls behind the sender is slow, one whose count stops
// moving is stuck.
gboolean
print_progress (gpointer)
{
  printf ("progress %d\n", g_atomic_int_get (&counters.storage)
                               + g_atomic_int_get (&counters.indexer)
                               + g_atomic_int_get (&counters.deletion));
  fflush (stdout);
  return G_SOURCE_CONTINUE;
}

gboolean
on_signal (gpointer)
{
  g_printerr ("hostile_producer: stopped by a signal before the end event\n");
  g_atomic_int_set (&stopping, 1);
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int
main ()
{
  if (!rec_indexer_init ()) {
    g_printerr ("hostile_producer: rec_indexer_init failed\n");
    return 1;
  }
  EventConsumer *consumer = event_consumer_new ("hostile producer counters");
  subscribe (consumer, "Category", "Storage", on_counted, &counters.storage);
  subscribe (consumer, "topic0", "Indexer", on_counted, &counters.indexer);
  subscribe (consumer, "Category", "RecordingIndexer", on_counted, &counters.deletion);
  subscribe (consumer, "Category", "Hostile", on_end, nullptr, "EventName", "End");

  loop = g_main_loop_new (nullptr, FALSE);
  g_unix_signal_add (SIGTERM, on_signal, nullptr);
  g_timeout_add_seconds (1, print_progress, nullptr);
  GThread *recorder = g_thread_new ("hostile recorder", record_until_stopped, nullptr);
  printf ("ready\n");
  fflush (stdout);
  g_main_loop_run (loop);
  g_thread_join (recorder);

  event_consumer_free (consumer);
  rec_indexer_cleanup ();
  g_main_loop_unref (loop);
  printf ("delivered storage %d indexer %d deletion %d recordings %" G_GINT64_FORMAT
          " refused %" G_GINT64_FORMAT " stops %d\n",
          g_atomic_int_get (&counters.storage), g_atomic_int_get (&counters.indexer),
          g_atomic_int_get (&counters.deletion), counters.recordings, counters.refused,
          g_atomic_int_get (&counters.stops));
  return 0;
}
