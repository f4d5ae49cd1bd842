/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The whole recindex interface in one include: #include <recindex/recindex.h>. */
#pragma once

#include "recindex_export.h"
#include "recindex_version.h"

#include "rec_indexer.h"
#include "rec_indexer_events.h"
#include "rec_indexer_identifiers.h"
#include "rec_indexer_storage.h"
#include "rec_indexer_time.h"

#include "recording_block_entry.h"
#include "recording_entry.h"
#include "recording_entry_cache.h"
#include "volume_manager.h"

#include "dbus_indexer.h"
#include "gdbus_msg.h"
#include "metafile.h"
