/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A recording producer, as short as it can be: records one recording of
 * three one-second blocks on a volume and prints its id.
 *
 *   cc -std=c99 -Wall producer.c $(pkg-config --cflags --libs recindex)
 *   ./producer STORAGE_ID
 *
 * The volume must be announced by the device's storage daemon (here:
 * recindex-storaged) and indexed by recindex-indexerd; the producer waits
 * for both, at most WAIT_S seconds. A real producer writes each block's
 * media file while the block runs; this one writes a few bytes. */
#include <stdio.h>

#include <recindex/recindex.h>

#define WAIT_S 15
#define BLOCKS 3

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The library learns about volumes from events delivered to the default
 * main context: run it while waiting. */
static gboolean
wait_for_volume (const gchar *storage_id)
{
  gint64 deadline = g_get_monotonic_time () + WAIT_S * G_USEC_PER_SEC;
  while (!(rec_indexer_is_writable (storage_id) && rec_indexer_database_ready (storage_id))) {
    if (g_get_monotonic_time () > deadline)
      return FALSE;
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (10 * 1000);
  }
  return TRUE;
}

static gboolean
record_block (RecordingEntry *entry, GTimeVal start)
{
  GTimeVal stop = { start.tv_sec + 1, start.tv_usec };
  gchar *block_id = rec_indexer_get_new_recording_block (entry, &start);
  gchar *stem;
  gchar *media;
  gboolean ok;

  if (block_id == NULL)
    return FALSE;
  stem = rec_indexer_get_recording_block_filename (entry, block_id);
  media = g_strconcat (stem, ".mkv", NULL);
  ok = g_file_set_contents (media, "matroska", -1, NULL)
       && rec_indexer_set_recording_block_stop_time (entry, block_id, &stop);
  g_free (media);
  g_free (stem);
  g_free (block_id);
  return ok;
}

int
main (int argc, char **argv)
{
  const gchar *storage_id;
  gchar *recording_id;
  RecordingEntry *entry;
  GTimeVal start, at;
  gboolean ok = TRUE;
  int i;

  if (argc != 2) {
    fprintf (stderr, "usage: producer STORAGE_ID\n");
    return 2;
  }
  storage_id = argv[1];
  if (!rec_indexer_init ())
    return 1;
  if (!wait_for_volume (storage_id)) {
    fprintf (stderr, "producer: volume '%s' is not writable and indexed\n", storage_id);
    rec_indexer_cleanup ();
    return 1;
  }

  g_get_current_time (&start);
  recording_id = rec_indexer_get_new_recording_id ();
  entry = rec_indexer_new_recording (recording_id, storage_id, &start);
  if (entry == NULL) {
    fprintf (stderr, "producer: no recording on '%s'\n", storage_id);
    g_free (recording_id);
    rec_indexer_cleanup ();
    return 1;
  }
  rec_indexer_add_source (entry, "camera 1");
  rec_indexer_add_trigger_data (entry, "motion", "md1", "event");
  rec_indexer_add_video_stream_properties (entry, "h264", 1920, 1080, 25, 1);

  at = start;
  for (i = 0; i < BLOCKS && ok; i++) {
    ok = record_block (entry, at);
    at.tv_sec += 1;
  }
  ok = ok && rec_indexer_set_recording_stop_time (entry, &at);
  if (ok)
    printf ("%s\n", recording_id);
  else
    fprintf (stderr, "producer: recording '%s' failed\n", recording_id);

  g_object_unref (entry);
  g_free (recording_id);
  rec_indexer_cleanup ();
  return ok ? 0 : 1;
}

G_GNUC_END_IGNORE_DEPRECATIONS
