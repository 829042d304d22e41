// The entry table's integrity check. The packer stores a SHA-256 digest of the payload header and
// the whole entry table beside the payload (not inside it: the blob's layout stays as it is), and
// the launcher compares it before anything is written, so that a damaged or altered table is never
// trusted: the zstd frame's own checksum covers the file contents only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t TABLE_DIGEST_BYTES = 32;

// SHA-256 of the payload header and the entry table that it announces: the first 16 + T bytes.
// The caller makes sure that these bytes exist.
void payload_table_digest(const uint8_t *blob, uint64_t table_size, uint8_t digest[TABLE_DIGEST_BYTES]);

// Ends the process with "Error, couldn't find attached data header." unless the blob's header
// announces a table that lies inside the blob and the table's digest equals the expected one.
void check_payload_table(const uint8_t *blob, uint64_t blob_size, const uint8_t *expected_digest);

// The digest that the packer linked in beside the payload (payload/embedded_payload.cpp).
const uint8_t *embedded_payload_table_digest();
