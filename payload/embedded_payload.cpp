// The payload blob that the packer links into the executable's read-only data, with its length,
// the digest of its entry table, and the run mode with the cache key beside it.
#include <cstdint>

#include "cache/cache_stamp.h"
#include "payload/payload_reader.h"
#include "payload/table_check.h"

extern "C" const unsigned char ombrix_payload[];
extern "C" const uint64_t ombrix_payload_size;
extern "C" const unsigned char ombrix_payload_table_digest[TABLE_DIGEST_BYTES];
extern "C" const unsigned char ombrix_payload_cache[CACHE_STAMP_BYTES];

const uint8_t *embedded_payload() { return ombrix_payload; }
uint64_t embedded_payload_size() { return ombrix_payload_size; }
const uint8_t *embedded_payload_table_digest() { return ombrix_payload_table_digest; }
const uint8_t *embedded_cache_stamp() { return ombrix_payload_cache; }
