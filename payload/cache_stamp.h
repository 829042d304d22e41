// The run mode and the cache key that the packer links in beside the payload blob, outside its
// format: the symbol ombrix_payload_cache, CACHE_STAMP_BYTES long. Shared by the packer that
// writes it and the launcher that reads it.
//
//   offset  size                      field
//   0       1                         mode: CACHE_MODE_TEMPORARY or CACHE_MODE_CACHED
//   1       32                        SHA-256 of the whole payload blob: the payload's key
//   33      2 * CACHE_NAME_CAPACITY   the application's name (the executable's name at packing
//                                     time), UTF-16LE, ended and padded with zero units
//
// A cached executable unpacks into <cache folder>/<name>-<key>, the key written as the digest's
// first CACHE_KEY_BYTES bytes in lower-case hexadecimal, so that a different payload byte never
// reuses another payload's directory.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CACHE_MODE_TEMPORARY = 0;
constexpr uint8_t CACHE_MODE_CACHED = 1;

constexpr size_t CACHE_DIGEST_BYTES = 32;
constexpr size_t CACHE_KEY_BYTES = 16;
constexpr size_t CACHE_KEY_UNITS = 2 * CACHE_KEY_BYTES;
// The longest name is one unit less: the terminator always fits.
constexpr size_t CACHE_NAME_CAPACITY = 64;

constexpr size_t CACHE_STAMP_MODE_OFFSET = 0;
constexpr size_t CACHE_STAMP_DIGEST_OFFSET = 1;
constexpr size_t CACHE_STAMP_NAME_OFFSET = CACHE_STAMP_DIGEST_OFFSET + CACHE_DIGEST_BYTES;
constexpr size_t CACHE_STAMP_BYTES = CACHE_STAMP_NAME_OFFSET + 2 * CACHE_NAME_CAPACITY;

// The stamp linked into this executable (payload/embedded_payload.cpp).
const uint8_t *embedded_cache_stamp();

// What the stamp says.
struct CacheStamp {
  bool cached;
  // "<name>-<key>", and the length of its "<name>" part.
  char16_t directory_name[CACHE_NAME_CAPACITY + 1 + CACHE_KEY_UNITS];
  size_t name_length;
};
// Ends the process with "Error, couldn't find attached data header." for a stamp that names
// an unknown mode or, in the cached mode, an empty name or one that is no single path component
// (payload/cache_stamp.cpp); windows_names refuses a ":" as well, which only Windows reads as a
// drive or a stream.
void read_cache_stamp(const uint8_t *stamp, bool windows_names, CacheStamp *result);
