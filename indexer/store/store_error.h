/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Errors of the store, in a GError domain of their own so the service can
// map them onto its D-Bus errors without parsing texts.
#pragma once

#include <glib.h>

namespace indexer {

enum StoreError {
  STORE_ERROR_NOT_FOUND,  // no such recording, group or block in this volume's index
  STORE_ERROR_INVALID,    // the values cannot be stored (stop before start, block too long, ...)
  STORE_ERROR_FAILED,     // SQLite failed; the message carries its text
};

GQuark store_error_quark ();
#define INDEXER_STORE_ERROR (indexer::store_error_quark ())

}  // namespace indexer
