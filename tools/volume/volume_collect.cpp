// SPDX-License-Identifier: LGPL-2.1-or-later
#include "volume_collect.h"

#include <unistd.h>

using indexer::InventorySink;
using indexer::ScannedRecording;
using indexer::volume_inventory;
using indexer::WalkProblem;

namespace {

// A scan shorter than this shows no progress at all.
constexpr gint64 QUIET_US = G_USEC_PER_SEC;
// Five redraws a second at most, however often the walk calls in.
constexpr gint64 REFRESH_US = G_USEC_PER_SEC / 5;

// Links the walk's callbacks to one caller: recordings go straight on to the function, while
// problems and stray paths pile up in the result. It owns neither, so both must outlive it.
class CollectSink : public InventorySink {
public:
  CollectSink (const std::function<void (ScannedRecording &)> &each, ScanResult *result)
      : each_ (each), result_ (result)
  {
  }

  void recording (ScannedRecording &recording) override { each_ (recording); }
  void problem (const WalkProblem &problem) override { result_->problems.push_back (problem); }
  void outside_layout (const std::string &path) override
  {
    result_->outside_layout.push_back (path);
  }
  void progress (guint64 directories, guint64 metafiles) override
  {
    progress_.update (directories, metafiles);
  }

private:
  const std::function<void (ScannedRecording &)> &each_;
  ScanResult *result_;
  ScanProgress progress_;
};

}  // namespace

ScanProgress::ScanProgress ()
    : terminal_ (isatty (STDERR_FILENO) == 1), started_ (g_get_monotonic_time ())
{
}

ScanProgress::~ScanProgress ()
{
  // Clears the line only if one was drawn, so redirected or quick runs get no escape codes.
  if (shown_)
    g_printerr ("\r\033[K");
}

void
ScanProgress::update (guint64 directories, guint64 metafiles)
{
  if (!terminal_)
    return;
  gint64 now = g_get_monotonic_time ();
  // Both waits must be over: after a draw at 1.0 s, a call at 1.1 s is dropped and one at 1.2 s
  // draws.
  if (now - started_ < QUIET_US || now - last_ < REFRESH_US)
    return;
  last_ = now;
  shown_ = true;
  // The trailing erase code removes what a longer previous line left behind.
  g_printerr ("\rscanning: %" G_GUINT64_FORMAT " block directories, %" G_GUINT64_FORMAT
              " metafiles read\033[K",
              directories, metafiles);
}

bool
volume_scan (const gchar *mount_path, const std::function<void (ScannedRecording &)> &each,
             ScanResult *result, GError **error)
{
  CollectSink sink (each, result);
  return volume_inventory (mount_path, sink, error);
}
