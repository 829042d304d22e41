/*
 * Bounds the announced table size by the blob before hashing header and table, then ends the
 * process if the digest differs.
 */
#include "payload/table_check.h"

#include <cstring>

#include "base/report.h"
#include "payload/payload_reader.h"

void check_payload_table(const uint8_t *blob, uint64_t blob_size, const uint8_t *expected_digest) {
  if (blob_size < PAYLOAD_HEADER_SIZE) report_error(PAYLOAD_HEADER_MESSAGE);
  uint64_t table_size = read_le64(blob + HEADER_TABLE_SIZE_OFFSET);
  // Subtracting cannot wrap after the test above; adding to table_size could.
  if (table_size > blob_size - PAYLOAD_HEADER_SIZE) report_error(PAYLOAD_HEADER_MESSAGE);
  uint8_t digest[TABLE_DIGEST_BYTES];
  payload_table_digest(blob, table_size, digest);
  if (std::memcmp(digest, expected_digest, TABLE_DIGEST_BYTES) != 0)
    report_error(PAYLOAD_HEADER_MESSAGE);
}
