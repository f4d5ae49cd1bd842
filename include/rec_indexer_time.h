/* Time values: one convention for every time and duration.
 *
 * A valid time has tv_sec >= 0 and 0 <= tv_usec <= 999999. The invalid time
 * (both fields -1) marks an absent time. A duration is normalised like a
 * time with its sign in tv_sec alone, so a negative duration is not valid.
 */
#pragma once

#include <glib.h>
#include <time.h>

#include "recindex_export.h"

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

RECINDEX_API gboolean rec_indexer_valid_time (GTimeVal time);
RECINDEX_API void rec_indexer_set_invalid_time (GTimeVal *time);
RECINDEX_API void rec_indexer_set_time_zero (GTimeVal *time);

/* Returns: TRUE and @duration = @end - @start, or FALSE and @duration set to
 * the invalid time when either input is not valid. */
RECINDEX_API gboolean rec_indexer_compute_duration (GTimeVal end, GTimeVal start,
                                                    GTimeVal *duration);
/* Returns: TRUE and @sum += @addend, or FALSE with @sum untouched when the
 * addend or the incoming sum is not valid. A sum past the latest time a
 * GTimeVal holds stays there: {G_MAXLONG, 999999}. */
RECINDEX_API gboolean rec_indexer_sum_time_val (GTimeVal addend, GTimeVal *sum);
/* Moves a valid @timeval by @microseconds (may be negative or beyond 32 bits).
 * A move past the range of a GTimeVal stops at its end: {G_MAXLONG, 999999}
 * forwards, {G_MINLONG, 0} backwards (an invalid time, like every result
 * before the Epoch). */
RECINDEX_API void rec_indexer_time_val_add (GTimeVal *timeval, gint64 microseconds);
/* Returns: the local broken-down time of @time's seconds, in the time zone
 * in force at the call. */
RECINDEX_API struct tm get_time_based_on_zone (const GTimeVal *time);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
