// SPDX-License-Identifier: LGPL-2.1-or-later
// The event stand-in's bound on what waits for the delivery thread, at
// its edges: every batch up to the bound is let in, the one past it and
// every later one dropped until the delivery has worked off half, other
// messages never touched, and one episode reported once when it starts
// and once when the callbacks have caught up. The batches share one body:
// the filter counts sizes, so the bound is reached without the memory.
#include <gio/gio.h>

#include "event_backlog.h"
#include "log_capture.h"

namespace {

using eventlib::Backlog;

GDBusMessage *
message (const char *member, GVariant *body)
{
  GDBusMessage *m =
      g_dbus_message_new_signal ("/org/recindex/EventBus1", "org.recindex.EventBus1", member);
  g_dbus_message_set_body (m, body);
  return m;
}

// Whether the filter lets a batch with @body in.
bool
admitted (Backlog &backlog, GVariant *body)
{
  GDBusMessage *in = message ("Events", body);
  GDBusMessage *out = Backlog::filter (nullptr, in, TRUE, &backlog);
  if (out != nullptr)
    g_object_unref (out);
  return out != nullptr;
}

void
test_bound_at_its_edges ()
{
  LogCapture logs;
  GMainContext *context = g_main_context_new ();
  {
    Backlog backlog (context);
    // Exactly an eighth of the bound each (a lone array in a tuple has no
    // framing): eight fill it to the byte, the ninth is one past.
    GBytes *bytes =
        g_bytes_new_take (g_malloc0 (Backlog::BOUND_BYTES / 8), Backlog::BOUND_BYTES / 8);
    GVariant *body = g_variant_ref_sink (
        g_variant_new ("(@ay)", g_variant_new_from_bytes (G_VARIANT_TYPE_BYTESTRING, bytes, TRUE)));
    g_bytes_unref (bytes);
    for (int i = 0; i < 8; i++)
      g_assert_true (admitted (backlog, body));
    g_assert_false (admitted (backlog, body));
    // What is not an event batch, or goes out, passes untouched.
    for (gboolean incoming : { gboolean (TRUE), gboolean (FALSE) }) {
      GDBusMessage *other = message (incoming ? "Flush" : "Events", body);
      g_assert_true (Backlog::filter (nullptr, other, incoming, &backlog) == other);
      g_object_unref (other);
    }
    // Five still wait: more than half the bound, so it keeps dropping;
    // at four, exactly half, it lets batches in again.
    for (int i = 0; i < 3; i++)
      backlog.delivered (body);
    g_assert_false (admitted (backlog, body));
    backlog.delivered (body);
    g_assert_true (admitted (backlog, body));
    // Nothing is logged on the thread that filters; the delivery thread's
    // context says it all once.
    g_assert_cmpuint (logs.count ("*Dropped*"), ==, 0);
    while (g_main_context_iteration (context, FALSE))
      ;
    g_assert_cmpuint (logs.count ("*Dropped*"), ==, 1);
    g_assert_cmpuint (logs.count ("WARNING: Dropped 2 event batches (*) from the bus: they came "
                                  "while 134217728 bytes of earlier ones waited for this "
                                  "process's event callbacks; the event callbacks have caught up"),
                      ==, 1);
    g_variant_unref (body);
  }
  g_main_context_unref (context);
}

}  // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  log_capture_install ();
  g_test_add_func ("/event-backlog/bound-at-its-edges", test_bound_at_its_edges);
  return g_test_run ();
}
