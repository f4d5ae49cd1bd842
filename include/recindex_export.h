/* Symbol visibility of the recindex public interface. */
#pragma once

/* The library is built with -fvisibility=hidden; exported functions keep
 * default visibility so calls between them go through the dynamic linker
 * (a test or a device port may interpose any of them). */
/**
 * RECINDEX_API:
 *
 * Marks a declaration as part of the library's exported interface.
 */
#if defined(__GNUC__)
#define RECINDEX_API __attribute__ ((visibility ("default")))
#else
#define RECINDEX_API
#endif
