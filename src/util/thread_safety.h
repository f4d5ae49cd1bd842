/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Clang's thread-safety attributes, so that -Wthread-safety checks which
// lock a function needs and which a scope holds. They expand to nothing on
// other compilers. The library's lock order is written once, in
// docs/lock-order.md.
#pragma once

#if defined(__clang__)
#define RECINDEX_TSA(x) __attribute__ ((x))
#else
#define RECINDEX_TSA(x)
#endif

#define CAPABILITY(x) RECINDEX_TSA (capability (x))
#define SCOPED_CAPABILITY RECINDEX_TSA (scoped_lockable)
#define GUARDED_BY(x) RECINDEX_TSA (guarded_by (x))
#define PT_GUARDED_BY(x) RECINDEX_TSA (pt_guarded_by (x))
#define REQUIRES(...) RECINDEX_TSA (requires_capability (__VA_ARGS__))
#define ACQUIRE(...) RECINDEX_TSA (acquire_capability (__VA_ARGS__))
#define RELEASE(...) RECINDEX_TSA (release_capability (__VA_ARGS__))
#define TRY_ACQUIRE(...) RECINDEX_TSA (try_acquire_capability (__VA_ARGS__))
#define EXCLUDES(...) RECINDEX_TSA (locks_excluded (__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RECINDEX_TSA (assert_capability (x))
#define NO_THREAD_SAFETY_ANALYSIS RECINDEX_TSA (no_thread_safety_analysis)
