// The payload code that the packer shares with the launcher (the blob's reader, the table's check,
// the cache stamp) ends a launcher run through report_error() on anything malformed. In the
// packer the same finding is thrown, so that the inspection can name the file and what is wrong.
// The packer holds the whole executable in memory, so the shared code reads every payload in
// place: the launcher's reading from its own file is not linked in.
#include "base/report.h"
#include "inspect.h"
#include "payload/embedded_record.h"
#include "payload/payload_source.h"

[[noreturn]] void report_error(const char *message) { throw pack::PayloadMalformed(message); }

bool reads_in_place(const PayloadSource *) { return true; }

const uint8_t *payload_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                             uint8_t *) {
  if (offset > source->size || count > source->size - offset) return nullptr;
  return source->mapped + offset;
}

const uint8_t *frame_index_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                                 uint8_t *) {
  const uint64_t index_size = uint64_t{FRAME_RECORD_SIZE} * source->frame_count;
  if (offset > index_size || count > index_size - offset) return nullptr;
  return source->mapped + source->size + offset;
}

PayloadSource pack::in_memory_payload(const uint8_t *blob, uint64_t size, uint32_t frame_count) {
  PayloadSource source{};
  source.mapped = blob;
  source.size = size;
  source.frame_count = frame_count;
  source.in_place = true;
  return source;
}
