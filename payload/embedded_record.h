// The embedded record: the payload blob and the data that travels beside it, as the packer writes
// them into the executable's own section EMBEDDED_SECTION_NAME. The system maps that section
// read-only with the rest of the image, so the launcher reads the record in place. Shared by the
// packer that writes it and the launcher that reads it (payload/embedded_payload.cpp). Every
// field is little-endian; the section and the record start on an EMBEDDED_RECORD_ALIGNMENT
// boundary, so the blob does too.
//
//   offset  size                field
//   0       8                   magic: EMBEDDED_RECORD_MAGIC
//   8       8                   payload size: bytes of the blob (0 in a launcher image)
//   16      32                  SHA-256 of the blob's header and entry table
//                               (payload/payload_format.h)
//   48      CACHE_STAMP_BYTES   run mode, cache key and name (payload/cache_stamp.h)
//   209     7                   zero
//   216     8                   file size: the executable's bytes up to the record's end, that is
//                               the blob's offset in the file plus the payload size (0 in a
//                               launcher image)
//   224     4                   flags: EMBEDDED_RECORD_FLAG_* bits (0 in a launcher image and
//                               for an executable packed without options that set one)
//   228     28                  zero
//   256     payload size        the payload blob
//
// The file size lets the launcher tell a file cut short (a partial download, an interrupted copy)
// before it creates anything, and find the blob in its own file, which it reads at positions
// instead of through the mapping. A signed Windows executable carries more bytes behind the
// record, so the file may be longer, never shorter.
//
// A launcher image, as built and installed with the packer, holds the record with an empty
// payload (all zero after the magic) as the last thing of its section; the packer writes the
// whole record in its place and makes the section as long as the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/cache_stamp.h"
#include "payload/payload_format.h"

#define EMBEDDED_SECTION_NAME ".ombrix"

constexpr size_t EMBEDDED_RECORD_MAGIC_BYTES = 8;
constexpr unsigned char EMBEDDED_RECORD_MAGIC[EMBEDDED_RECORD_MAGIC_BYTES + 1] = "OMBRIXR1";

constexpr size_t EMBEDDED_RECORD_MAGIC_OFFSET = 0;
constexpr size_t EMBEDDED_RECORD_SIZE_OFFSET = 8;
constexpr size_t EMBEDDED_RECORD_DIGEST_OFFSET = 16;
constexpr size_t EMBEDDED_RECORD_STAMP_OFFSET = EMBEDDED_RECORD_DIGEST_OFFSET + TABLE_DIGEST_BYTES;
constexpr size_t EMBEDDED_RECORD_FILE_SIZE_OFFSET = 216;
constexpr size_t EMBEDDED_RECORD_FLAGS_OFFSET = 224;
constexpr size_t EMBEDDED_RECORD_BLOB_OFFSET = 256;
constexpr size_t EMBEDDED_RECORD_ALIGNMENT = 16;

static_assert(EMBEDDED_RECORD_STAMP_OFFSET + CACHE_STAMP_BYTES <= EMBEDDED_RECORD_FILE_SIZE_OFFSET,
              "the cache stamp overlaps the file size");
static_assert(EMBEDDED_RECORD_FILE_SIZE_OFFSET + 8 <= EMBEDDED_RECORD_FLAGS_OFFSET,
              "the file size overlaps the flags");
static_assert(EMBEDDED_RECORD_FLAGS_OFFSET + 4 <= EMBEDDED_RECORD_BLOB_OFFSET,
              "the record's flags overlap the blob");
static_assert(EMBEDDED_RECORD_BLOB_OFFSET % EMBEDDED_RECORD_ALIGNMENT == 0,
              "the blob starts on the record's alignment");

// Flags of the record: how the launcher behaves, chosen when packing.
// The unpacking shows its progress (--progress): a window for a Windows GUI program, a line on a
// standard error that is a terminal otherwise.
constexpr uint32_t EMBEDDED_RECORD_FLAG_PROGRESS = 1;

// The record's bytes in front of a blob of `payload_size` bytes, and the record as a whole.
constexpr uint64_t embedded_record_size(uint64_t payload_size) {
  return EMBEDDED_RECORD_BLOB_OFFSET + payload_size;
}

// The launcher image's record (payload/embedded_record_placeholder.cpp): the packer replaces it.
// In an executable linked with a payload the link supplies this symbol itself.
extern "C" const unsigned char ombrix_embedded_record[];
