// SPDX-License-Identifier: LGPL-2.1-or-later
// hostile_sender: random storage status, indexer status and deletion
// events, as a faulty or hostile process on the bus could send them: keys
// missing, unknown keys, huge values, every status text, arbitrary texts.
// Ends with the event Category "Hostile" EventName "End", which the
// producer takes as "everything before has been delivered" (one
// connection keeps its order).
//   hostile_sender --events N --seed S --mount DIR
// Prints "sent <events> storage <n> indexer <n> deletion <n>": the events
// whose "Category" is "Storage", whose "topic0" is "Indexer", whose
// "Category" is "RecordingIndexer".
#include <glib.h>

#include <eventlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Near misses sit beside the exact spellings: other letter case, a trailing space, a one-letter
// form and the empty text.
const char *const flag_texts[] = { "Yes",     "No", "Exiting", "yes",  "NO",
                                   "exiting", "",   "Y",       "Yes ", "Ja" };
// "disk-a" fills three of the six places, so about half the picks name the disk that main
// describes as mounted at --mount.
const char *const disk_ids[] = { "disk-a", "disk-a", "disk-a", "disk-b", "", "disk-a,disk-b" };
const char *const status_texts[] = { "Active", "Paused", "active", "", "Stopped", "Active " };
const char *const ready_lists[] = {
  "disk-a", "disk-a,disk-b", ",,", "", "disk-b,,disk-a,", "disk-c"
};
const char *const event_names[] = { "DeletedRecording", "DeletedRecordingBlock",
                                    "DeletedRecordingGroup", "DeletedSomethingElse" };
// Beside two ordinary times stand an empty text, a word, a five-digit year, a moment just before
// 1970, fields out of range (month 13, hour 99) and the last microsecond of year 9999.
const char *const times[] = { "2024-01-01T10:30:00Z",
                              "2024-01-01T10:30:00.25Z",
                              "",
                              "yesterday",
                              "99999-01-01T00:00:00Z",
                              "1969-12-31T23:59:59Z",
                              "2024-13-45T99:99:99Z",
                              "9999-12-31T23:59:59.999999Z" };

// Tallies kept by count(). The end event is in none of them, so sent equals the number of
// send_one() calls.
struct Counts {
  guint64 sent = 0, storage = 0, indexer = 0, deletion = 0;
};

// Builds random events one at a time and sends them through a single producer. send_one() picks a
// generator, which fills values_ and perhaps user_data_; send() turns these into an event, hands
// it over and tallies it. Both members are shared scratch space, so each public send method resets
// them first. All choices come from the one seeded generator. send_end() has to be the last send,
// and the destructor has to run before the totals are reported.
class Sender {
public:
  Sender (guint32 seed, std::string mount)
      : rand_ (g_rand_new_with_seed (seed)), mount_ (std::move (mount))
  {
    producer_ = event_producer_new ("hostile sender");
    EventDeclaration *d = event_declaration_new (1);
    declaration_ = event_producer_declare (producer_, d);
    event_declaration_free (d);
  }
  ~Sender ()
  {
    event_producer_free (producer_);  // returns once the bus has taken every event
    g_rand_free (rand_);
  }
  // The destructor frees the producer and the random generator, so a copy would free both a second
  // time.
  Sender (const Sender &) = delete;
  Sender &operator= (const Sender &) = delete;

  void send_one ()
  {
    values_.clear ();
    user_data_.reset ();
    // The draw is 0 to 9, which gives storage 4 in 10, indexer 2, deletion 3 and free-form 1.
    switch (g_rand_int_range (rand_, 0, 10)) {
    case 0:
    case 1:
    case 2:
    case 3:
      storage_status ();
      break;
    case 4:
    case 5:
      indexer_status ();
      break;
    case 6:
    case 7:
    case 8:
      deletion ();
      break;
    default:
      anything ();
    }
    // Zero to two extra random pairs go on top, also on well-formed events. They come last, so one
    // that happened to repeat a key would win in send().
    for (int n = g_rand_int_range (rand_, 0, 3); n > 0; n--)
      values_.emplace_back (random_text (12), random_text (40));
    send ();
  }

  void send_end ()
  {
    values_ = { { "Category", "Hostile" }, { "EventName", "End" } };
    user_data_.reset ();
    send ();
  }

  const Counts &counts () const { return counts_; }

private:
  // True once in one_in draws on average; one_in must be at least 1, because the range excludes
  // its upper end.
  bool chance (int one_in) { return g_rand_int_range (rand_, 0, one_in) == 0; }

  // N is deduced from the array itself, so a table can grow without a count to update. The upper
  // bound is exclusive, making N - 1 the last index drawn.
  template <size_t N> const char *pick (const char *const (&texts)[N])
  {
    return texts[g_rand_int_range (rand_, 0, N)];
  }

  // Printable ASCII, UTF-8 sequences and controls, as a sender may write them.
  std::string random_text (int max_length)
  {
    std::string text;
    // max_length counts pieces, not bytes: "/.." adds three bytes and the two-byte sequence adds
    // two, so random_text (12) can reach 36 bytes. Zero pieces give an empty text.
    for (int n = g_rand_int_range (rand_, 0, max_length + 1); n > 0; n--) {
      switch (g_rand_int_range (rand_, 0, 8)) {
      case 0:
        text += "\xc3\xa9";
        break;
      case 1:
        // Starts at 1 because a NUL would end the text early when send() passes it on as a C
        // string.
        text += static_cast<char> (g_rand_int_range (rand_, 1, 32));
        break;
      case 2:
        text += "/..";
        break;
      default:
        text += static_cast<char> (g_rand_int_range (rand_, 32, 127));
      }
    }
    return text;
  }

  // A known text mostly, now and then any text or a huge one.
  std::string value (const std::string &known)
  {
    // One text in 400 becomes 1 to 128 KiB of 'x'. Of the rest one in 8 turns random, so the known
    // text survives in roughly 87 of 100 calls.
    if (chance (400))
      return std::string (g_rand_int_range (rand_, 1, 129) * 1024, 'x');
    if (chance (8))
      return random_text (64);
    return known;
  }

  // Each key is left out now and then.
  void maybe (const char *key, const std::string &known)
  {
    if (!chance (10))
      values_.emplace_back (key, value (known));
  }

  void storage_status ()
  {
    // A third of these events are fully formed and bypass maybe() and value(), so their keys are
    // all present with plausible values.
    bool well_formed = chance (3);
    values_.emplace_back ("Category", "Storage");
    values_.emplace_back ("EventName", chance (20) ? "StorageState" : "StorageStatus");
    if (well_formed) {
      values_.emplace_back ("DiskID", "disk-a");
      values_.emplace_back ("DiskMountPoint", mount_);
      values_.emplace_back ("DiskAvailable", "Yes");
      // Each flag is "Yes" one time in six, so all four are "No" in about 48 of 100 well-formed
      // events (5/6 to the fourth power).
      for (const char *key : { "DiskRemoved", "DiskFull", "DiskLocked", "DiskReadOnly" })
        values_.emplace_back (key, chance (6) ? "Yes" : "No");
      values_.emplace_back ("DiskStorageDisk", "Yes");
      return;
    }
    maybe ("DiskID", pick (disk_ids));
    // Half the time the real mount point, otherwise evenly "/nonexistent" or empty, before value()
    // may replace it.
    maybe ("DiskMountPoint", chance (2) ? mount_ : std::string (chance (2) ? "/nonexistent" : ""));
    for (const char *key : { "DiskAvailable", "DiskRemoved", "DiskFull", "DiskLocked",
                             "DiskReadOnly", "DiskStorageDisk" })
      maybe (key, pick (flag_texts));
  }

  void indexer_status ()
  {
    values_.emplace_back ("topic0", "Indexer");
    values_.emplace_back ("topic1", chance (20) ? "State" : "Status");
    maybe ("status", pick (status_texts));
    // In a quarter of the events user_data_ stays unset and send() attaches none, which differs
    // from attaching an empty text.
    if (!chance (4))
      user_data_ = value (pick (ready_lists));
  }

  void deletion ()
  {
    values_.emplace_back ("Category", "RecordingIndexer");
    values_.emplace_back ("EventName", pick (event_names));
    // Ids run from HR0 to HR2999, the same form hostile_producer gives its recordings counting
    // from 0, so deletions can name recordings it really made.
    maybe ("RecordingId", "HR" + std::to_string (g_rand_int_range (rand_, 0, 3000)));
    maybe ("RecordingBlockId", chance (2) ? std::string ("B1") : random_text (20));
    maybe ("RecordingGroupId", chance (2) ? std::string ("G1") : random_text (8));
    maybe ("RecordingNewStartTime", pick (times));
  }

  // Carries just the key that selects a class plus one random pair, so the other keys of that
  // class are normally absent.
  void anything ()
  {
    if (chance (2))
      values_.emplace_back ("Category", chance (2) ? "Storage" : "RecordingIndexer");
    else
      values_.emplace_back ("topic0", "Indexer");
    values_.emplace_back (random_text (10), random_text (30));
  }

  // Returns a pointer into the vector, valid only until that vector changes, or null when the key
  // is absent.
  static const std::string *find (const std::vector<std::pair<std::string, std::string>> &values,
                                  const char *key)
  {
    for (const auto &[k, v] : values)
      if (k == key)
        return &v;
    return nullptr;
  }

  // Must run after send() has reduced values_ to one value per key; otherwise find() would return
  // the first of two values while the event carries the last.
  void count ()
  {
    counts_.sent++;
    const std::string *category = find (values_, "Category");
    const std::string *topic0 = find (values_, "topic0");
    if (category != nullptr && *category == "Storage")
      counts_.storage++;
    if (category != nullptr && *category == "RecordingIndexer")
      counts_.deletion++;
    if (topic0 != nullptr && *topic0 == "Indexer")
      counts_.indexer++;
  }

  void send ()
  {
    Event *event = event_producer_prepare_event (producer_, declaration_);
    // A key given twice keeps its last value, as the receiver sees it.
    std::vector<std::pair<std::string, std::string>> last;
    // For example, Category "Storage" followed by Category "x" leaves the single pair Category
    // "x", which counts as sent but not as storage.
    for (const auto &[key, value] : values_) {
      event_set_value (event, key.c_str (), value.c_str ());
      bool replaced = false;
      for (auto &kv : last)
        if (kv.first == key) {
          kv.second = value;
          replaced = true;
        }
      if (!replaced)
        last.emplace_back (key, value);
    }
    values_ = last;
    if (user_data_)
      event_set_user_data (event, user_data_->c_str ());
    event_producer_send_event_async (producer_, event);
    event_free (event);
    if (find (values_, "Category") == nullptr || *find (values_, "Category") != "Hostile")
      count ();
  }

  GRand *rand_;
  std::string mount_;
  EventProducer *producer_;
  gint declaration_;
  std::vector<std::pair<std::string, std::string>> values_;
  // Unset means no user data; an empty string is still attached.
  std::optional<std::string> user_data_;
  Counts counts_;
};

}  // namespace

int
main (int argc, char **argv)
{
  gint64 events = 100000;
  gint seed = 1;
  gchar *mount = nullptr;
  GOptionEntry entries[] = {
    { "events", 0, 0, G_OPTION_ARG_INT64, &events, "events to send", "N" },
    { "seed", 0, 0, G_OPTION_ARG_INT, &seed, "random seed", "S" },
    { "mount", 0, 0, G_OPTION_ARG_FILENAME, &mount, "mount point of disk-a", "DIR" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("- hostile events on the bus");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error) || mount == nullptr) {
    g_printerr ("hostile_sender: %s\n", error != nullptr ? error->message : "--mount is needed");
    return 2;
  }
  g_option_context_free (context);

  // Declared outside the block because counts() returns a reference into the sender, which is gone
  // once the block ends. Closing the block first also makes the line below appear only after the
  // destructor has finished.
  Counts counts;
  {
    // A negative seed wraps to the unsigned range, so -1 becomes 4294967295.
    Sender sender (static_cast<guint32> (seed), mount);
    for (gint64 i = 0; i < events; i++)
      sender.send_one ();
    sender.send_end ();
    counts = sender.counts ();
  }
  printf ("sent %" G_GUINT64_FORMAT " storage %" G_GUINT64_FORMAT " indexer %" G_GUINT64_FORMAT
          " deletion %" G_GUINT64_FORMAT "\n",
          counts.sent, counts.storage, counts.indexer, counts.deletion);
  g_free (mount);
  return 0;
}
