// Where the launcher reads its payload: from its own executable file, at positions, into buffers
// of the reader's own. A file cut short after the start or a failing medium then shows as a read
// that fails, which each reader ends as it ends damaged data (the table with the header message,
// the stream with the decoding message), instead of as a fault on a page of the image's mapping
// that can no longer be read in. An executable that its user may run but not read is read in
// place, through the mapping, as it always was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct PayloadSource {
  const uint8_t *mapped;  // the blob in the image's mapping
  uint64_t size;          // of the blob
  uint32_t frame_count;   // records of the frame index behind the blob; 0 for none
  uint64_t file_offset;   // of the blob in the own file
  bool in_place;          // the blob is read through the mapping
  OwnImageHandle file;    // else from here, until the source is closed
};

// The embedded payload, checked against the own file before anything is created: ends the
// process with SHORT_FILE_FORMAT and the executable's path (status 2) when the file holds less
// than the record says it does, and with "Error, couldn't find attached data header." when the
// record does not describe the file it is read from.
void open_embedded_payload(PayloadSource *source);
void close_payload_source(PayloadSource *source);

// Whether the blob is read through the mapping: then any count can be had at once.
bool reads_in_place(const PayloadSource *source);
// The blob's bytes [offset, offset + count): a pointer into the mapping when it is read in
// place, else into buffer (count bytes of room), where they have been read. Null when they lie
// outside the blob or cannot be read (also once the source is closed).
const uint8_t *payload_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                             uint8_t *buffer);
// Bytes [offset, offset + count) of the frame index that follows the blob, as payload_bytes
// gives the blob's.
const uint8_t *frame_index_bytes(const PayloadSource *source, uint64_t offset, size_t count,
                                 uint8_t *buffer);
// Bytes [offset, offset + length) of the blob will not be read again: when they were read in
// place, their pages need not stay resident.
void release_payload_range(const PayloadSource *source, uint64_t offset, uint64_t length);

// The file size that the record names: the own file's bytes up to the record's end
// (payload/embedded_record.h; payload/embedded_payload.cpp).
uint64_t embedded_payload_file_size();
// The record's frame count: the records of the frame index behind the blob.
uint32_t embedded_frame_count();
