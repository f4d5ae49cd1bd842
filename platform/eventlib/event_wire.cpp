// Packing events into a batch and reading them back. A batch comes from
// another process and is input: it is read only within its bounds, and
// its texts are checked as D-Bus would check a string.
#include "event_wire.h"

#include <string.h>

namespace eventlib {

namespace {

// Four bytes of pair count and one flags byte. packed_size, pack_event and read_event must agree
// on this layout.
constexpr gsize EVENT_HEADER_SIZE = 5;
constexpr guint8 HAS_USER_DATA = 1;

void
append_text (std::string &batch, const std::string &text)
{
  // One past size() takes in the NUL that c_str() guarantees, so an empty text still takes one
  // byte.
  batch.append (text.c_str (), text.size () + 1);
}

// Reads one text at @pos and moves @pos past its NUL.
bool
read_text (const guint8 *data, gsize size, gsize &pos, const gchar *&text, std::string &error)
{
  // Callers keep pos <= size, so the subtraction cannot wrap. At pos == size the search covers no
  // bytes and the text counts as cut off.
  const void *end = memchr (data + pos, '\0', size - pos);
  if (end == nullptr) {
    error = "a text runs past the end at byte " + std::to_string (pos);
    return false;
  }
  text = reinterpret_cast<const gchar *> (data + pos);
  gsize length = static_cast<const guint8 *> (end) - (data + pos);
  if (!g_utf8_validate (text, length, nullptr)) {
    error = "the text at byte " + std::to_string (pos) + " is not UTF-8";
    return false;
  }
  pos += length + 1;
  return true;
}

// Where an event's texts start, as an index: parsed.texts may reallocate while later events are
// read, which would leave a pointer dangling.
struct Placed {
  gsize first_text;
  guint n_values;
  bool has_user_data;
};

bool
read_event (const guint8 *data, gsize size, gsize &pos, ParsedBatch &parsed,
            std::vector<Placed> &placed, std::string &error)
{
  if (size - pos < EVENT_HEADER_SIZE) {
    error = "an event header is cut off at byte " + std::to_string (pos);
    return false;
  }
  guint32 n_values;
  // An event can start at any byte offset, so the count is copied out rather than read through a
  // cast pointer.
  memcpy (&n_values, data + pos, sizeof n_values);
  n_values = GUINT32_FROM_LE (n_values);
  bool has_user_data = (data[pos + 4] & HAS_USER_DATA) != 0;
  pos += EVENT_HEADER_SIZE;
  // Every text takes at least its NUL: a count the rest cannot hold is
  // refused before it sizes anything.
  if (n_values > (size - pos) / 2) {
    // A pair is two texts, hence the division: with 9 bytes left, 4 pairs pass and 5 are refused.
    error = "an event claims " + std::to_string (n_values) + " values in "
            + std::to_string (size - pos) + " bytes";
    return false;
  }
  placed.push_back ({ parsed.texts.size (), n_values, has_user_data });
  // Producer and user data come first, then the pairs: 3 values make 8 texts. The cast widens the
  // count before it is doubled.
  for (gsize i = 0; i < 2 + 2 * static_cast<gsize> (n_values); i++) {
    const gchar *text = nullptr;
    if (!read_text (data, size, pos, text, error))
      return false;
    parsed.texts.push_back (text);
  }
  return true;
}

}  // namespace

const gchar *
EventView::value (const gchar *key) const
{
  for (gsize i = 0; i + 1 < pairs.size (); i += 2)
    if (strcmp (pairs[i], key) == 0)
      return pairs[i + 1];
  return nullptr;
}

// Must equal what pack_event appends, since the queue adds this size on a push and later subtracts
// the bytes really packed. Producer "p", no user data and one pair k=v take 5 + 2 + 1 + 2 + 2 =
// 12.
gsize
packed_size (const _Event &event)
{
  gsize size = EVENT_HEADER_SIZE + event.producer.size () + 1 + event.user_data.size () + 1;
  for (const EventValue &v : event.values)
    size += v.key.size () + 1 + v.value.size () + 1;
  return size;
}

void
pack_event (std::string &batch, const _Event &event)
{
  guint32 n_values = GUINT32_TO_LE (static_cast<guint32> (event.values.size ()));
  batch.append (reinterpret_cast<const gchar *> (&n_values), sizeof n_values);
  batch.push_back (static_cast<gchar> (event.has_user_data ? HAS_USER_DATA : 0));
  append_text (batch, event.producer);
  append_text (batch, event.user_data);
  for (const EventValue &v : event.values) {
    append_text (batch, v.key);
    append_text (batch, v.value);
  }
}

bool
parse_batch (const guint8 *data, gsize size, ParsedBatch &parsed, std::string &error)
{
  parsed.texts.clear ();
  parsed.events.clear ();
  if (size == 0 || data[0] != WIRE_VERSION) {
    error = size == 0 ? "the batch is empty" : "unknown batch version " + std::to_string (data[0]);
    return false;
  }
  std::vector<Placed> placed;
  // Byte 0 is the version, so a batch of that byte alone is valid and holds no events.
  for (gsize pos = 1; pos < size;) {
    if (!read_event (data, size, pos, parsed, placed, error)) {
      // One bad event rejects the whole batch; parsed.events is still empty here.
      parsed.texts.clear ();
      return false;
    }
  }
  // The views are made once the texts no longer move.
  parsed.events.reserve (placed.size ());
  for (const Placed &p : placed) {
    const gchar *const *at = parsed.texts.data () + p.first_text;
    EventView view;
    view.producer = at[0];
    // The flag decides, not the text, so user data that was set to "" stays distinct from none.
    view.user_data = p.has_user_data ? at[1] : nullptr;
    view.pairs = std::span<const gchar *const> (at + 2, 2 * static_cast<gsize> (p.n_values));
    parsed.events.push_back (view);
  }
  return true;
}

_Event
event_from_view (const EventView &view)
{
  _Event event;
  for (gsize i = 0; i + 1 < view.pairs.size (); i += 2)
    event.values.push_back ({ view.pairs[i], view.pairs[i + 1] });
  event.has_user_data = view.user_data != nullptr;
  if (view.user_data != nullptr)
    event.user_data = view.user_data;
  event.producer = view.producer;
  return event;
}

}  // namespace eventlib
