/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Makes GMutex a capability of Clang's thread-safety analysis. A type's
// attributes must come before its definition, so meson puts this header
// in front of every C++ file of a Clang build (-include), ahead of
// <glib.h>. No other file includes it.
#pragma once

#if defined(__clang__)
union __attribute__ ((capability ("mutex"))) _GMutex;
#endif
