/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the iterator and conversion tests share: times counted from one
// base, and a run of the registered tests against the indexer double.
#pragma once

#include <glib.h>

#include "gdbus_msg.h"
#include "indexer_double.h"

constexpr glong BASE = 1600000000;

inline GTimeVal
at (glong seconds, glong usec = 0)
{
  return GTimeVal{ BASE + seconds, usec };
}

// The message layer is up and *indexer serves for the whole run.
inline int
run_with_indexer_double (IndexerDouble **indexer)
{
  gdbus_holder_initialize ();
  *indexer = indexer_double_start ();
  int rc = g_test_run ();
  indexer_double_stop (*indexer);
  gdbus_holder_deinitialize ();
  return rc;
}
