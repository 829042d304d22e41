// ombrix-pack --list and --extract: the payload of a packed executable of either target, found
// through the image's section table and checked as the launcher checks it before it unpacks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "payload/payload_source.h"

namespace pack {

// What the payload code shared with the launcher throws where the launcher would end the run
// with its message (payload_failure.cpp); the inspection says what was found and where.
struct PayloadMalformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A blob held in memory whole, with the frame index of frame_count records behind it, for the
// shared code to read in place (payload_failure.cpp).
PayloadSource in_memory_payload(const uint8_t *blob, uint64_t size, uint32_t frame_count = 0);

// A line about the executable, then one line per entry, on standard output; a PackError naming
// the file when it is no Ombrix executable or a damaged one.
void list_executable(const std::string &executable);

// The packed tree into dir, which must not exist or be an empty directory. The tree is made in a
// new directory beside dir and moved into its place once every file is written and the stream's
// checksum matched; on any failure what was made is removed and dir is left as it was.
void extract_executable(const std::string &executable, const std::string &dir);

}  // namespace pack
