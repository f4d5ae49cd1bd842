/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Compares two texts that may be temporaries (g_assert_cmpstr would keep
// pointers into them past their end). A macro so a failure names the line
// of the test.
#pragma once

#include <glib.h>

#include <string>

#define assert_text(got, want)                                                                     \
  do {                                                                                             \
    const std::string got_ = (got);                                                                \
    const std::string want_ = (want);                                                              \
    g_assert_cmpstr (got_.c_str (), ==, want_.c_str ());                                           \
  } while (0)
