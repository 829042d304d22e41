#include "payload/table_check.h"

#include <cstring>

#include "base/messages.h"
#include "base/report.h"
#include "payload/payload_reader.h"

// The digested bytes are read through the source in pieces of this size.
constexpr size_t DIGEST_PIECE_SIZE = 65536;

void check_payload_table(const PayloadSource *source, const uint8_t *expected_digest) {
  uint8_t header_buffer[PAYLOAD_HEADER_SIZE];
  const uint8_t *header = payload_bytes(source, 0, PAYLOAD_HEADER_SIZE, header_buffer);
  if (header == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
  uint64_t table_size = read_le64(header + HEADER_TABLE_SIZE_OFFSET);
  if (table_size > source->size - PAYLOAD_HEADER_SIZE) report_error(PAYLOAD_HEADER_MESSAGE);
  // Main thread only, before the walk.
  static uint8_t piece[DIGEST_PIECE_SIZE];
  Sha256 hash;
  sha256_begin(&hash);
  uint64_t digested_size = PAYLOAD_HEADER_SIZE + table_size;
  for (uint64_t done = 0; done < digested_size;) {
    uint64_t left = digested_size - done;
    size_t count = reads_in_place(source) || left < DIGEST_PIECE_SIZE ? static_cast<size_t>(left)
                                                                      : DIGEST_PIECE_SIZE;
    const uint8_t *bytes = payload_bytes(source, done, count, piece);
    if (bytes == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
    sha256_add(&hash, bytes, count);
    done += count;
  }
  uint8_t digest[TABLE_DIGEST_BYTES];
  sha256_finish(&hash, digest);
  if (std::memcmp(digest, expected_digest, TABLE_DIGEST_BYTES) != 0)
    report_error(PAYLOAD_HEADER_MESSAGE);
}
