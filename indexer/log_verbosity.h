/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Whether the service logs what it does (INFO and DEBUG) or only what goes
// wrong, switchable while it runs (SIGHUP reloads "Verbose"). A log writer
// of its own decides, then hands every message it keeps to GLib's default
// writer, which sends it to the journal when stderr is the journal.
#pragma once

#include <glib.h>

namespace indexer {

// Installs the writer; call once from main() before any thread starts.
// A G_MESSAGES_DEBUG the user set keeps its say over INFO and DEBUG
// messages while the service is not verbose.
void log_verbosity_install (bool verbose);

// Any thread.
void log_verbosity_set (bool verbose);

}  // namespace indexer
