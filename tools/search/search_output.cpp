// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search_output.h"

#include <json-glib/json-glib.h>
#include <stdio.h>

namespace {

// Prints @node to stdout and consumes the caller's reference to it, so a node passed here must not
// be used again. The generator writes no newline after the text, so callers add what has to
// follow.
void
print_json (JsonNode *node, bool pretty)
{
  JsonGenerator *generator = json_generator_new ();
  json_generator_set_pretty (generator, pretty);
  json_generator_set_root (generator, node);
  gchar *text = json_generator_to_data (generator, nullptr);
  fputs (text, stdout);
  // The generated text is a separate allocation, and setting the root did not hand the node to the
  // generator, so text, generator and node are each released here.
  g_free (text);
  g_object_unref (generator);
  json_node_unref (node);
}

// "" (an absent time) is null in JSON.
void
add_time (JsonBuilder *b, const char *name, const char *time)
{
  json_builder_set_member_name (b, name);
  if (time[0] == '\0')
    json_builder_add_null_value (b);
  else
    json_builder_add_string_value (b, time);
}

// Writes @value even when it is empty, so an empty string stays "" here, where add_time would give
// null.
void
add_string (JsonBuilder *b, const char *name, const char *value)
{
  json_builder_set_member_name (b, name);
  json_builder_add_string_value (b, value);
}

// A RecordingInformation's fields, borrowed from the value (valid while
// it lives); its tracks read once through @tracks.
struct Information {
  const char *token, *sid, *sname, *sloc, *sdesc, *saddr, *earliest, *latest, *content, *status;
  GVariantIter *tracks = nullptr;

  explicit Information (GVariant *info)
  {
    // "&s" lends pointers into the GVariant, while "a(sssss)" allocates an iterator that this
    // struct must free. The arguments follow the order of the tuple, which puts the status after
    // the tracks.
    g_variant_get (info, "(&s(&s&s&s&s&s)&s&s&sa(sssss)&s)", &token, &sid, &sname, &sloc, &sdesc,
                   &saddr, &earliest, &latest, &content, &tracks, &status);
  }
  ~Information () { g_variant_iter_free (tracks); }
  // A copy would free the same iterator a second time.
  Information (const Information &) = delete;
  Information &operator= (const Information &) = delete;
};

// The text counterpart of add_time: an absent time prints as "-", so the columns of a line keep
// their number.
const char *
or_dash (const char *time)
{
  return time[0] != '\0' ? time : "-";
}

// Builds the JSON object for one recording and returns a node the caller owns, which print_json
// then consumes. The builder copies the strings, so the node does not depend on @value or on the
// Information, which ends with this function.
JsonNode *
information_json (GVariant *value)
{
  Information info (value);
  JsonBuilder *b = json_builder_new ();
  json_builder_begin_object (b);
  add_string (b, "token", info.token);
  json_builder_set_member_name (b, "source");
  json_builder_begin_object (b);
  add_string (b, "id", info.sid);
  add_string (b, "name", info.sname);
  add_string (b, "location", info.sloc);
  add_string (b, "description", info.sdesc);
  add_string (b, "address", info.saddr);
  json_builder_end_object (b);
  add_time (b, "earliest", info.earliest);
  add_time (b, "latest", info.latest);
  add_string (b, "content", info.content);
  json_builder_set_member_name (b, "tracks");
  json_builder_begin_array (b);
  const char *ttoken, *ttype, *tdesc, *tfrom, *tto;
  // The strings are borrowed again at each step, so nothing is freed in the loop, and leaving it
  // early would leak nothing.
  while (g_variant_iter_next (info.tracks, "(&s&s&s&s&s)", &ttoken, &ttype, &tdesc, &tfrom, &tto)) {
    json_builder_begin_object (b);
    add_string (b, "token", ttoken);
    add_string (b, "type", ttype);
    add_string (b, "description", tdesc);
    add_time (b, "data_from", tfrom);
    add_time (b, "data_to", tto);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  add_string (b, "status", info.status);
  json_builder_end_object (b);
  // The root comes with its own reference and so outlives the builder released next.
  JsonNode *node = json_builder_get_root (b);
  g_object_unref (b);
  return node;
}

void
print_information_text (GVariant *value, bool long_form)
{
  Information info (value);
  // The short form is one line per recording, without its tracks; the destructor still frees the
  // unread iterator. "%-9s" pads a short status to nine columns and lets a longer one through
  // whole.
  if (!long_form) {
    g_print ("%s  %-9s  %s  %s  source '%s'  content '%s'\n", info.token, info.status,
             or_dash (info.earliest), or_dash (info.latest), info.sid, info.content);
    return;
  }
  g_print ("recording:  %s\nstatus:     %s\nsource:     '%s'\nearliest:   %s\n"
           "latest:     %s\ncontent:    '%s'\n",
           info.token, info.status, info.sid, or_dash (info.earliest), or_dash (info.latest),
           info.content);
  const char *ttoken, *ttype, *tdesc, *tfrom, *tto;
  while (g_variant_iter_next (info.tracks, "(&s&s&s&s&s)", &ttoken, &ttype, &tdesc, &tfrom, &tto))
    g_print ("track:      %s (%s) %s, data %s to %s\n", ttoken, ttype, tdesc, or_dash (tfrom),
             or_dash (tto));
}

}  // namespace

void
SearchOutput::summary (GVariant *reply)
{
  const char *from, *until;
  guint32 count = 0;
  // "u" stores exactly 32 bits, hence guint32; the value always fits the 64-bit integer that JSON
  // gets below.
  g_variant_get (reply, "(&s&su)", &from, &until, &count);
  if (!json_) {
    g_print ("data from:   %s\ndata until:  %s\nrecordings:  %u\n", from[0] ? from : "-",
             until[0] ? until : "-", count);
    return;
  }
  JsonBuilder *b = json_builder_new ();
  json_builder_begin_object (b);
  add_time (b, "data_from", from);
  add_time (b, "data_until", until);
  json_builder_set_member_name (b, "number_recordings");
  json_builder_add_int_value (b, count);
  json_builder_end_object (b);
  print_json (json_builder_get_root (b), true);
  g_object_unref (b);
  g_print ("\n");
}

void
SearchOutput::information (GVariant *info)
{
  if (json_) {
    print_json (information_json (info), true);
    g_print ("\n");
  } else {
    print_information_text (info, true);
  }
}

// Resets the separator state and the count, so one SearchOutput can print several listings in
// turn. The JSON left open here is closed by end_listing. @name goes in as it stands, without JSON
// escaping.
void
SearchOutput::begin_listing (const char *name)
{
  first_item_ = true;
  items_ = 0;
  if (json_)
    g_print ("{\"%s\": [", name);
}

void
SearchOutput::recording_item (GVariant *info)
{
  items_++;
  if (!json_) {
    print_information_text (info, false);
    return;
  }
  // The separator goes before an item because the last one is not known while pages still arrive.
  // Items A and B come out as "[", newline, A, comma, newline, B.
  g_print ("%s\n  ", first_item_ ? "" : ",");
  first_item_ = false;
  print_json (information_json (info), false);
}

// Prints one event through the same counter and separator state as recording_item. An empty track
// is "-" in text but stays "" in JSON.
void
SearchOutput::event_item (GVariant *event)
{
  items_++;
  const char *recording, *track, *time, *topic;
  GVariantIter *data = nullptr;
  // The "b" format writes a gboolean, which is wider than a C++ bool.
  gboolean start_state = FALSE;
  g_variant_get (event, "(&s&s&s&sa(ss)b)", &recording, &track, &time, &topic, &data, &start_state);
  const char *name, *value;
  if (!json_) {
    g_print ("%s  %s  %s  %s", time, recording, track[0] ? track : "-", topic);
    while (g_variant_iter_next (data, "(&s&s)", &name, &value))
      g_print ("  %s=%s", name, value);
    g_print ("%s\n", start_state ? "  (start state)" : "");
    // The iterator belongs to this method, so both the text and the JSON path free it.
    g_variant_iter_free (data);
    return;
  }
  JsonBuilder *b = json_builder_new ();
  json_builder_begin_object (b);
  add_string (b, "recording", recording);
  add_string (b, "track", track);
  add_time (b, "time", time);
  add_string (b, "topic", topic);
  json_builder_set_member_name (b, "data");
  json_builder_begin_object (b);
  while (g_variant_iter_next (data, "(&s&s)", &name, &value))
    add_string (b, name, value);
  json_builder_end_object (b);
  json_builder_set_member_name (b, "start_state");
  json_builder_add_boolean_value (b, start_state);
  json_builder_end_object (b);
  g_variant_iter_free (data);
  g_print ("%s\n  ", first_item_ ? "" : ",");
  first_item_ = false;
  print_json (json_builder_get_root (b), false);
  g_object_unref (b);
}

void
SearchOutput::end_listing (const char *state)
{
  if (json_) {
    JsonNode *s = json_node_new (JSON_NODE_VALUE);
    json_node_set_string (s, state);
    // With no item printed the bracket closes at once, as "[]"; otherwise it goes on a line of its
    // own.
    g_print ("%s], \"state\": ", first_item_ ? "" : "\n");
    // Passing the state through the generator gives it its quotes and escapes whatever needs
    // escaping.
    print_json (s, false);
    g_print ("}\n");
  } else {
    g_print ("%u result%s, search %s\n", items_, items_ == 1 ? "" : "s", state);
  }
  // Output to a pipe or file is buffered, so this pushes the finished listing out at once.
  fflush (stdout);
}
