/* SPDX-License-Identifier: LGPL-2.1-or-later */
// How much of its card the index's write-ahead log may take. On a small
// card the log of a burst would otherwise sit at the size of the last
// automatic checkpoint (many megabytes) until a clean shutdown: the log
// is kept to LOG_SHARE_PERCENT of the file system that holds the database
// (at least LOG_LEAST_BYTES, at most LOG_MOST_BYTES), and a quiet ingest
// truncates it to nothing (Store::truncate_log).
#pragma once

#include <glib.h>

#include <string>

namespace indexer {

constexpr guint64 LOG_SHARE_PERCENT = 2;
constexpr guint64 LOG_LEAST_BYTES = G_GUINT64_CONSTANT (1) << 20;  // 1 MiB
constexpr guint64 LOG_MOST_BYTES = G_GUINT64_CONSTANT (16) << 20;  // 16 MiB

// The log's bound for a card of @card_bytes.
guint64 log_limit_bytes (guint64 card_bytes);

// The size of the file system holding the directory open at @directory_fd,
// or 0 when it cannot be read.
guint64 card_bytes_of (int directory_fd);

// What the database takes on its file system: the file, its log and the
// log's index, in allocated bytes (0 for a file that is not there).
guint64 database_bytes (const std::string &db_path);

}  // namespace indexer
