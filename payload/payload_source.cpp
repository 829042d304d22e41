#include "payload/payload_source.h"

#include <cstring>

#include "base/messages.h"
#include "base/report.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/table_check.h"
#include "paths_env/self_path.h"

// The record's head in the file must be the one in the mapping: on Windows the module's name
// may by now lead to another file (a running executable can be renamed and replaced).
static bool file_holds_own_record(const PayloadSource *source) {
  uint8_t head[EMBEDDED_RECORD_BLOB_OFFSET];
  uint64_t record_offset = source->file_offset - EMBEDDED_RECORD_BLOB_OFFSET;
  if (!read_own_image(source->file, record_offset, head, sizeof head)) return false;
  return std::memcmp(head + EMBEDDED_RECORD_MAGIC_OFFSET, EMBEDDED_RECORD_MAGIC,
                     EMBEDDED_RECORD_MAGIC_BYTES) == 0 &&
         read_le64(head + EMBEDDED_RECORD_SIZE_OFFSET) == source->size &&
         read_le64(head + EMBEDDED_RECORD_FILE_SIZE_OFFSET) == embedded_payload_file_size() &&
         read_le32(head + EMBEDDED_RECORD_FRAME_COUNT_OFFSET) == source->frame_count &&
         std::memcmp(head + EMBEDDED_RECORD_DIGEST_OFFSET, embedded_payload_table_digest(),
                     TABLE_DIGEST_BYTES) == 0;
}

void open_embedded_payload(PayloadSource *source) {
  source->mapped = embedded_payload();
  source->size = embedded_payload_size();
  source->frame_count = embedded_frame_count();
  source->in_place = false;
  source->file = nullptr;
  uint64_t file_size = embedded_payload_file_size();
  // The record lies in front of the blob and the index behind it, inside the file it describes.
  uint64_t index_size = uint64_t{FRAME_RECORD_SIZE} * source->frame_count;
  if (source->size > file_size || index_size > file_size - source->size ||
      file_size - source->size - index_size < EMBEDDED_RECORD_BLOB_OFFSET)
    report_error(PAYLOAD_HEADER_MESSAGE);
  source->file_offset = file_size - index_size - source->size;
  OwnImageHandle image = open_own_image();
  uint64_t actual_size = 0;
  if (image == nullptr || !query_own_image_size(image, &actual_size)) {
    uint32_t error = last_system_error();
    close_own_image(image);
    report_system_error(OWN_FILE_MESSAGE, error);
  }
  // A signature may follow the record; nothing may be missing of it.
  if (actual_size < file_size) {
    close_own_image(image);
    report_path_error(SHORT_FILE_FORMAT, executable_path());
  }
  if (!own_image_readable(image)) {
    close_own_image(image);
    source->in_place = true;
    return;
  }
  source->file = image;
  if (!file_holds_own_record(source)) {
    close_payload_source(source);
    report_error(PAYLOAD_HEADER_MESSAGE);
  }
}

void close_payload_source(PayloadSource *source) {
  close_own_image(source->file);
  source->file = nullptr;
}

bool reads_in_place(const PayloadSource *source) { return source->in_place; }

// Bytes of the record behind the blob's start, [offset, offset + count) of the limit there are.
static const uint8_t *record_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                                   uint64_t limit, uint8_t *buffer) {
  if (offset > limit || count > limit - offset) return nullptr;
  if (reads_in_place(source)) return source->mapped + offset;
  if (source->file == nullptr) return nullptr;
  if (count == 0) return buffer;
  if (!read_own_image(source->file, source->file_offset + offset, buffer, count)) return nullptr;
  return buffer;
}

const uint8_t *payload_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                             uint8_t *buffer) {
  return record_bytes(source, offset, count, source->size, buffer);
}

const uint8_t *frame_index_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                                 uint8_t *buffer) {
  uint64_t index_size = uint64_t{FRAME_RECORD_SIZE} * source->frame_count;
  if (offset > index_size || count > index_size - offset) return nullptr;
  return record_bytes(source, source->size + offset, count, source->size + index_size, buffer);
}

void release_payload_range(const PayloadSource *source, uint64_t offset, uint64_t length) {
  if (reads_in_place(source)) release_payload_pages(source->mapped + offset, length);
}
