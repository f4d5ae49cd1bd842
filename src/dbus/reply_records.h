/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The positions of the fields in the indexer's flattened records, as the
// service writes them (indexer/service/recording_information.cpp,
// block_records.cpp) and the converters read them. For the message layer
// and its tests; C++ linkage, nothing here is exported. The reply contract
// test (tests/indexer/service/test_reply_contract.cpp) holds both sides to it.
#pragma once

#include <glib.h>

// Recording record (GetRecordingInformation, GetRecordingGroupInformation).
constexpr guint REC_RECORD_WIDTH = 10;
constexpr guint REC_STORAGE_ID = 0;
constexpr guint REC_START_TIME = 1;
constexpr guint REC_STOP_TIME = 2;
constexpr guint REC_PATH = 3;
constexpr guint REC_ID = 4;
constexpr guint REC_TRIGGER_TYPE = 5;
constexpr guint REC_SOURCE = 6;
constexpr guint REC_TRIGGER_NAME = 7;
constexpr guint REC_GROUP_ID = 8;
constexpr guint REC_TRIGGER_TRIGGER = 9;

// Block record of a single recording.
constexpr guint BLOCK_RECORD_WIDTH = 7;
constexpr guint BLOCK_STORAGE_ID = 0;
constexpr guint BLOCK_START_TIME = 1;
constexpr guint BLOCK_STOP_TIME = 2;
constexpr guint BLOCK_PATH = 3;
constexpr guint BLOCK_ID = 4;
constexpr guint BLOCK_FILE_SIZE = 5;
constexpr guint BLOCK_STATE = 6;

// Block record of a recording group.
constexpr guint GROUP_RECORD_WIDTH = 9;
constexpr guint GROUP_STORAGE_ID = 0;
constexpr guint GROUP_BLOCK_ID = 1;
constexpr guint GROUP_BLOCK_PATH = 2;
constexpr guint GROUP_RECORDING_ID = 3;
constexpr guint GROUP_RECORDING_PATH = 4;
constexpr guint GROUP_START_TIME = 5;
constexpr guint GROUP_STOP_TIME = 6;
constexpr guint GROUP_FILE_SIZE = 7;
constexpr guint GROUP_STATE = 8;
