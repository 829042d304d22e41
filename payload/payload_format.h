// The payload blob: the one definition of its byte layout, shared by the packer that writes it and
// the launcher that reads it. Every multi-byte field is little-endian and unaligned: nothing in
// the blob is padded, so a field lies wherever the bytes before it end.
//
//   offset          size  field
//   0               8     entry table size, in bytes (the table's T)
//   8               8     compressed stream size, in bytes (the stream's S)
//   16              T     entry table: one entry record after another
//   16 + T          S     compressed stream: one zstd frame with every file's content back to back,
//                         in table order
//   16 + T + S      1     end mark: a zero byte
//   17 + T + S      8     trailer: 17 + T + S, the number of blob bytes in front of it
//
// The launcher checks that the table and the stream fit in the bytes behind the header and never
// reads the end mark or the trailer.
//
// An entry record:
//
//   offset          size         field
//   0               4            flags: ENTRY_FLAG_* bits, no others
//   4               8            size: bytes of this file's content in the decompressed stream
//   12              2 (n + 1)    name: n UTF-16 units, 1 <= n <= 4095, and a zero unit; the path
//                                below the run directory, with "\" between its components
//   14 + 2n         2 (m + 1)    link target (only with ENTRY_FLAG_LINK): m units, 1 <= m <= 4095,
//                                and a zero unit
//
// The first record is the main library. The record with ENTRY_FLAG_LAST is the final one: the
// table ends where that record ends.
//
// Beside the blob, not inside it, travels the SHA-256 digest of the header and the entry table
// (the blob's first 16 + T bytes), so that the launcher trusts no table that was damaged or
// altered after packing: the frame's own checksum covers the file contents only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PAYLOAD_HEADER_SIZE = 16;
constexpr size_t HEADER_TABLE_SIZE_OFFSET = 0;
constexpr size_t HEADER_STREAM_SIZE_OFFSET = 8;
// The end mark and the trailer behind the compressed stream.
constexpr size_t PAYLOAD_END_MARK_SIZE = 1;
constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

// The trailer's value: every blob byte in front of the trailer.
constexpr uint64_t payload_trailer_value(uint64_t table_size, uint64_t stream_size) {
  return PAYLOAD_HEADER_SIZE + table_size + stream_size + PAYLOAD_END_MARK_SIZE;
}
constexpr uint64_t payload_blob_size(uint64_t table_size, uint64_t stream_size) {
  return payload_trailer_value(table_size, stream_size) + PAYLOAD_TRAILER_SIZE;
}

constexpr size_t ENTRY_FLAGS_OFFSET = 0;
constexpr size_t ENTRY_SIZE_OFFSET = 4;
constexpr size_t ENTRY_NAME_OFFSET = 12;

// Accepted and without meaning: no producer sets it and no reader acts on it.
constexpr uint32_t ENTRY_FLAG_UNUSED = 1;
// A link target follows the name; the launcher refuses to unpack such an entry.
constexpr uint32_t ENTRY_FLAG_LINK = 2;
// This record is the table's last.
constexpr uint32_t ENTRY_FLAG_LAST = 4;
// A record with any other bit set is malformed.
constexpr uint32_t ENTRY_FLAGS_KNOWN = ENTRY_FLAG_UNUSED | ENTRY_FLAG_LINK | ENTRY_FLAG_LAST;

// The longest name and the longest link target, without their zero units.
constexpr size_t MAX_ENTRY_NAME_UNITS = 4095;
// The longest full path the launcher composes: run directory, separator and name.
constexpr size_t MAX_FULL_PATH_UNITS = 4095;

constexpr size_t TABLE_DIGEST_BYTES = 32;

// SHA-256 of the payload header and the entry table that it announces: the first 16 + T bytes.
// The caller makes sure that these bytes exist.
void payload_table_digest(const uint8_t *blob, uint64_t table_size,
                          uint8_t digest[TABLE_DIGEST_BYTES]);
// SHA-256 of any contiguous bytes.
void sha256_digest(const uint8_t *bytes, uint64_t length, uint8_t digest[TABLE_DIGEST_BYTES]);
// The same over bytes given in pieces, for input too large to hold at once (the packer's cache
// key is the digest of the whole blob, read back from the output).
struct Sha256 {
  uint32_t state[8];
  uint8_t pending[64];
  size_t pending_size;
  uint64_t length;
  // The blocks go through the processor's SHA instructions: set by sha256_begin where the
  // processor has them. Cleared, the plain rounds give the same digest.
  bool instructions;
};
void sha256_begin(Sha256 *hash);
void sha256_add(Sha256 *hash, const uint8_t *bytes, uint64_t length);
void sha256_finish(Sha256 *hash, uint8_t digest[TABLE_DIGEST_BYTES]);
