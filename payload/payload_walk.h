// Streaming the payload into the target directory (launcher instance), or finding the main
// library's path in it (hosting instance).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared_state.h"  // payload_started, with the rest of what a console event reads

constexpr size_t DECODER_OUTPUT_SIZE = 131072;
constexpr size_t WRITE_CHUNK_SIZE = 32768;

// The first entry's full path: what the hosting instance loads and hands to the application.
extern char16_t main_library_path[PATH_UNITS];

// Unpacks every entry below target_directory, or, when hosting, stops once the main library path
// is set. blob holds the payload header and length_after_header the bytes behind it.
void walk_payload(const uint8_t *blob, uint64_t length_after_header,
                  const char16_t *target_directory, bool hosting);
