// The payload blob and the data beside it, read in place from the embedded record
// (payload/embedded_record.h) that the packer writes into the executable's own section.
#include <cstdint>

#include "payload/cache_stamp.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/payload_source.h"
#include "payload/table_check.h"

namespace {

// The image's record holds an empty payload: the pointer is passed through an empty assembly
// statement so that no optimisation reads the placeholder's bytes instead of the packer's.
const uint8_t *record() {
  const unsigned char *bytes = ombrix_embedded_record;
  __asm__("" : "+r"(bytes));
  return bytes;
}

}  // namespace

const uint8_t *embedded_payload() { return record() + EMBEDDED_RECORD_BLOB_OFFSET; }
uint64_t embedded_payload_size() { return read_le64(record() + EMBEDDED_RECORD_SIZE_OFFSET); }
uint32_t embedded_record_flags() { return read_le32(record() + EMBEDDED_RECORD_FLAGS_OFFSET); }
const uint8_t *embedded_payload_table_digest() { return record() + EMBEDDED_RECORD_DIGEST_OFFSET; }
const uint8_t *embedded_cache_stamp() { return record() + EMBEDDED_RECORD_STAMP_OFFSET; }
uint32_t embedded_frame_count() {
  return read_le32(record() + EMBEDDED_RECORD_FRAME_COUNT_OFFSET);
}
uint64_t embedded_payload_file_size() {
  return read_le64(record() + EMBEDDED_RECORD_FILE_SIZE_OFFSET);
}
