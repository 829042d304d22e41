// The entry table's integrity check: the launcher compares the digest that the packer stored
// beside the payload (payload/payload_format.h) before anything is written. A stream of several
// frames brings its frame index (payload/embedded_record.h), which the digest covers too and
// which must fit the table and the stream.
#pragma once

#include <cstdint>

#include "payload/payload_format.h"
#include "payload/payload_source.h"

// Ends the process with "Error, couldn't find attached data header." unless the blob's header
// announces a table that lies inside the blob, the header, the table and the frame index can be
// read, their digest equals the expected one, and the index fits the stream and the table
// (read_frame_spans).
void check_payload_table(const PayloadSource *source, const uint8_t *expected_digest);

// The digest that the packer linked in beside the payload (payload/embedded_payload.cpp).
const uint8_t *embedded_payload_table_digest();

// One frame of the stream as the index and the table give it: where it lies in the stream and
// how many bytes of content its entries take from it, and the index and blob offset of its first
// entry's record.
struct FrameSpan {
  uint64_t stream_offset;
  uint64_t stream_size;
  uint64_t content_size;
  uint64_t first_entry;
  uint64_t first_record;
};
// The index read against the table: its stream offsets start at 0, rise and stay below the
// stream's size; its first entries start at 0, rise and stay below the number of entries; no
// frame's content adds up to more than 2^64 bytes. Ends the process with "Error, couldn't find
// attached data header." otherwise; else fills spans (source->frame_count of them) unless null.
void read_frame_spans(const PayloadSource *source, FrameSpan *spans);
