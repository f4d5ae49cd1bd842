/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A producer as a firmware developer writes it against the installed
 * library, built with nothing but pkg-config:
 *   cc -std=c99 -Wall -Wextra -Werror -pedantic producer.c \
 *      $(pkg-config --cflags --libs recindex)
 *   producer MOUNT_PATH READY_FILE
 * Once the library is initialised it creates READY_FILE; the caller then
 * announces MOUNT_PATH as the storage volume "consumer-volume" (as the
 * device's storage daemon would, from its own process). The producer
 * records one block on it and checks the metafiles the library wrote.
 * Run it on a bus of its own (tests/with-private-bus.sh).
 * Exit status: 0 when every check held, 1 otherwise, 2 on a usage error. */
#include <stdio.h>
#include <string.h>

#include <recindex/recindex.h>

#if !RECINDEX_CHECK_VERSION(0, 1, 0) || RECINDEX_CHECK_VERSION(RECINDEX_MAJOR_VERSION + 1, 0, 0)
#error "RECINDEX_CHECK_VERSION disagrees with the version macros"
#endif

#define STORAGE_ID "consumer-volume"
#define WAIT_MS 10000
#define POLL_MS 10

typedef struct {
  GMainLoop *loop;
  const gchar *mount_path;
  gint64 deadline;
  gboolean ok;
} Producer;

static gboolean
fail (const gchar *what)
{
  fprintf (stderr, "producer: %s\n", what);
  return FALSE;
}

static gboolean
file_holds (const gchar *path, const gchar *expected)
{
  gchar *text = NULL;
  gboolean found;

  if (!g_file_get_contents (path, &text, NULL, NULL)) {
    fprintf (stderr, "producer: no metafile at %s\n", path);
    return FALSE;
  }
  found = strstr (text, expected) != NULL;
  if (!found)
    fprintf (stderr, "producer: %s lacks '%s'; it holds: %s\n", path, expected, text);
  g_free (text);
  return found;
}

static gboolean
check_block (RecordingEntry *entry, const gchar *block_id)
{
  gchar *stem = rec_indexer_get_recording_block_filename (entry, block_id);
  gchar *path;
  gchar *token;
  gboolean ok;

  if (stem == NULL)
    return fail ("no file name for the block");
  path = g_strconcat (stem, ".xml", NULL);
  token = g_strdup_printf ("RecordingBlockToken=\"%s\"", block_id);
  ok = file_holds (path, token) && file_holds (path, "<Status>Complete</Status>");
  g_free (token);
  g_free (path);
  g_free (stem);
  return ok;
}

static gboolean
check_recording (RecordingEntry *entry, const gchar *recording_id, const gchar *mount_path)
{
  gchar *metafile = rec_indexer_get_recording_metafile_filename (entry);
  gchar *token = g_strdup_printf ("<Recording RecordingToken=\"%s\" >", recording_id);
  gboolean ok;

  if (metafile == NULL || !g_str_has_prefix (metafile, mount_path))
    ok = fail ("the recording metafile is not on the volume");
  else
    ok = file_holds (metafile, token) && file_holds (metafile, "<StopTime>");
  g_free (token);
  g_free (metafile);
  return ok;
}

static gboolean
record_one_block (const gchar *mount_path)
{
  GTimeVal start = { 1451610000, 0 };
  GTimeVal block_stop = { 1451610060, 0 };
  gchar *recording_id = rec_indexer_get_new_recording_id ();
  RecordingEntry *entry = rec_indexer_new_recording (recording_id, STORAGE_ID, &start);
  gchar *block_id = NULL;
  gboolean ok = FALSE;

  if (entry == NULL) {
    fail ("rec_indexer_new_recording gave no recording");
  } else if (!rec_indexer_add_trigger_data (entry, "Motion", "window 1", "motion")
             || !rec_indexer_add_video_stream_properties (entry, "h264", 1280, 720, 25, 1)) {
    fail ("trigger or stream properties refused");
  } else if ((block_id = rec_indexer_get_new_recording_block (entry, &start)) == NULL) {
    fail ("rec_indexer_get_new_recording_block gave no block");
  } else if (!rec_indexer_set_recording_block_stop_time (entry, block_id, &block_stop)
             || !rec_indexer_set_recording_stop_time (entry, &block_stop)) {
    fail ("a stop time was refused");
  } else {
    ok = check_block (entry, block_id) && check_recording (entry, recording_id, mount_path);
  }
  g_free (block_id);
  if (entry != NULL)
    g_object_unref (entry);
  g_free (recording_id);
  return ok;
}

/* The volume manager learns of the volume from the event's delivery, on
 * the event library's thread: wait for it, with a deadline. */
static gboolean
poll_volume (gpointer data)
{
  Producer *producer = data;

  if (rec_indexer_is_writable (STORAGE_ID)) {
    producer->ok = record_one_block (producer->mount_path);
  } else if (g_get_monotonic_time () < producer->deadline) {
    return G_SOURCE_CONTINUE;
  } else {
    fail ("the volume was not announced writable within 10 s");
  }
  g_main_loop_quit (producer->loop);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  Producer producer = { NULL, NULL, 0, FALSE };

  if (argc != 3) {
    fprintf (stderr, "usage: producer MOUNT_PATH READY_FILE\n");
    return 2;
  }
  producer.mount_path = argv[1];
  if (!rec_indexer_init ()) {
    fail ("rec_indexer_init failed");
    return 1;
  }
  if (!g_file_set_contents (argv[2], "", 0, NULL)) {
    fail ("the ready file could not be written");
    rec_indexer_cleanup ();
    return 1;
  }
  /* The host runs GLib's default main context: the library's removal
   * timer needs it. */
  producer.loop = g_main_loop_new (NULL, FALSE);
  producer.deadline = g_get_monotonic_time () + WAIT_MS * G_TIME_SPAN_MILLISECOND;
  g_timeout_add (POLL_MS, poll_volume, &producer);
  g_main_loop_run (producer.loop);
  g_main_loop_unref (producer.loop);
  rec_indexer_cleanup ();
  if (producer.ok)
    printf ("producer: one block recorded, metafiles checked\n");
  return producer.ok ? 0 : 1;
}
