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

/**
 * rec_indexer_valid_time:
 * @time: a time or duration
 *
 * Whether @time is a valid time: the invalid time (both fields -1) marks an
 * absent one.
 *
 * Returns: %TRUE when @time has tv_sec >= 0 and 0 <= tv_usec <= 999999; such
 *   a time is written as text only up to 9999-12-31T23:59:59.999999Z
 */
RECINDEX_API gboolean rec_indexer_valid_time (GTimeVal time);

/**
 * rec_indexer_set_invalid_time:
 * @time: (out caller-allocates): set to the invalid time (both fields -1)
 *
 * Marks a time absent.
 */
RECINDEX_API void rec_indexer_set_invalid_time (GTimeVal *time);

/**
 * rec_indexer_set_time_zero:
 * @time: (out caller-allocates): set to zero (both fields 0)
 *
 * The empty duration.
 */
RECINDEX_API void rec_indexer_set_time_zero (GTimeVal *time);

/**
 * rec_indexer_compute_duration:
 * @end: the later time
 * @start: the earlier time
 * @duration: (out caller-allocates): @end - @start, or the invalid time
 *
 * The duration between two times.
 *
 * Returns: %TRUE and @duration = @end - @start; %FALSE with @duration set
 *   to the invalid time when either input is not valid or @end is before
 *   @start
 */
RECINDEX_API gboolean rec_indexer_compute_duration (GTimeVal end, GTimeVal start,
                                                    GTimeVal *duration);

/**
 * rec_indexer_sum_time_val:
 * @addend: a valid duration
 * @sum: (inout): a valid duration, increased by @addend
 *
 * Adds durations without overflowing: a sum past the latest time a
 * GTimeVal holds stays there, {G_MAXLONG, 999999}.
 *
 * Returns: %TRUE with @sum increased; %FALSE with @sum untouched when the
 *   addend or the incoming sum is not valid
 */
RECINDEX_API gboolean rec_indexer_sum_time_val (GTimeVal addend, GTimeVal *sum);

/**
 * rec_indexer_time_val_add:
 * @timeval: (inout): a valid time, moved in place
 * @microseconds: the move in microseconds; may be negative or beyond 32
 *   bits
 *
 * Moves a time, as g_time_val_add() does, without overflowing. A move
 * past the range of a GTimeVal stops at its end: {G_MAXLONG, 999999}
 * forwards, {G_MINLONG, 0} backwards (an invalid time, like every result
 * before the Epoch). An invalid @timeval stays as it is.
 */
RECINDEX_API void rec_indexer_time_val_add (GTimeVal *timeval, gint64 microseconds);

/**
 * get_time_based_on_zone:
 * @time: a time; only its seconds are read
 *
 * Breaks a time down in local time, in the time zone in force at the call
 * (tzset() and localtime_r()). The recording and block directory names are
 * made from it.
 *
 * Returns: the local broken-down time
 */
RECINDEX_API struct tm get_time_based_on_zone (const GTimeVal *time);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
